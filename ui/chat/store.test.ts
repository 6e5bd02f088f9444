import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setStorage } from '../shell/storage'
import { MemoryStorage } from '../test/memoryStorage'
import { CONVERSATIONS_FILE, ConversationStore, LEGACY_CONVERSATIONS_KEY, type LoadOutcome } from './store'
import { FakeDocuments, FakeFiles } from './fakeFiles'
import type { Attachment, ChatMessage, Conversation } from './types'

const NOW = 1_760_000_000_000

function setup(files = new FakeFiles(), storage = new MemoryStorage()) {
  setStorage(storage)
  const clock = { now: NOW }
  const documents = new FakeDocuments()
  const store = new ConversationStore({ files, documents, now: () => clock.now, coalesceMs: 1000, log: () => {} })
  return { store, files, documents, clock, storage, view: () => store.snapshot() }
}

const att = (id: string, name = `${id}.pdf`): Attachment => ({ id, name, kind: 'pdf', bytes: 10, tokens: 3, sectionCount: 1 })
const user = (id: string, content: string, attachments?: Attachment[]): ChatMessage => ({ id, role: 'user', content, ...(attachments ? { attachments } : {}) })
const reply = (id: string, content: string): ChatMessage => ({ id, role: 'assistant', content })
const conv = (id: string, updatedAt: number, extra: Partial<Conversation> = {}): Conversation => ({
  id,
  title: id.toUpperCase(),
  messages: [user(`${id}-1`, `question ${id}`)],
  createdAt: updatedAt,
  updatedAt,
  ...extra,
})

const STORED = JSON.stringify([
  conv('old', 100),
  conv('pin', 50, { pinned: true }),
  conv('new', 300, { messages: [user('n1', 'q', [att('doc-1'), att('doc-2')]), reply('n2', 'a')] }),
  { id: 'broken' },
])

