import { describe, expect, it } from 'vitest'
import { formatClock, formatSeconds, parseInline, type InlineSpan } from './format'

describe('parseInline', () => {
  const cases: Array<[string, string, InlineSpan[]]> = [
    ['asterisks after word characters', '2*3*4', [{ text: '2*3*4' }]],
    ['white space after the opening asterisk', 'a * b * c', [{ text: 'a * b * c' }]],
    [
      'bold, italic and code in a row',
      '**bold** and *it* and `x*y`',
      [{ text: 'bold', bold: true }, { text: ' and ' }, { text: 'it', italic: true }, { text: ' and ' }, { text: 'x*y', code: true }],
    ],
    ['code inside bold is shown as typed', '**a `b` c**', [{ text: 'a `b` c', bold: true }]],
    ['bold may span lines', '**one\ntwo**', [{ text: 'one\ntwo', bold: true }]],
    ['italic may not span lines', '*one\ntwo*', [{ text: '*one\ntwo*' }]],
    ['bold whose text ends in white space stays plain', '**a **', [{ text: '**a **' }]],
    ['an unclosed backtick stays plain', 'use `npm', [{ text: 'use `npm' }]],
    ['a single-character italic', 'x *y* z', [{ text: 'x ' }, { text: 'y', italic: true }, { text: ' z' }]],
    ['italic not followed by a second asterisk', '*a**', [{ text: '*a**' }]],
    ['code across lines', '`a\nb`', [{ text: 'a\nb', code: true }]],
    ['empty text', '', []],
  ]
  it.each(cases)('%s', (_what, text, spans) => {
    expect(parseInline(text)).toEqual(spans)
  })

  it('keeps every character of a long mixed text exactly once', () => {
    const text = 'Start **b** mid *i* `c` **unclosed *x end'
    const spans = parseInline(text)
    const marks = (s: InlineSpan) => (s.bold ? '**' : s.italic ? '*' : s.code ? '`' : '')
    expect(spans.map((s) => marks(s) + s.text + marks(s)).join('')).toBe(text)
  })
})

describe('formatClock and formatSeconds', () => {
  it.each([
    [75.9, '1:15'],
    [5, '0:05'],
    [0, '0:00'],
    [600, '10:00'],
  ])('formatClock(%s) is %s', (seconds, text) => {
    expect(formatClock(seconds)).toBe(text)
  })

  it.each([
    [4.5, '4.5s'],
    [9.96, '10.0s'],
    [10, '10s'],
    [10.4, '10s'],
    [12.6, '13s'],
    [0.04, '0.0s'],
  ])('formatSeconds(%s) is %s', (seconds, text) => {
    expect(formatSeconds(seconds)).toBe(text)
  })
})
