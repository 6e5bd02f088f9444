// Pinned before any date is made: the date labels are read in this zone.
process.env.TZ = 'America/New_York'

import { describe, expect, it } from 'vitest'
import { datesMadeIn } from '../test/dates'
import { listPlaces, matchRanges, prepareDateLabels, queryTokens, searchConversations, searchDateLabel, type SearchHit } from './search'
import { stripThinking } from './thinking'
import type { ChatMessage, Conversation } from './types'

let nextId = 0
function message(content: string, extra: Partial<ChatMessage> = {}): ChatMessage {
  return { id: `m${++nextId}`, role: nextId % 2 ? 'user' : 'assistant', content, ...extra }
}

function chat(id: string, title: string, contents: string[], updatedAt = 1000): Conversation {
  return { id, title, messages: contents.map((c) => message(c)), createdAt: 0, updatedAt }
}

const ids = (hits: SearchHit[]) => hits.map((h) => h.conversationId)

describe('queryTokens', () => {
  it.each([
    ['', []],
    ['    ', []],
    ['\t\n \u00a0', []],
    ['cat', ['cat']],
    ['  Foo   BAR\tbaz\n', ['foo', 'bar', 'baz']],
    ['one\u2003two\u00a0three', ['one', 'two', 'three']],
    ['cat cat', ['cat', 'cat']],
    ['İstanbul', ['i\u0307stanbul']],
  ])('%j gives %j', (query, words) => {
    expect(queryTokens(query)).toEqual(words)
  })
})

describe('matchRanges', () => {
  it.each<[string, string, string[], [number, number][]]>([
    ['no occurrence', 'hello world', ['cat'], []],
    ['case does not matter', 'Hello World', ['world'], [[6, 11]]],
    ['every occurrence, by substring', 'cat concatenate', ['cat'], [[0, 3], [7, 10]]],
    ['occurrences of one word do not overlap', 'aaa', ['aa'], [[0, 2]]],
    ['touching ranges merge', 'aaaa', ['aa'], [[0, 4]]],
    ['two words touching merge into one range', 'foobar', ['foo', 'bar'], [[0, 6]]],
    ['overlapping words merge, sorted by start', 'xabcdx', ['bcd', 'ab'], [[1, 5]]],
    ['a word inside another', 'concatenate', ['concatenate', 'cat'], [[0, 11]]],
    ['separate ranges stay apart', 'a cat and a dog', ['dog', 'cat'], [[2, 5], [12, 15]]],
    ['no words', 'anything', [], []],
    // Lower-casing the capital I with a dot gives two code units: the
    // marks stay on the letters as written.
    ['after a letter that lower-cases longer', 'İstanbul and Paris', ['paris'], [[13, 18]]],
    ['several such letters before the match', 'İİİ cat', ['cat'], [[4, 7]]],
    ['a match starting in such a letter covers it whole', 'İx', ['i'], [[0, 1]]],
    ['the word written with that letter', 'in İstanbul', ['i̇stanbul'], [[3, 11]]],
    ['astral letters before such a letter', '😀İ dog', ['dog'], [[4, 7]]],
  ])('%s', (_, text, words, ranges) => {
    expect(matchRanges(text, words)).toEqual(ranges)
    for (const [start, end] of ranges) expect(start).toBeLessThan(end)
  })

  it('marks in a text with such a letter land on the words as written', () => {
    const text = 'İzmir: the Cat sat'
    const marked = matchRanges(text, ['cat', 'sat']).map(([s, e]) => text.slice(s, e))
    expect(marked).toEqual(['Cat', 'sat'])
  })
})