describe('loading', () => {
  it.each<[string, Record<string, string>, Record<string, string>, Partial<FakeFiles>, LoadOutcome, string[], string[][] | null]>([
    ['a readable file, sorted pinned first', { [CONVERSATIONS_FILE]: STORED }, {}, {}, 'loaded', ['pin', 'new', 'old'], [['doc-1', 'doc-2']]],
    ['a file wins over the old local-storage list', { [CONVERSATIONS_FILE]: STORED }, { [LEGACY_CONVERSATIONS_KEY]: JSON.stringify([conv('legacy', 1)]) }, {}, 'loaded', ['pin', 'new', 'old'], [['doc-1', 'doc-2']]],
    ['no file: the old list is imported', {}, { [LEGACY_CONVERSATIONS_KEY]: STORED }, {}, 'imported', ['pin', 'new', 'old'], [['doc-1', 'doc-2']]],
    ['no file and no old list', {}, {}, {}, 'absent', [], [[]]],
    ['no file and an unreadable old list: no prune', {}, { [LEGACY_CONVERSATIONS_KEY]: '[{oops' }, {}, 'legacy-unreadable', [], null],
    ['a file that is not JSON is set aside, no prune', { [CONVERSATIONS_FILE]: '[{"id":"a","mess' }, {}, {}, 'set-aside', [], null],
    ['a file that is not a list is set aside', { [CONVERSATIONS_FILE]: '{"id":"a"}' }, {}, {}, 'set-aside', [], null],
    ['a file that cannot be read is set aside', { [CONVERSATIONS_FILE]: STORED }, {}, { failReads: true }, 'set-aside', [], null],
    ['an unreadable file that cannot be moved', { [CONVERSATIONS_FILE]: STORED }, {}, { failReads: true, failRename: true }, 'unreadable', [], null],
    ['no answer whether the file exists', { [CONVERSATIONS_FILE]: STORED }, {}, { failExists: true }, 'unreadable', [], null],
  ])('%s', async (_name, fileTree, keys, switches, outcome, ids, pruned) => {
    const files = Object.assign(new FakeFiles(fileTree), switches)
    const app = setup(files, new MemoryStorage(keys))
    expect(await app.store.start()).toBe(outcome)
    expect(app.view().conversations.map((c) => c.id)).toEqual(ids)
    expect(app.documents.pruned.map((s) => [...s].sort())).toEqual(pruned ?? [])
    // A fresh empty chat is open either way, and it is neither listed nor stored.
    expect(app.view().active).toMatchObject({ title: 'New chat', messages: [] })
  })

  it('an unreadable file is kept aside untouched, and later saves start a new file', async () => {
    const app = setup(new FakeFiles({ [CONVERSATIONS_FILE]: 'garbage' }))
    await app.store.start()
    expect(app.files.files.get(`${CONVERSATIONS_FILE}.corrupt-${NOW}`)).toBe('garbage')
    app.view().setMessages([user('m', 'hello')])
    await app.store.flush()
    expect(app.files.files.get(`${CONVERSATIONS_FILE}.corrupt-${NOW}`)).toBe('garbage')
    expect((app.files.json(CONVERSATIONS_FILE) as Conversation[]).map((c) => c.title)).toEqual(['hello'])
  })

  it.each([
    ['it cannot be moved', { failReads: true, failRename: true }],
    ['its existence is unknown', { failExists: true }],
  ])('a file that is unreadable and %s is never overwritten', async (_name, switches) => {
    const app = setup(Object.assign(new FakeFiles({ [CONVERSATIONS_FILE]: STORED }), switches))
    await app.store.start()
    app.view().setMessages([user('m', 'hello')])
    app.store.remove(app.view().activeId!)
    await app.store.flush()
    expect(app.files.writes).toEqual([])
    expect(app.files.files.get(CONVERSATIONS_FILE)).toBe(STORED)
  })

  it('imports the old list once: it goes to the file and leaves local storage', async () => {
    const app = setup(new FakeFiles(), new MemoryStorage({ [LEGACY_CONVERSATIONS_KEY]: STORED }))
    await app.store.start()
    expect((app.files.json(CONVERSATIONS_FILE) as Conversation[]).map((c) => c.id)).toEqual(['pin', 'new', 'old'])
    expect(app.storage.getItem(LEGACY_CONVERSATIONS_KEY)).toBeNull()
  })

  it('keeps the old list when the imported file cannot be written', async () => {
    const app = setup(Object.assign(new FakeFiles(), { failWrites: true }), new MemoryStorage({ [LEGACY_CONVERSATIONS_KEY]: STORED }))
    await app.store.start()
    expect(app.storage.getItem(LEGACY_CONVERSATIONS_KEY)).toBe(STORED)
  })

  it('writes nothing before the file is read, then keeps what was made meanwhile', async () => {
    const files = new FakeFiles({ [CONVERSATIONS_FILE]: STORED })
    const app = setup(files)
    app.view().setMessages([user('early', 'typed before the load ended')])
    expect(files.writes).toEqual([])
    await app.store.start()
    await app.store.flush()
    expect((files.json(CONVERSATIONS_FILE) as Conversation[]).map((c) => c.title)).toEqual(['typed before the load ended', 'PIN', 'NEW', 'OLD'])
  })
})

