import { describe, expect, it } from 'vitest'
import { decodeText, extractText, normalizeText } from './text'

const bytes = (...b: number[]) => new Uint8Array(b)
const utf16 = (text: string, littleEndian: boolean) => {
  const out = new Uint8Array(text.length * 2)
  const view = new DataView(out.buffer)
  for (let i = 0; i < text.length; i++) view.setUint16(i * 2, text.charCodeAt(i), littleEndian)
  return out
}
const concat = (...parts: Uint8Array[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0))
  let at = 0
  for (const p of parts) {
    out.set(p, at)
    at += p.length
  }
  return out
}
const utf8 = (text: string) => new TextEncoder().encode(text)

describe('decodeText', () => {
  const accented = 'Caf\xe9 cr\xe8me br\xfbl\xe9e, na\xefve ' // 5 accented letters in 28
  const cp1252 = new Uint8Array([...accented].map((c) => c.charCodeAt(0)))
  const longUtf8 = 'a'.repeat(3000)
  it.each([
    ['UTF-16 LE with its mark', concat(bytes(0xff, 0xfe), utf16('hé€', true)), 'hé€'],
    ['UTF-16 BE with its mark', concat(bytes(0xfe, 0xff), utf16('hé€', false)), 'hé€'],
    ['UTF-8 with its mark', concat(bytes(0xef, 0xbb, 0xbf), utf8('hé')), 'hé'],
    ['UTF-16 LE without a mark, by its zero bytes', utf16('plain ascii', true), 'plain ascii'],
    ['UTF-16 BE without a mark, by its zero bytes', utf16('plain ascii', false), 'plain ascii'],
    ['UTF-16 with an odd last byte', concat(bytes(0xff, 0xfe), utf16('ab', true), bytes(0x41)), 'ab\ufffd'],
    ['windows-1252 with accented letters', cp1252, accented],
    ['windows-1252 bytes without a character of their own', bytes(0x81, 0x80, 0x8d, 0x9f, 0x20), '\u0081\u20ac\u008d\u0178 '],
    ['UTF-8 with one damaged byte among thousands', concat(utf8(longUtf8), bytes(0xff), utf8(longUtf8)), longUtf8 + '\ufffd' + longUtf8],
    ['UTF-8 text', utf8('naïve — ok'), 'naïve — ok'],
    ['nothing', bytes(), ''],
  ])('%s', (_name, input, text) => {
    expect(decodeText(input)).toBe(text)
  })
})

describe('normalizeText', () => {
  it.each([
    ['CR LF and CR alone become LF', 'a\r\nb\rc', 'a\nb\nc'],
    ['spaces and tabs before a line end go, leading ones stay', 'a  \t\n  b', 'a\n  b'],
    ['five blank lines become one', 'a\n\n\n\n\n\nb', 'a\n\nb'],
    ['trimmed at both ends', '\n\t a b \n', 'a b'],
  ])('%s', (_name, input, output) => {
    expect(normalizeText(input)).toBe(output)
  })
})

describe('extractText', () => {
  const p = (n: number, c = 'x') => c.repeat(n)
  it.each([
    ['two paragraphs of 6,000 make one section of 12,002', `${p(6000)}\n\n${p(6000, 'y')}`, [12002]],
    ['a third paragraph of one character starts a second', `${p(6000)}\n\n${p(6000, 'y')}\n\nz`, [12002, 1]],
    ['one paragraph of 30,000 is one section, whole', p(30000), [30000]],
    ['an empty file has no section', '', []],
    ['a blank file has no section', ' \n\n\t\r\n ', []],
    ['a paragraph of no-break spaces makes no section of its own', `${p(12000)}\n\n\u00a0\u00a0\n\n${p(5)}`, [12000, 5]],
  ])('%s', (_name, text, lengths) => {
    const doc = extractText(utf8(text))
    expect(doc.kind).toBe('text')
    expect(doc.sections.map((s) => s.text.length)).toEqual(lengths)
    expect(doc.sections.map((s) => s.index)).toEqual(lengths.map((_, i) => i + 1))
    for (const s of doc.sections) expect(s).not.toHaveProperty('label')
  })
})