describe('searchConversations: what qualifies', () => {
  const list = [
    chat('both', 'Paris trip', ['We should book the hotel']),
    chat('title-only', 'Paris weekend', ['nothing else here']),
    chat('message-only', 'Holiday', ['hotel in a small town']),
  ]

  it.each([
    ['an empty query finds nothing', '', []],
    ['a query of spaces finds nothing', '   ', []],
    ['one word in the title of one and a message of another', 'hotel', ['both', 'message-only']],
    ['two words: one in the title, the other in a message', 'paris hotel', ['both']],
    ['a word nowhere keeps everything out', 'paris zebra', []],
    ['by substring', 'ote', ['both', 'message-only']],
  ])('%s', (_, query, found) => {
    expect(ids(searchConversations(list, query)).sort()).toEqual([...found].sort())
  })

  it('a word repeated in the query finds the same conversations with the same scores', () => {
    const once = searchConversations(list, 'paris hotel')
    const twice = searchConversations(list, 'paris hotel paris PARIS')
    expect(twice.map((h) => [h.conversationId, h.score])).toEqual(once.map((h) => [h.conversationId, h.score]))
  })

  it('a message holding only thinking, and one with only attachments, are not searched', () => {
    const attached = message('', { attachments: [{ id: 'd1', name: 'secret.pdf', kind: 'pdf', bytes: 1, tokens: 1, sectionCount: 1 }] })
    const thinking = message('<think>the secret plan</think>')
    const open = message('<think>the secret plan')
    const c: Conversation = { id: 'c', title: 'Notes', messages: [attached, thinking, open], createdAt: 0, updatedAt: 0 }
    expect(searchConversations([c], 'secret')).toEqual([])
    expect(searchConversations([c], 'plan')).toEqual([])
  })

  it('a message matches by its visible text, past a think block', () => {
    const c = chat('c', 'Notes', ['<think>pondering</think>\n\n  The answer is forty-two'])
    const [hit] = searchConversations([c], 'forty')
    expect(hit.snippet).toBe('The answer is forty-two')
    expect(searchConversations([c], 'pondering')).toEqual([])
  })
})

describe('searchConversations: scores and order', () => {
  it.each<[string, Conversation, number]>([
    ['a title with two separate matches scores 200 plus its matching messages', chat('a', 'cat and cat', ['a cat', 'no', 'cat']), 202],
    ['25 matching messages and no title match score 10', chat('b', 'Pets', Array.from({ length: 25 }, (_, i) => `cat ${i}`)), 10],
    ['touching matches merge: foo bar in the title foobar is one range', chat('c', 'foobar', ['foo here']), 101],
    ['a title match alone scores 100', chat('d', 'Cats', ['dogs only']), 100],
    ['one matching message alone scores 1', chat('e', 'Pets', ['dogs', 'a cat', 'birds']), 1],
  ])('%s', (_, c, score) => {
    const query = c.id === 'c' ? 'foo bar' : 'cat'
    const [hit] = searchConversations([c], query)
    expect(hit.score).toBe(score)
    if (c.id === 'c') expect(hit.titleRanges).toEqual([[0, 6]])
  })

  it('sorts by score, then by the newest update, then keeps the given order', () => {
    const list = [
      chat('old-1', 'x', ['cat'], 100),
      chat('title', 'cat', [], 50),
      chat('new', 'x', ['cat'], 300),
      chat('old-2', 'x', ['cat'], 100),
      chat('two', 'x', ['cat', 'cat'], 10),
    ]
    list[1].messages = [message('hello')]
    expect(ids(searchConversations(list, 'cat'))).toEqual(['title', 'two', 'new', 'old-1', 'old-2'])
  })

  it('answers at most the limit, 40 unless told', () => {
    const list = Array.from({ length: 45 }, (_, i) => chat(`c${i}`, 'x', ['cat'], i))
    expect(searchConversations(list, 'cat')).toHaveLength(40)
    expect(ids(searchConversations(list, 'cat', 3))).toEqual(['c44', 'c43', 'c42'])
  })

  it('a result that matched only in its title has no snippet and no message', () => {
    const [hit] = searchConversations([chat('t', 'The cat', ['hello'])], 'cat')
    expect(hit).toEqual({ conversationId: 't', title: 'The cat', titleRanges: [[4, 7]], updatedAt: 1000, score: 100 })
  })
})