describe('operations', () => {
  let app: ReturnType<typeof setup>
  beforeEach(async () => {
    app = setup(new FakeFiles({ [CONVERSATIONS_FILE]: STORED }))
    await app.store.start()
  })
  const stored = () => app.files.json(CONVERSATIONS_FILE) as Conversation[]

  it('a new chat is empty, open and unlisted until its first message', async () => {
    const first = app.view().activeId
    app.store.startNew('m/x')
    expect(app.view().activeId).toBe(first)
    expect(app.view().conversations).toHaveLength(3)
    app.clock.now = NOW + 5
    app.view().setMessages([user('u', 'Hey, can you help me plan a trip to Lisbon in May with my family')], 'model/a')
    await app.store.flush()
    expect(app.view().conversations[0]).toMatchObject({ id: first, title: 'can you help me plan a trip to Lisbon in…', modelId: 'model/a', updatedAt: NOW + 5 })
    expect(stored().map((c) => c.id)).toEqual([first, 'pin', 'new', 'old'])
  })

  it('an attachment-only first message keeps "New chat"; the first text sets the title later', () => {
    const set = app.view().setMessages
    set([user('u', '', [att('d')])])
    expect(app.view().active?.title).toBe('New chat')
    set((m) => [...m, reply('r', 'ok'), user('u2', 'second')])
    expect(app.view().active?.title).toBe('New chat')
    app.store.suggestTitle(app.view().activeId!, 'From the engine')
    expect(app.view().active?.title).toBe('From the engine')
  })

  it.each([
    ['spaces only change nothing', '   \n ', 'OLD', undefined],
    ['runs of white space collapse', '  Trip\t\tto   Rome ', 'Trip to Rome', true],
    ['100 characters keep the first 80', 'r'.repeat(100), 'r'.repeat(80), true],
    ['never half a surrogate pair', 'r'.repeat(79) + '😀', 'r'.repeat(79), true],
  ])('rename: %s', (_name, text, title, renamed) => {
    app.store.rename('old', text)
    const old = app.view().conversations.find((c) => c.id === 'old')!
    expect(old.title).toBe(title)
    expect(old.renamed).toBe(renamed)
    expect(old.updatedAt).toBe(100)
  })

  it('suggestTitle does nothing after a rename', () => {
    app.store.rename('old', 'Mine')
    app.store.suggestTitle('old', 'Engine title')
    expect(app.view().conversations.find((c) => c.id === 'old')?.title).toBe('Mine')
  })

  it('pinning re-sorts the whole list', () => {
    app.store.togglePin('old')
    expect(app.view().conversations.map((c) => [c.id, c.pinned])).toEqual([['old', true], ['pin', true], ['new', undefined]])
    app.store.togglePin('pin')
    expect(app.view().conversations.map((c) => c.id)).toEqual(['old', 'new', 'pin'])
  })

  it('remove deletes the files, leaves the stored list at once and opens the first left', async () => {
    app.store.select('new')
    const release = app.store.holdSaves()
    app.store.remove('new')
    await app.store.flush()
    expect(app.documents.removed).toEqual(['doc-1', 'doc-2'])
    expect(JSON.stringify(stored())).not.toContain('"new"')
    expect(app.files.files.get(CONVERSATIONS_FILE)).not.toContain('doc-1')
    // The empty chat made at start is first in the list.
    expect(app.view().active?.messages).toEqual([])
    release()
  })

  it('removing every conversation opens a fresh empty chat', () => {
    for (const c of [...app.view().conversations]) app.store.remove(c.id)
    app.store.remove(app.view().activeId!)
    expect(app.view().conversations).toEqual([])
    expect(app.view().active).toMatchObject({ title: 'New chat', messages: [] })
  })

  it('removeMessage deletes its files; a conversation left empty is no longer listed', async () => {
    app.store.select('new')
    app.clock.now = NOW + 9
    app.store.removeMessage('n1')
    expect(app.documents.removed).toEqual(['doc-1', 'doc-2'])
    expect(app.view().active).toMatchObject({ id: 'new', updatedAt: NOW + 9, messages: [reply('n2', 'a')] })
    app.store.removeMessage('n2')
    expect(app.view().activeId).toBe('new')
    await app.store.flush()
    expect(stored().map((c) => c.id)).toEqual(['pin', 'old'])
  })

  it.each([
    ['B is opened', (b: string) => app.store.select(b)],
    ['B is renamed', (b: string) => app.store.rename(b, 'Renamed B')],
    ['B is deleted', (b: string) => app.store.remove(b)],
    ['a new chat is started', () => app.store.startNew()],
  ])('a reply streaming into A while %s lands only in A', async (_name, act) => {
    app.store.select('old')
    const setA = app.view().setMessages
    setA((m) => [...m, reply('r', '')])
    for (const piece of ['Hel', 'lo', '!']) {
      act('pin')
      setA((m) => m.map((x) => (x.id === 'r' ? { ...x, content: x.content + piece } : x)))
    }
    await app.store.flush()
    const byId = new Map(stored().map((c) => [c.id, c]))
    expect(byId.get('old')?.messages.at(-1)).toEqual(reply('r', 'Hello!'))
    for (const [id, c] of byId) if (id !== 'old') expect(c.messages.some((m) => m.id === 'r'), id).toBe(false)
  })

  it('a reply whose conversation was deleted changes nothing more', () => {
    app.store.select('old')
    const setA = app.view().setMessages
    app.store.remove('old')
    const before = app.view().conversations
    setA([user('x', 'late')])
    expect(app.view().conversations).toBe(before)
  })
})

