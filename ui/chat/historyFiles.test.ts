import { describe, expect, it } from 'vitest'
import { conversationBytes } from './historyFiles'
import type { ChatMessage, Conversation } from './types'

const decode = (bytes: Uint8Array) => new TextDecoder().decode(bytes)
const msg = (id: string, content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({ id, role: 'user', content, ...extra })
const base = (messages: ChatMessage[], extra: Record<string, unknown> = {}): Conversation =>
  ({ id: 'c1', title: 'A chat', messages, createdAt: 1, updatedAt: 2, ...extra }) as Conversation

describe('conversationBytes', () => {
  // Each case: the file must hold exactly what JSON.stringify writes.
  const cases: Array<[string, Conversation]> = [
    ['no messages', base([])],
    ['plain', base([msg('m1', 'Hello'), msg('m2', 'World', { role: 'assistant', tokensPerSec: 12.5, seconds: 3 })])],
    ['non-ASCII and emoji', base([msg('m1', 'Grüße 😀 İstanbul 漢字')], { title: 'Ünïcode ✓' })],
    ['a lone surrogate and a NUL', base([msg('m1', 'broken \ud800 half \u0000 nul')])],
    ['a title that reads like the messages key', base([msg('m1', 'x')], { title: '"messages":"\u0000messages\u0000" and "messages":[' })],
    ['messages not the third key', { messages: [msg('m1', 'first')], id: 'c2', title: 'T', updatedAt: 5, createdAt: 4, pinned: true } as Conversation],
    [
      'a nested object with the same key and mark, ahead of the messages',
      { id: 'c3', extra: { messages: '\u0000messages\u0000' }, title: 'T', messages: [msg('m1', 'y')], createdAt: 1, updatedAt: 2 } as Conversation,
    ],
    ['a message with undefined fields', base([{ id: 'm1', role: 'user', content: 'z', attachments: undefined } as ChatMessage])],
  ]
  it.each(cases)('%s: the bytes of JSON.stringify', (_, conversation) => {
    expect(decode(conversationBytes(conversation))).toBe(JSON.stringify(conversation))
    // Kept bytes (the threshold at 0) come out the same the second time.
    expect(decode(conversationBytes(conversation, 0))).toBe(JSON.stringify(conversation))
    expect(decode(conversationBytes(conversation, 0))).toBe(JSON.stringify(conversation))
  })

  it('a long conversation changed message by message, as the store changes it, is written as it stands each time', () => {
    const messages = Array.from({ length: 6 }, (_, i) => msg(`m${i}`, `text ${i} `.repeat(50)))
    let c = base(messages)
    const steps: Array<(c: Conversation) => Conversation> = [
      // A streamed piece: the last message replaced by a longer copy.
      (c) => ({ ...c, messages: c.messages.map((m, i) => (i === c.messages.length - 1 ? { ...m, content: m.content + 'more' } : m)) }),
      // A new turn.
      (c) => ({ ...c, messages: [...c.messages, msg('m6', 'new'), msg('m7', '', { role: 'assistant' })] }),
      // A message deleted from the middle.
      (c) => ({ ...c, messages: c.messages.filter((m) => m.id !== 'm2') }),
      // Renamed and pinned, the messages untouched.
      (c) => ({ ...c, title: 'Renamed ✓', pinned: true }),
      // The statistics added to the reply.
      (c) => ({ ...c, messages: c.messages.map((m) => (m.id === 'm7' ? { ...m, tokensPerSec: 9, seconds: 1 } : m)) }),
    ]
    expect(decode(conversationBytes(c, 0))).toBe(JSON.stringify(c))
    for (const step of steps) {
      c = step(c)
      expect(decode(conversationBytes(c, 0))).toBe(JSON.stringify(c))
    }
  })
})