describe('searchConversations: snippets', () => {
  const filler = (n: number) => 'abcdefghij'.repeat(Math.ceil(n / 10)).slice(0, n)

  it.each<[string, string, string, [number, number][]]>([
    ['a short message is the whole snippet', 'the cat sat', 'the cat sat', [[4, 7]]],
    ['a match at 10 starts at the message start, no leading mark', `${filler(10)}cat${filler(200)}`, `${filler(10)}cat${filler(137)}…`, [[10, 13]]],
    [
      'a match at 500: 150 characters from 468, white space collapsed, marks at both ends',
      `${filler(468)}x  \n\n  y${filler(24)}cat${filler(300)}`,
      `…x y${filler(24)}cat${filler(150 - 8 - 24 - 3)}…`,
      [[28, 31]],
    ],
    ['a match near the end: no trailing mark', `${filler(302)}cat end`, `…${filler(32)}cat end`, [[33, 36]]],
    ['a run of white space becomes one space', `${filler(20)}  \n\t cat`, `${filler(20)} cat`, [[21, 24]]],
    ['white space at the start of the piece is trimmed', `abc${' '.repeat(40)}cat`, '…cat', [[1, 4]]],
    ['the earliest match of any word', 'dog first, then cat and dog', 'dog first, then cat and dog', [[0, 3], [16, 19], [24, 27]]],
  ])('%s', (_, content, snippet, ranges) => {
    const query = /dog/.test(content) ? 'cat dog' : 'cat'
    const [hit] = searchConversations([chat('c', 'Notes', ['no match here', content])], query)
    expect(hit.snippet).toBe(snippet)
    expect(hit.snippetRanges).toEqual(ranges)
  })

  it('the snippet comes from the first matching message and names it', () => {
    const c = chat('c', 'Notes', ['nothing', 'first cat', 'second cat'])
    const [hit] = searchConversations([c], 'cat')
    expect(hit.snippet).toBe('first cat')
    expect(hit.messageId).toBe(c.messages[1].id)
  })

  it('a final sigma in a text with a lengthening letter still gives a snippet', () => {
    const [hit] = searchConversations([chat('c', 'Notes', ['İ ΟΔΟΣ'])], 'ΟΔΟΣ')
    expect(hit.snippet).toBe('İ ΟΔΟΣ')
  })

  it('a snippet never begins or ends on half of an emoji', () => {
    // The lead of 32 falls on the second half of an emoji, and so would
    // the cut 150 units later.
    const content = `${'😀'.repeat(40)}xcaty${'😀'.repeat(100)}`
    const [hit] = searchConversations([chat('c', 'Notes', [content])], 'cat')
    expect(hit.snippet!.startsWith(`…${'😀'.repeat(16)}xcaty😀`)).toBe(true)
    expect(hit.snippet!.endsWith('😀…')).toBe(true)
    expect(hit.snippet).not.toMatch(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/)
  })
})

describe('searchConversations: following a reply as it streams', () => {
  it('a replaced message is searched anew; an unchanged conversation gives the same answer', () => {
    const streaming = chat('s', 'Notes', ['tell me', 'Once upon'])
    const other = chat('o', 'Other', ['a long time ago'])
    const first = searchConversations([streaming, other], 'time')
    expect(ids(first)).toEqual(['o'])

    // The store replaces the reply and its conversation on every piece.
    const reply = streaming.messages[1]
    const grown: Conversation = { ...streaming, messages: [streaming.messages[0], { ...reply, content: reply.content + ' a time' }], updatedAt: 2000 }
    const second = searchConversations([grown, other], 'time')
    expect(ids(second)).toEqual(['s', 'o'])
    expect(second[0].snippet).toBe('Once upon a time')
    // The conversation that did not change was not scanned again.
    expect(second[1]).toBe(first[0])
  })
})

describe('searchConversations: answers kept between searches', () => {
  const list = [
    chat('a', 'Cats and dogs', ['a cat sat', 'the dog ran'], 500),
    chat('b', 'Catalogue', ['dogma and doge'], 400),
    chat('c', 'Notes', ['concatenate the docs', 'nothing'], 300),
    chat('d', 'Birds', ['a crow', 'the c at'], 200),
  ]
  // Fresh objects: nothing kept from an earlier search applies to them.
  const fresh = (q: string) => searchConversations(structuredClone(list), q)

  it('typing on and erasing give the same answers as a search from scratch', () => {
    const typed = ['c', 'ca', 'cat', 'cat ', 'cat d', 'cat do', 'cat dog', 'cat do', 'cat d', 'cat', 'ca', 'c', 'co', 'con', 'c', 'cat dogs']
    for (const q of typed) expect(searchConversations(list, q), q).toEqual(fresh(q))
  })

  it('an edited, removed or renamed conversation is read anew', () => {
    const [a] = list
    expect(ids(searchConversations(list, 'sat'))).toEqual(['a'])
    const edited = { ...a, messages: [{ ...a.messages[0], content: 'a cat stood' }, a.messages[1]] }
    expect(searchConversations([edited, ...list.slice(1)], 'sat')).toEqual([])
    const removed = { ...a, messages: [a.messages[1]] }
    expect(searchConversations([removed, ...list.slice(1)], 'cat sat')).toEqual([])
    const [hit] = searchConversations([removed, ...list.slice(1)], 'ran')
    expect(hit.messageId).toBe(a.messages[1].id)
    const renamed = { ...a, title: 'Sat in the sun' }
    expect(searchConversations([renamed, ...list.slice(1)], 'sat')[0].titleRanges).toEqual([[0, 3]])
  })

  it('a conversation no longer listed is no longer found', () => {
    expect(ids(searchConversations(list, 'birds'))).toEqual(['d'])
    expect(searchConversations(list.slice(0, 3), 'birds')).toEqual([])
  })
})