describe('saving while a reply streams', () => {
  beforeEach(() => {
    vi.useFakeTimers()
  })
  afterEach(() => {
    vi.useRealTimers()
  })

  it('coalesces piece updates, flushes at the end and when the page hides', async () => {
    const app = setup(new FakeFiles({ [CONVERSATIONS_FILE]: STORED }))
    await app.store.start()
    const unwatch = app.store.watchPage(window)
    const set = app.view().setMessages
    const release = app.store.holdSaves()
    set([user('u', 'hi'), reply('r', '')])
    const piece = (p: string) => set((m) => m.map((x) => (x.id === 'r' ? { ...x, content: x.content + p } : x)))
    for (let i = 0; i < 50; i++) piece('a')
    await vi.advanceTimersByTimeAsync(0)
    expect(app.files.writes).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1000)
    expect(app.files.writes).toHaveLength(1)
    expect(app.files.writes[0].contents).toContain('"' + 'a'.repeat(50) + '"')

    piece('b')
    window.dispatchEvent(new Event('pagehide'))
    await vi.advanceTimersByTimeAsync(0)
    expect(app.files.writes).toHaveLength(2)
    expect(app.files.writes[1].contents).toContain('a'.repeat(50) + 'b"')

    piece('c')
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true })
    document.dispatchEvent(new Event('visibilitychange'))
    await vi.advanceTimersByTimeAsync(0)
    expect(app.files.writes).toHaveLength(3)
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true })

    piece('d')
    release()
    await vi.advanceTimersByTimeAsync(0)
    expect(app.files.writes).toHaveLength(4)
    expect(app.files.writes[3].contents).toContain('bcd"')
    unwatch()
  })

  it('one write at a time; a change during a write is written after it', async () => {
    const app = setup(new FakeFiles({ [CONVERSATIONS_FILE]: STORED }))
    await app.store.start()
    app.files.holdWrites()
    app.store.rename('old', 'First')
    app.store.rename('old', 'Second')
    app.store.rename('old', 'Third')
    await vi.advanceTimersByTimeAsync(0)
    app.files.releaseWrites()
    await vi.advanceTimersByTimeAsync(0)
    app.files.releaseWrites()
    await app.store.flush()
    expect(app.files.writes.length).toBeLessThanOrEqual(2)
    expect(app.files.writes.at(-1)?.contents).toContain('"Third"')
  })

  it('a failed write is kept in memory and written with the next change', async () => {
    const app = setup(new FakeFiles({ [CONVERSATIONS_FILE]: STORED }))
    await app.store.start()
    app.files.failWrites = true
    app.store.rename('old', 'Lost for now')
    await app.store.flush()
    expect(app.view().conversations.find((c) => c.id === 'old')?.title).toBe('Lost for now')
    app.files.failWrites = false
    app.store.togglePin('new')
    await app.store.flush()
    expect(app.files.files.get(CONVERSATIONS_FILE)).toContain('Lost for now')
  })
})
