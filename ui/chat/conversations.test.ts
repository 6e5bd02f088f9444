import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { firstTitle, historyGroup, namingTranscript, normaliseList } from './conversations'
import type { ChatMessage } from './types'

describe('firstTitle', () => {
  it.each([
    ['Hey, can you help me plan a trip to Lisbon in May with my family', 'can you help me plan a trip to Lisbon in…'],
    ['please', 'please'],
    ['Thinking about highways', 'Thinking about highways'],
    ['  okay,,  so what now  ', 'so what now'],
    ["I'd like to\tknow\n\nmore", 'know more'],
    ['Help me', 'Help me'],
    ['', 'New chat'],
    [' \n ', 'New chat'],
    ['Summarise THIS for me', 'Summarise THIS for me'],
    ['a'.repeat(60), 'a'.repeat(42) + '…'],
    ['short words then averyveryveryverylongwordthatrunson', 'short words then averyveryveryverylongword…'],
    ['x'.repeat(41) + '😀😀', 'x'.repeat(41) + '…'],
  ])('%j gives %j', (text, title) => {
    expect(firstTitle(text)).toBe(title)
  })
})

describe('namingTranscript', () => {
  const msg = (role: 'user' | 'assistant', content: string, names: string[] = []): ChatMessage => ({
    id: Math.random().toString(36),
    role,
    content,
    ...(names.length ? { attachments: names.map((name, i) => ({ id: `d${i}`, name, kind: 'pdf' as const, bytes: 1, tokens: 1, sectionCount: 1 })) } : {}),
  })
  it.each<[string, ChatMessage[], string]>([
    ['attachments only', [msg('user', '', ['a.pdf', 'b.docx'])], 'User:  [attached: a.pdf, b.docx]'],
    [
      'first question, first non-empty reply, last question',
      [msg('user', 'plan   a\ntrip'), msg('assistant', '  '), msg('assistant', '<think>x</think>Sure'), msg('user', 'and hotels?'), msg('user', '  ')],
      'User: plan a trip\nAssistant: <think>x</think>Sure\nUser: and hotels?',
    ],
    ['the first question is not repeated as the last', [msg('user', 'only'), msg('assistant', 'reply')], 'User: only\nAssistant: reply'],
    ['cuts at 400, 300 and 200', [msg('user', 'u'.repeat(500)), msg('assistant', 'a'.repeat(500)), msg('user', 'l'.repeat(500))], `User: ${'u'.repeat(400)}\nAssistant: ${'a'.repeat(300)}\nUser: ${'l'.repeat(200)}`],
    ['a cut never splits a surrogate pair', [msg('user', 'u'.repeat(399) + '😀')], `User: ${'u'.repeat(399)}`],
    ['nothing', [], ''],
  ])('%s', (_name, messages, transcript) => {
    expect(namingTranscript(messages)).toBe(transcript)
  })
})