describe('searchConversations: against the rule read plainly', () => {
  // A history of made-up words from few letters, so that letter pairs
  // repeat across words and messages, with long and empty messages and
  // letters outside ASCII.
  let seed = 7
  const random = () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff
    return seed / 0x80000000
  }
  const syllables = ['ka', 'lo', 'mi', 'ren', 'sta', 'vo', 'dré', 'qua', 'tin', 'bel', 'maß', 'xan', 'Pel', 'gri', 'hu', 'jy', 'wé', 'ço', 'zef', 'ub', 'ny', 'ox']
  const word = () => {
    let w = ''
    for (let n = 1 + Math.floor(random() * 3); n > 0; n--) w += syllables[Math.floor(random() * syllables.length)]
    return w
  }
  const text = (words: number) => Array.from({ length: words }, word).join(random() < 0.2 ? '\n' : ' ')
  const list: Conversation[] = Array.from({ length: 60 }, (_, c) =>
    chat(`c${c}`, text(1 + Math.floor(random() * 3)), Array.from({ length: Math.floor(random() * 14) }, () => text(Math.floor(random() * 120))), 1000 + (c % 7)),
  )

  // Every word in the title or some message; 100 per title range and 1
  // per message holding any word, up to 10; the newest first on a tie.
  function plainly(conversations: Conversation[], query: string, limit = 40) {
    const words = [...new Set(queryTokens(query))]
    const scored = conversations.flatMap((c) => {
      const texts = c.messages.map((m) => stripThinking(m.content).toLowerCase())
      if (!words.every((w) => c.title.toLowerCase().includes(w) || texts.some((t) => t.includes(w)))) return []
      const holding = texts.flatMap((t, i) => (words.some((w) => t.includes(w)) ? [i] : []))
      const score = 100 * matchRanges(c.title, words).length + Math.min(10, holding.length)
      return [{ id: c.id, score, messageId: holding.length > 0 ? c.messages[holding[0]].id : undefined, updatedAt: c.updatedAt }]
    })
    scored.sort((a, b) => b.score - a.score || b.updatedAt - a.updatedAt)
    return scored.slice(0, limit).map(({ id, score, messageId }) => ({ id, score, messageId }))
  }
  const found = (hits: SearchHit[]) => hits.map((h) => ({ id: h.conversationId, score: h.score, messageId: h.messageId }))

  // What the palette does between keystrokes: the places of the word
  // being typed are listed in every conversation.
  const listAhead = (conversations: Conversation[], query: string) => {
    const words = queryTokens(query)
    for (const c of conversations) listPlaces(c, words)
  }

  it.each([false, true])('typing words on one letter at a time, erasing, and starting another finds what the rule finds (places listed ahead: %s)', (listed) => {
    const queries: string[] = []
    // Words of the history itself, so that the letter pairs sought are many.
    const picked = list.flatMap((c) => c.messages.slice(0, 1).map((m) => m.content.split(/\s+/)[0].toLowerCase()))
    for (const typed of ['stakalo', 'renmi qua', 'maßxan', 'dré', 'pelgri tin', 'zzz', 'vokamaß bel', 'k l m', ...picked]) {
      for (let n = 1; n <= typed.length; n++) queries.push(typed.slice(0, n))
      for (let n = typed.length - 1; n > 0; n--) queries.push(typed.slice(0, n))
    }
    // Conversations of its own: no answer kept from another test.
    const history = structuredClone(list)
    let matched = 0
    for (const q of queries) {
      const expected = plainly(history, q)
      expect(found(searchConversations(history, q)), q).toEqual(expected)
      if (listed) listAhead(history, q)
      if (expected.length > 0) matched++
    }
    // The history is one where most queries find something.
    expect(matched).toBeGreaterThan(queries.length / 2)
  })

  // The places listed for one word, then a query typed or pasted past it:
  // several letters on, a letter no place is followed by, the word inside
  // a longer one, and the same word in a second word of the query.
  it.each([
    ['sta', 'stakalo'],
    ['sta', 'stak'],
    ['sta', 'staq'],
    ['kal', 'stakal'],
    ['ren', 'renmi ren'],
    ['maß', 'maßxan'],
    ['dré', 'drév'],
    ['lo', 'lomi'],
  ])('places listed for "%s", then "%s" typed, finds what the rule finds', (listedFor, typed) => {
    const history = structuredClone(list)
    // Every conversation read, and the first search's answers kept, as in the palette.
    searchConversations(history, listedFor)
    listAhead(history, listedFor)
    expect(found(searchConversations(history, typed)), typed).toEqual(plainly(history, typed))
    listAhead(history, typed)
    expect(found(searchConversations(history, `${typed}a`)), `${typed}a`).toEqual(plainly(history, `${typed}a`))
  })

  // Once the answer holds as many results as asked for, a conversation
  // that could at most tie the last of them is passed over unsearched:
  // small limits pass over most of the list, with updates that tie and
  // come in no order.
  it.each([1, 3, 7])('with room for %i results, those passed over never belong to the answer', (limit) => {
    const queries: string[] = []
    for (const typed of ['stakalo', 'k', 'renmi qua', 'lo mi', 'xan', 'maß']) {
      for (let n = 1; n <= typed.length; n++) queries.push(typed.slice(0, n))
      for (let n = typed.length - 1; n > 0; n--) queries.push(typed.slice(0, n))
    }
    for (const q of queries) expect(found(searchConversations(list, q, limit)), q).toEqual(plainly(list, q, limit))
    // A query asked again with more room is searched again, not cut from the shorter answer.
    for (const q of ['k', 'lo mi']) expect(found(searchConversations(list, q)), q).toEqual(plainly(list, q))
  })

  // A word found at few places is then looked for only there as the user
  // types on: each case's history puts the places where that shortcut
  // could go wrong.
  const placeCases = [
    {
      name: 'places that overlap, and a typed word holding the earlier one twice',
      history: [chat('o', 'Notes', ['xabababax', 'aba', 'no match', 'ab ab'])],
      typed: 'abababa',
    },
    {
      name: 'the only place of the typed word overlapping an earlier place',
      history: [chat('p', 'Pairs', ['ababac', 'none'])],
      typed: 'abac',
    },
    {
      name: 'a word found in more messages than are listed, then typed on',
      history: [
        chat('many', 'Log', [...Array.from({ length: 30 }, (_, i) => `stak ${i}`), 'stakamo here', 'and stakam']),
        chat('few', 'Other', ['a stakamo', 'none', 'stakamo stakamo']),
      ],
      typed: 'stakamo',
    },
    {
      name: 'a word at the end of one message and at the start of the next',
      history: [chat('b', 'Bars', ['foo bar', 'barfoo', 'bar', 'xbarf'])],
      typed: 'barfoo',
    },
    {
      name: 'a word found only in a title',
      history: [chat('t', 'Stakeholders', ['nothing here']), chat('m', 'Misc', ['stake in a message'])],
      typed: 'stakeh',
    },
    {
      name: 'a second word beside a word found at few places',
      history: [
        chat('s', 'One', ['stakamo the', 'the end', 'stakam', 'other the', 'stakamo']),
        chat('u', 'Two', ['the the', 'stakamo']),
      ],
      typed: 'stakamo the',
    },
    {
      name: 'letters typed in front of the earlier word',
      history: [chat('f', 'Front', ['takes a stake', 'mistake', 'tak']), chat('g', 'Gone', ['take it'])],
      typed: ['tak', 'stak', 'istak', 'mistak', 'mistake', 'stake'],
    },
    {
      name: 'a word found more often than its places are listed ahead',
      history: [chat('r', 'Repeats', ['abx '.repeat(1100) + 'abxyz', 'abxy']), chat('s', 'Some', ['abxy abxyz'])],
      typed: 'abxyz',
    },
  ]
  // Each run with conversations of its own: no answer kept from the other.
  it.each(placeCases.flatMap((c) => [false, true].map((listed) => ({ ...c, history: structuredClone(c.history), listed }))))(
    '$name (places listed ahead: $listed)',
    ({ history, typed, listed }) => {
      const queries: string[] = []
      if (Array.isArray(typed)) queries.push(...typed)
      else {
        for (let n = 1; n <= typed.length; n++) queries.push(typed.slice(0, n))
        for (let n = typed.length - 1; n > 0; n--) queries.push(typed.slice(0, n))
      }
      for (const q of queries) {
        expect(found(searchConversations(history, q)), q).toEqual(plainly(history, q))
        if (listed) listAhead(history, q)
      }
    },
  )

  it('a reply growing piece by piece is found as the rule finds it', () => {
    let current = list.slice(0, 20)
    const growing = current[3]
    let content = ''
    // Thinking, and a letter that lower-cases longer, arrive part way: the
    // reply is then read apart from the messages before it.
    for (const piece of ['qua', 'tin ', 'sta', 'ka maß', 'xan ', 'lo', ' <think>renmi', ' lo</think> quatin', ' İ staka']) {
      content += piece
      const reply = { id: 'grown', role: 'assistant' as const, content }
      current = current.map((c) => (c === growing || c.id === growing.id ? { ...growing, messages: [...growing.messages, reply] } : c))
      for (const q of ['quatin', 'staka', 'maßxan', 'lo', 'renmi', 'i̇']) expect(found(searchConversations(current, q)), `${content}: ${q}`).toEqual(plainly(current, q))
      // Listed for the reply as it stands: not the places of the grown one.
      listAhead(current, 'sta')
    }
  })
})

