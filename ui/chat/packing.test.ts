import { describe, expect, it } from 'vitest'
import { SYSTEM_PROMPT } from './client'
import { describeSections, droppedForBudget, estimateTokens, imageTokens, packDocument, promptBudget, sectionUnit, sendableHistory, trimHistory } from './packing'
import type { ExtractedDocument } from './types'

describe('estimates and budgets', () => {
  it.each([
    ['', 0],
    ['a', 1],
    ['abcd', 1],
    ['abcde', 2],
    ['😀', 1],
    [SYSTEM_PROMPT, 64],
  ])('estimateTokens(%j) = %i', (text, tokens) => {
    expect(estimateTokens(text)).toBe(tokens)
  })

  it('the system prompt is 254 characters', () => {
    expect(SYSTEM_PROMPT).toHaveLength(254)
  })

  it.each([
    [8192, 5568],
    [4096, 1472],
    [32768, 30144],
    [2625, 1],
    [2624, 0],
    [0, 0],
  ])('promptBudget(%i) = %i', (context, budget) => {
    expect(promptBudget(context, 2048, SYSTEM_PROMPT)).toBe(budget)
  })

  it.each([
    [800, 600, 613],
    [1568, 1568, 2048],
    [28, 28, 1],
    [29, 28, 2],
    [0, 500, 0],
  ])('imageTokens(%i × %i) = %i', (w, h, tokens) => {
    expect(imageTokens(w, h)).toBe(tokens)
  })

  it.each([
    ['pdf', false, 'page'],
    ['pdf', true, 'pages'],
    ['epub', true, 'chapters'],
    ['image', false, 'image'],
    ['docx', true, 'sections'],
    ['text', false, 'section'],
    ['other', false, 'section'],
  ])('sectionUnit(%s, %s) = %s', (kind, plural, word) => {
    expect(sectionUnit(kind, plural)).toBe(word)
  })

  it.each<[string, number[], string]>([
    ['pdf', [1, 2, 3, 5], 'pages 1–3 and 5'],
    ['pdf', [4], 'page 4'],
    ['epub', [2, 4, 6], 'chapters 2, 4 and 6'],
    ['docx', [1, 2], 'sections 1–2'],
    ['text', [1, 3, 4, 5, 7, 9], 'sections 1, 3–5, 7 and 9'],
    ['pdf', [], ''],
  ])('describeSections(%s, %j) = %j', (kind, indexes, text) => {
    expect(describeSections(kind, indexes)).toBe(text)
  })
})

describe('packDocument', () => {
  const doc: ExtractedDocument = {
    kind: 'pdf',
    sections: [
      { index: 1, text: 'First page.' },
      { index: 2, label: 'Intro', text: 'Second\npage.' },
      { index: 4, label: '', text: 'Fourth.' },
    ],
  }

  it('frames every section that fits (golden)', () => {
    expect(packDocument('report.pdf', doc, 10_000)).toEqual({
      text:
        '--- Attached document: report.pdf ---\n' +
        '[page 1]\nFirst page.\n' +
        '\n' +
        '[page 2: Intro]\nSecond\npage.\n' +
        '\n' +
        '[page 4]\nFourth.\n' +
        '\n--- End of report.pdf ---\n',
      included: [1, 2, 4],
      omitted: [],
    })
  })

  it('skips a section too large and still takes a later smaller one', () => {
    const mixed: ExtractedDocument = {
      kind: 'epub',
      sections: [
        { index: 1, text: 'a'.repeat(40) },
        { index: 2, text: 'b'.repeat(400) },
        { index: 3, text: 'c'.repeat(40) },
      ],
    }
    // Header and footer: 62 characters, 16 tokens; each small chapter 14.
    const packed = packDocument('book.epub', mixed, 16 + 14 + 14)
    expect(packed.included).toEqual([1, 3])
    expect(packed.omitted).toEqual([2])
    expect(packed.text).toBe(`--- Attached document: book.epub ---\n[chapter 1]\n${'a'.repeat(40)}\n\n[chapter 3]\n${'c'.repeat(40)}\n\n--- End of book.epub ---\n`)
  })

  it.each([0, 10])('a budget of %i takes no section', (budget) => {
    expect(packDocument('report.pdf', doc, budget)).toMatchObject({ included: [], omitted: [1, 2, 4] })
  })
})