describe('historyGroup in local time', () => {
  const zone = process.env.TZ
  beforeAll(() => {
    process.env.TZ = 'Europe/Berlin'
  })
  afterAll(() => {
    if (zone === undefined) delete process.env.TZ
    else process.env.TZ = zone
  })
  const at = (text: string) => new Date(text).getTime()
  it('runs in the pinned zone, with its daylight-saving changes', () => {
    expect([new Date('2026-03-28T12:00:00').getTimezoneOffset(), new Date('2026-03-30T12:00:00').getTimezoneOffset()]).toEqual([-60, -120])
  })
  it.each([
    ['earlier today', '2026-06-10T08:00:00', '2026-06-10T00:00:01', 'Today'],
    ['in the future', '2026-06-10T08:00:00', '2026-06-12T00:00:00', 'Today'],
    ['seconds before midnight', '2026-06-10T00:00:30', '2026-06-09T23:59:50', 'Yesterday'],
    ['late yesterday, under 24 hours ago', '2026-06-10T08:00:00', '2026-06-09T22:00:00', 'Yesterday'],
    ['two days ago', '2026-06-10T08:00:00', '2026-06-08T23:59:59', 'Previous 7 days'],
    ['6 days ago', '2026-06-10T08:00:00', '2026-06-04T12:00:00', 'Previous 7 days'],
    ['7 days ago', '2026-06-10T08:00:00', '2026-06-03T12:00:00', 'Previous 30 days'],
    ['29 days ago', '2026-06-10T08:00:00', '2026-05-12T12:00:00', 'Previous 30 days'],
    ['30 days ago', '2026-06-10T08:00:00', '2026-05-11T12:00:00', 'May 2026'],
    ['last year', '2026-06-10T08:00:00', '2025-12-31T23:00:00', 'December 2025'],
    // Spring forward (29 March): the day before has 23 hours.
    ['across the spring change, yesterday', '2026-03-30T00:30:00', '2026-03-29T00:10:00', 'Yesterday'],
    ['across the spring change, two days', '2026-03-30T09:00:00', '2026-03-28T23:59:00', 'Previous 7 days'],
    ['across the spring change, 7 days', '2026-04-02T09:00:00', '2026-03-26T01:00:00', 'Previous 30 days'],
    // Fall back (25 October): that day has 25 hours.
    ['across the autumn change, yesterday', '2026-10-26T23:59:00', '2026-10-25T00:00:00', 'Yesterday'],
    ['across the autumn change, 6 days', '2026-10-30T00:10:00', '2026-10-24T23:50:00', 'Previous 7 days'],
  ])('%s', (_name, now, updatedAt, group) => {
    expect(historyGroup(at(updatedAt), at(now), 'en-US')).toBe(group)
  })
})

describe('reading stored conversations', () => {
  it('drops unusable entries, fills defaults and sorts pinned first', () => {
    const list = normaliseList([
      { id: 'a', title: 'A', messages: [{ id: 'm1', role: 'user', content: 'hi' }], createdAt: 1, updatedAt: 10 },
      { id: 7, messages: [{ id: 'x', role: 'user', content: 'no text id' }] },
      { id: 'no-messages', messages: 'nope' },
      'not an object',
      { id: 'p', title: 'P', pinned: true, messages: [{ id: 'm2', role: 'assistant', content: 'old' }], createdAt: 1, updatedAt: 1 },
      { id: 'b', messages: [{ id: 'm3', role: 'user', content: 5, tokensPerSec: 'fast', seconds: 2, attachments: [{ id: 'd', name: 'f.pdf', kind: 'pdf', bytes: 3, tokens: 4, sectionCount: 2 }, { id: 'bad' }] }, { role: 'system', content: 'x' }, null], updatedAt: 20 },
      { id: 'a', title: 'duplicate', messages: [{ id: 'm9', role: 'user', content: 'dup' }], updatedAt: 99 },
      { id: 'only-bad-messages', messages: [{ role: 'tool' }] },
      { id: 'c', messages: [{ role: 'user', content: 'no id' }, { id: 'same', role: 'user', content: '1' }, { id: 'same', role: 'assistant', content: '2' }], updatedAt: 5, renamed: 'yes', modelId: 3 },
    ])
    expect(list).toEqual([
      { id: 'p', title: 'P', pinned: true, messages: [{ id: 'm2', role: 'assistant', content: 'old' }], createdAt: 1, updatedAt: 1 },
      {
        id: 'b',
        title: 'New chat',
        messages: [{ id: 'm3', role: 'user', content: '', seconds: 2, attachments: [{ id: 'd', name: 'f.pdf', kind: 'pdf', bytes: 3, tokens: 4, sectionCount: 2 }] }],
        createdAt: 20,
        updatedAt: 20,
      },
      { id: 'a', title: 'A', messages: [{ id: 'm1', role: 'user', content: 'hi' }], createdAt: 1, updatedAt: 10 },
      {
        id: 'c',
        title: 'New chat',
        messages: [
          { id: 'c-m0', role: 'user', content: 'no id' },
          { id: 'same', role: 'user', content: '1' },
          { id: 'c-m2', role: 'assistant', content: '2' },
        ],
        createdAt: 5,
        updatedAt: 5,
      },
    ])
  })
})