describe('searchDateLabel (New York time, US English)', () => {
  const at = (local: string) => new Date(local).getTime()

  it.each([
    ['earlier the same day', '2026-06-10T00:01', '2026-06-10T23:59', 'Today'],
    ['a time in the future', '2026-06-12T09:00', '2026-06-10T10:00', 'Today'],
    ['yesterday evening, just after midnight', '2026-06-09T22:30', '2026-06-10T00:05', 'Yesterday'],
    ['across the spring change (a 23-hour day)', '2026-03-08T00:30', '2026-03-09T00:10', 'Yesterday'],
    ['the evening before the spring change', '2026-03-07T23:30', '2026-03-08T03:10', 'Yesterday'],
    ['across the autumn change (a 25-hour day)', '2026-11-01T00:10', '2026-11-02T00:05', 'Yesterday'],
    ['two days back across the autumn change', '2026-10-31T23:59', '2026-11-02T00:05', 'Oct 31'],
    ['this year: short month and day', '2026-01-03T12:00', '2026-06-10T12:00', 'Jan 3'],
    ['the 3rd of January of last year shows the year', '2025-01-03T12:00', '2026-06-10T12:00', 'Jan 3, 2025'],
    ['New Year’s Eve seen on the 2nd of January', '2025-12-31T20:00', '2026-01-02T08:00', 'Dec 31, 2025'],
    ['New Year’s Eve seen on New Year’s Day', '2025-12-31T23:00', '2026-01-01T00:30', 'Yesterday'],
  ])('%s', (_, time, now, label) => {
    expect(searchDateLabel(at(time), at(now), 'en-US')).toBe(label)
  })

  it('the forms made ahead are the ones the labels take', () => {
    const now = at('2026-06-10T12:00')
    prepareDateLabels('en-GB')
    const labels: string[] = []
    expect(datesMadeIn(() => labels.push(searchDateLabel(at('2026-01-03T12:00'), now, 'en-GB'), searchDateLabel(at('2025-01-03T12:00'), now, 'en-GB')))).toBe(0)
    expect(labels).toEqual(['3 Jan', '3 Jan 2025'])
    // Another locale's is made when first asked for.
    expect(datesMadeIn(() => labels.push(searchDateLabel(at('2026-01-03T12:00'), now, 'de-DE')))).toBe(1)
    expect(labels[2]).toBe('3. Jan.')
  })
})
