// Plain text: the encoding guessed from the bytes, the text tidied, and
// cut into sections of whole paragraphs.

import type { DocumentSection, ExtractedDocument } from '../chat/types'

export const TEXT_SECTION_CHARS = 12_000
const SNIFF_BYTES = 2048
const ZERO_SHARE = 0.2
const BAD_UTF8_SHARE = 0.01

/** Line ends unified, trailing blanks removed, blank runs shortened, trimmed. */
export function normalizeText(text: string): string {
  return text
    .replace(/\r\n?/g, '\n')
    .replace(/[ \t]+\n/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim()
}

function decode(label: string, bytes: Uint8Array): string {
  return new TextDecoder(label).decode(bytes)
}

export function decodeText(bytes: Uint8Array): string {
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return decode('utf-16le', bytes.subarray(2))
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return decode('utf-16be', bytes.subarray(2))
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return decode('utf-8', bytes.subarray(3))
  const window = Math.min(bytes.length, SNIFF_BYTES)
  let even = 0
  let odd = 0
  for (let i = 0; i < window; i++) {
    if (bytes[i] !== 0) continue
    if (i % 2 === 0) even++
    else odd++
  }
  if (window > 0 && (even + odd) / window > ZERO_SHARE) return decode(odd > even ? 'utf-16le' : 'utf-16be', bytes)
  const text = decode('utf-8', bytes)
  let bad = 0
  for (let i = 0; i < text.length; i++) if (text.charCodeAt(i) === 0xfffd) bad++
  if (bad > 0 && bad > text.length * BAD_UTF8_SHARE) return decodeWindows1252(bytes)
  return text
}

// The web's windows-1252 decoder maps 0x81, 0x8D, 0x8F, 0x90 and 0x9D to
// the C1 controls of the same value; so does this table.
const CP1252_HIGH =
  '\u20ac\u0081\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u008d\u017d\u008f' +
  '\u0090\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\u009d\u017e\u0178'

function decodeWindows1252(bytes: Uint8Array): string {
  let out = ''
  for (let start = 0; start < bytes.length; start += 8192) {
    const chunk = bytes.subarray(start, start + 8192)
    const codes = new Array<number>(chunk.length)
    for (let i = 0; i < chunk.length; i++) {
      const b = chunk[i]
      codes[i] = b >= 0x80 && b < 0xa0 ? CP1252_HIGH.charCodeAt(b - 0x80) : b
    }
    out += String.fromCharCode(...codes)
  }
  return out
}

export function extractText(bytes: Uint8Array): ExtractedDocument {
  const text = normalizeText(decodeText(bytes))
  const sections: DocumentSection[] = []
  let current = ''
  const emit = () => {
    const body = current.trim()
    // A section of white space alone (no-break spaces, say) is no section.
    if (body !== '') sections.push({ index: sections.length + 1, text: body })
    current = ''
  }
  for (const paragraph of text.split(/\n{2,}/)) {
    if (current !== '' && current.length + paragraph.length > TEXT_SECTION_CHARS) emit()
    current += current === '' ? paragraph : '\n\n' + paragraph
  }
  emit()
  return { kind: 'text', sections }
}