describe('trimHistory', () => {
  const of = (...tokens: number[]) => tokens.map((t, i) => ({ id: i, content: 'x'.repeat(t * 4) }))
  it.each<[string, number[], number, number]>([
    ['everything fits', [300, 300, 300], 900, 0],
    ['four of 300 against 1000: one step of 400, two go', [300, 300, 300, 300], 1000, 2],
    ['an excess of exactly one step', [400, 400, 400], 1000, 1],
    ['small budget: steps of at least 1', [2, 2, 2], 1, 2],
    ['budget 0 drops all but the last', [5, 5, 5], 0, 2],
    ['the last message stays even when it alone is too big', [900], 100, 0],
  ])('%s', (_name, tokens, budget, dropped) => {
    const messages = of(...tokens)
    expect(trimHistory(messages, budget)).toEqual({ kept: messages.slice(dropped), dropped })
  })
})

describe('sendableHistory', () => {
  type M = { role: 'user' | 'assistant'; content: string }
  const u = (c: string): M => ({ role: 'user', content: c })
  const a = (c: string): M => ({ role: 'assistant', content: c })
  it.each<[string, M[], number, string[], number]>([
    ['alternating history all fits', [u('q1'), a('r1'), u('q2')], 100, ['q1', 'r1', 'q2'], 0],
    ['an unanswered question is left out', [u('q1'), a('r1'), u('failed'), u('again')], 100, ['q1', 'r1', 'again'], 0],
    ['an empty reply stays, it is an answer', [u('q1'), a(''), u('q2')], 100, ['q1', '', 'q2'], 0],
    ['a trim that would start with a reply drops it too', [u('x'.repeat(400)), a('y'.repeat(40)), u('z'.repeat(40))], 30, ['z'.repeat(40)], 2],
    ['a history starting with a reply', [a('hello'), u('q')], 100, ['q'], 1],
    ['an unanswered first question before the trim point', [u('lost'), u('q1'), a('r1'), u('q2')], 100, ['q1', 'r1', 'q2'], 1],
  ])('%s', (_name, messages, budget, contents, firstSent) => {
    const result = sendableHistory(messages, budget)
    expect(result.kept.map((m) => m.content)).toEqual(contents)
    expect(result.firstSent).toBe(firstSent)
    expect(result.kept[0].role).toBe('user')
    result.kept.forEach((m, i) => i > 0 && expect(m.role).not.toBe(result.kept[i - 1].role))
  })
})

describe('droppedForBudget', () => {
  type M = { role: 'user' | 'assistant'; content: string }
  const u = (c: string): M => ({ role: 'user', content: c })
  const a = (c: string): M => ({ role: 'assistant', content: c })
  it.each<[string, M[], number, number]>([
    ['an unanswered first question is skipped, not dropped for the budget', [u('lost'), u('q1'), a('r1'), u('q2')], 100, 0],
    ['a trim counts the messages it left out, the reply at its front included', [u('x'.repeat(400)), a('y'.repeat(40)), u('z'.repeat(40))], 30, 2],
    ['a skipped question inside the trimmed part is not counted', [u('x'.repeat(200)), u('x'.repeat(200)), a('y'.repeat(40)), u('z'.repeat(40))], 30, 2],
    ['nothing trimmed', [u('q1'), a('r1'), u('q2')], 100, 0],
  ])('%s', (_name, messages, budget, dropped) => {
    const { firstSent } = sendableHistory(messages, budget)
    expect(droppedForBudget(messages, firstSent)).toBe(dropped)
  })
})
