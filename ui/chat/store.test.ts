import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import { FakeDocuments, FakeFiles } from './fakeFiles'
import { INDEX_FILE, SINGLE_FILE, indexText } from './historyFiles'
import {
  COALESCE_BYTES,
  ConversationStore,
  MAX_COALESCE_MS,
  coalesceDelay,
  EARLIER_NAME_CONVERSATIONS_KEY,
  IMPORTED_KEY,
  LEGACY_CONVERSATIONS_KEY,
  type LoadOutcome,
} from './store'
import type { Attachment, ChatMessage, Conversation } from './types'

const NOW = 1_760_000_000_000

function setup(files = new FakeFiles(), storage = new MemoryStorage()) {
  const clock = { now: NOW }
  const documents = new FakeDocuments()
  const store = new ConversationStore({ files, documents, now: () => clock.now, coalesceMs: 1000, log: () => {}, storage })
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

const LIST = [
  conv('old', 100),
  conv('pin', 50, { pinned: true }),
  conv('new', 300, { messages: [user('n1', 'q', [att('doc-1'), att('doc-2')]), reply('n2', 'a')] }),
]
const SINGLE = JSON.stringify([...LIST, { id: 'broken' }])

const fileOf = (id: string) => `conversations/c-${id}.json`

/** The history as the new layout keeps it: one file per conversation and the index. */
function layout(list: Conversation[] = LIST): Record<string, string> {
  const tree: Record<string, string> = {}
  for (const c of list) tree[fileOf(c.id)] = JSON.stringify(c)
  tree[INDEX_FILE] = indexText(list.map((c) => ({ id: c.id, file: `c-${c.id}.json` })))
  return tree
}

/** What a fresh start would read: the conversations the index names, by id. */
function onDisk(files: FakeFiles): Map<string, Conversation> {
  const index = files.json(INDEX_FILE) as { conversations: Array<{ file: string }> }
  const out = new Map<string, Conversation>()
  for (const { file } of index.conversations) {
    const c = files.json(`conversations/${file}`) as Conversation
    out.set(c.id, c)
  }
  return out
}

describe('loading', () => {
  it.each<[string, Record<string, string>, Record<string, string>, (f: FakeFiles) => void, LoadOutcome, string[], boolean]>([
    ['the index and its files, sorted pinned first', layout(), {}, () => {}, 'loaded', ['pin', 'new', 'old'], true],
    ['the files win over the old local-storage list', layout(), { [LEGACY_CONVERSATIONS_KEY]: JSON.stringify([conv('legacy', 1)]) }, () => {}, 'loaded', ['pin', 'new', 'old'], true],
    ['the earlier single file is moved over', { [SINGLE_FILE]: SINGLE }, {}, () => {}, 'moved', ['pin', 'new', 'old'], true],
    ['no files: the old local-storage list is imported', {}, { [LEGACY_CONVERSATIONS_KEY]: SINGLE }, () => {}, 'imported', ['pin', 'new', 'old'], true],
    ['nothing stored', {}, {}, () => {}, 'absent', [], true],
    ['an unreadable old list: kept, no prune', {}, { [LEGACY_CONVERSATIONS_KEY]: '[{oops' }, () => {}, 'legacy-unreadable', [], false],
    ['an index lost: rebuilt from the files', { [fileOf('old')]: JSON.stringify(LIST[0]) }, {}, () => {}, 'rebuilt', ['old'], true],
    ['an unreadable index: nothing loaded', layout(), {}, (f) => f.unreadable.add(INDEX_FILE), 'unreadable', [], false],
    ['an unreadable single file: nothing loaded', { [SINGLE_FILE]: SINGLE }, {}, (f) => f.unreadable.add(SINGLE_FILE), 'unreadable', [], false],
    ['one unreadable chat: the others load, no prune', layout(), {}, (f) => f.unreadable.add(fileOf('pin')), 'loaded', ['new', 'old'], false],
  ])('%s', async (_name, tree, keys, tweak, outcome, ids, prunes) => {
    const files = new FakeFiles(tree)
    tweak(files)
    const app = setup(files, new MemoryStorage(keys))
    expect(await app.store.start()).toBe(outcome)
    expect(app.view().conversations.map((c) => c.id)).toEqual(ids)
    expect(app.documents.pruned.map((s) => [...s].sort())).toEqual(prunes ? [ids.includes('new') ? ['doc-1', 'doc-2'] : []] : [])
    // A fresh empty chat is open either way, and it is neither listed nor stored.
    expect(app.view().active).toMatchObject({ title: 'New chat', messages: [] })
  })

  it('moves the single file over once and removes it only when the new layout holds everything', async () => {
    const failing = new FakeFiles({ [SINGLE_FILE]: SINGLE })
    failing.writeError = 'No space left on device'
    await setup(failing).store.start()
    expect(failing.files.get(SINGLE_FILE)).toBe(SINGLE)
    expect(failing.files.has(INDEX_FILE)).toBe(false)

    const files = new FakeFiles({ [SINGLE_FILE]: SINGLE })
    await setup(files).store.start()
    expect(files.files.has(SINGLE_FILE)).toBe(false)
    expect([...onDisk(files).keys()].sort()).toEqual(['new', 'old', 'pin'])
    expect(onDisk(files).get('new')).toEqual(LIST[2])
  })

  it.each([
    ['index', INDEX_FILE],
    ['single file', SINGLE_FILE],
  ])('an unreadable %s is never moved nor written over, and the user is told', async (_name, path) => {
    const tree = path === INDEX_FILE ? layout() : { [SINGLE_FILE]: SINGLE }
    const files = new FakeFiles(tree)
    files.unreadable.add(path)
    const app = setup(files)
    await app.store.start()
    expect(app.view().notice).toMatch(/^Your chat history could not be read \(read conversations\/.*: Input\/output error\)/)
    app.view().setMessages([user('m', 'hello')])
    app.store.remove('old')
    await app.store.flush()
    expect(files.writes).toEqual([])
    expect(Object.fromEntries(files.files)).toEqual(tree)
  })

  it('an unreadable chat stays named in the index and its file is not touched', async () => {
    const files = new FakeFiles(layout())
    files.unreadable.add(fileOf('pin'))
    const app = setup(files)
    await app.store.start()
    expect(app.view().notice).toBe('One saved chat could not be read. Its file is left as it is on disk.')
    app.view().setMessages([user('m', 'hello')])
    await app.store.flush()
    files.unreadable.clear()
    expect([...onDisk(files).keys()].sort()).toEqual(['1760000000000-0', 'new', 'old', 'pin'])
    expect(files.files.get(fileOf('pin'))).toBe(JSON.stringify(LIST[1]))
  })

  it.each([
    ['the single file', { [SINGLE_FILE]: '[{"id":"a","mess' }, `${SINGLE_FILE}.corrupt-${NOW}`, []],
    ['the index', { ...layout(), [INDEX_FILE]: '{"conv' }, `${INDEX_FILE}.corrupt-${NOW}`, ['pin', 'new', 'old']],
    ['a chat', { ...layout(), [fileOf('old')]: 'not json' }, `${fileOf('old')}.corrupt-${NOW}`, ['pin', 'new']],
  ])('a damaged %s is kept aside under a name the notice gives', async (_name, tree, kept, ids) => {
    const files = new FakeFiles(tree as Record<string, string>)
    const original = files.files.get(kept.replace(/\.corrupt-\d+$/, ''))
    const app = setup(files)
    await app.store.start()
    expect(files.files.get(kept)).toBe(original)
    expect(app.view().notice).toBe(`A damaged chat file could not be opened; it was kept as ${kept}.`)
    expect(app.view().conversations.map((c) => c.id)).toEqual(ids)
    expect(app.documents.pruned).toEqual([])
    app.view().setMessages([user('m', 'hello')])
    await app.store.flush()
    expect(files.files.get(kept)).toBe(original)
    expect([...onDisk(files).keys()].sort()).toEqual(['1760000000000-0', ...ids].sort())
  })

  // The atomic write's temporary name is ".<leaf>.<pid>.writing".
  const UNFINISHED = { 'conversations/.c-old.json.4242.writing': '{"id":"ol', 'conversations/.index.json.4242.writing': '{"conv' }
  it.each<[string, Record<string, string>, string[]]>([
    ['after a good index: files of deleted chats and unfinished writes', { ...layout(), [fileOf('deleted')]: JSON.stringify(conv('deleted', 1)) }, ['new', 'old', 'pin']],
    ['a move cut short by a kill, done again', { [SINGLE_FILE]: SINGLE, [fileOf('old')]: JSON.stringify(LIST[0]) }, ['new', 'old', 'pin']],
    ['an index lost: rebuilt from the files', { [fileOf('old')]: JSON.stringify(LIST[0]) }, ['old']],
  ])('clears leftovers %s', async (_name, tree, ids) => {
    const files = new FakeFiles({ ...tree, ...UNFINISHED })
    const app = setup(files)
    await app.store.start()
    await app.store.flush()
    expect(files.paths()).toEqual([INDEX_FILE, ...ids.map(fileOf)].sort())
  })

  it('imports the local-storage list once; a deleted chat does not come back from its copies', async () => {
    const storage = new MemoryStorage({ [LEGACY_CONVERSATIONS_KEY]: SINGLE, [EARLIER_NAME_CONVERSATIONS_KEY]: SINGLE })
    const files = new FakeFiles()
    const first = setup(files, storage)
    await first.store.start()
    expect(storage.getItem(IMPORTED_KEY)).toBe('1')
    expect(storage.getItem(LEGACY_CONVERSATIONS_KEY)).toBeNull()
    expect(storage.getItem(EARLIER_NAME_CONVERSATIONS_KEY)).toBeNull()
    first.store.remove('old')
    await first.store.flush()

    // The folder is lost, and a stale copy is back in local storage (the
    // key migration puts one back at every load): nothing is imported.
    files.files.clear()
    storage.setItem(LEGACY_CONVERSATIONS_KEY, SINGLE)
    const second = setup(files, storage)
    expect(await second.store.start()).toBe('absent')
    expect(second.view().conversations).toEqual([])
    expect(storage.getItem(LEGACY_CONVERSATIONS_KEY)).toBeNull()
  })

  it('keeps the local-storage list when the import cannot be written', async () => {
    const files = new FakeFiles()
    files.writeError = 'No space left on device'
    const app = setup(files, new MemoryStorage({ [LEGACY_CONVERSATIONS_KEY]: SINGLE }))
    await app.store.start()
    expect(app.storage.getItem(LEGACY_CONVERSATIONS_KEY)).toBe(SINGLE)
    expect(app.storage.getItem(IMPORTED_KEY)).toBeNull()
  })

  it('writes nothing before the history is read, then keeps what was made meanwhile', async () => {
    const files = new FakeFiles(layout())
    const app = setup(files)
    app.view().setMessages([user('early', 'typed before the load ended')])
    expect(files.writes).toEqual([])
    await app.store.start()
    await app.store.flush()
    expect(app.view().conversations.map((c) => c.title)).toEqual(['typed before the load ended', 'PIN', 'NEW', 'OLD'])
    expect(onDisk(files).size).toBe(4)
  })
})

describe('operations', () => {
  let app: ReturnType<typeof setup>
  beforeEach(async () => {
    app = setup(new FakeFiles(layout()))
    await app.store.start()
    app.files.writes.length = 0
  })

  it('a new chat is empty, open and unlisted until its first message', async () => {
    const first = app.view().activeId!
    app.store.startNew('m/x')
    expect(app.view().activeId).toBe(first)
    expect(app.view().conversations).toHaveLength(3)
    expect(app.files.paths()).toHaveLength(4)
    app.clock.now = NOW + 5
    app.view().setMessages([user('u', 'Hey, can you help me plan a trip to Lisbon in May with my family')], 'model/a')
    await app.store.flush()
    expect(app.view().conversations[0]).toMatchObject({ id: first, title: 'can you help me plan a trip to Lisbon in…', modelId: 'model/a', updatedAt: NOW + 5 })
    expect(onDisk(app.files).get(first)).toEqual(app.view().conversations[0])
  })

  it('a change writes only the changed chat; the index only when the set of chats changes', async () => {
    app.store.rename('old', 'Mine')
    app.store.togglePin('new')
    await app.store.flush()
    expect(app.files.writes.map((w) => w.path).sort()).toEqual([fileOf('new'), fileOf('old')])
    expect(onDisk(app.files).get('old')?.title).toBe('Mine')
    app.files.writes.length = 0
    app.store.remove('pin')
    await app.store.flush()
    expect(app.files.writes.map((w) => w.path)).toEqual([INDEX_FILE])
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

  it('remove deletes the attachments and the chat file at once, also while a reply streams elsewhere', async () => {
    app.store.select('new')
    const release = app.store.holdSaves()
    app.store.remove('new')
    await app.store.flush()
    expect(app.documents.removed).toEqual(['doc-1', 'doc-2'])
    expect(app.files.files.has(fileOf('new'))).toBe(false)
    expect(app.files.files.get(INDEX_FILE)).not.toContain('"new"')
    expect([...onDisk(app.files).keys()].sort()).toEqual(['old', 'pin'])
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

  it('removeMessage deletes its files; a conversation left empty is no longer stored, and stored again when it gets one', async () => {
    app.store.select('new')
    app.clock.now = NOW + 9
    app.store.removeMessage('n1')
    expect(app.documents.removed).toEqual(['doc-1', 'doc-2'])
    expect(app.view().active).toMatchObject({ id: 'new', updatedAt: NOW + 9, messages: [reply('n2', 'a')] })
    app.store.removeMessage('n2')
    expect(app.view().activeId).toBe('new')
    await app.store.flush()
    expect([...onDisk(app.files).keys()].sort()).toEqual(['old', 'pin'])
    expect(app.files.files.has(fileOf('new'))).toBe(false)
    app.view().setMessages([user('again', 'back')])
    await app.store.flush()
    expect(onDisk(app.files).get('new')?.messages).toEqual([user('again', 'back')])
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
    const stored = onDisk(app.files)
    expect(stored.get('old')?.messages.at(-1)).toEqual(reply('r', 'Hello!'))
    for (const [id, c] of stored) if (id !== 'old') expect(c.messages.some((m) => m.id === 'r'), id).toBe(false)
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

describe('the rows of the history', () => {
  const DAY = 86_400_000
  // One piece more in the open chat's last message.
  const piece = (store: ConversationStore) =>
    store.snapshot().setMessages((list) => list.map((m, i) => (i === list.length - 1 ? { ...m, content: `${m.content}.` } : m)))

  async function streaming() {
    const app = setup(new FakeFiles(layout()))
    await app.store.start()
    app.store.select('new')
    app.clock.now = NOW
    return app
  }

  it('stay the same list while the open chat streams within a day, and follow its first piece of a later day', async () => {
    const app = await streaming()
    const before = app.view().rows
    piece(app.store)
    // Its last change was long ago: the row moves to today's group.
    const today = app.view().rows
    expect(today).not.toBe(before)
    expect(today.find((c) => c.id === 'new')?.updatedAt).toBe(NOW)
    for (let i = 1; i <= 3; i++) {
      app.clock.now = NOW + i * 1000
      piece(app.store)
      expect(app.view().rows).toBe(today)
    }
    // The messages themselves are current in the full list.
    expect(app.view().conversations.find((c) => c.id === 'new')?.messages.at(-1)?.content).toBe('a....')
    app.clock.now = NOW + DAY
    piece(app.store)
    expect(app.view().rows).not.toBe(today)
  })

  it('give a new full list after each piece, the other conversations kept as they were, also after the list is reordered', async () => {
    const app = await streaming()
    const before = app.view().conversations
    piece(app.store)
    const after = app.view().conversations
    expect(after).not.toBe(before)
    expect(before.find((c) => c.id === 'new')?.messages.at(-1)?.content).toBe('a')
    for (const c of after) if (c.id !== 'new') expect(c).toBe(before.find((b) => b.id === c.id))
    // The pin moves the streaming chat: its next piece still lands in it and nowhere else.
    app.store.togglePin('new')
    app.store.select('old')
    app.store.select('new')
    piece(app.store)
    const list = app.view().conversations
    expect(list.map((c) => c.id)).toEqual(['new', 'pin', 'old'])
    expect(list.map((c) => c.messages.at(-1)?.content)).toEqual(['a..', ...before.filter((c) => c.id !== 'new').map((c) => c.messages.at(-1)?.content)])
    expect(app.view().active?.messages.at(-1)?.content).toBe('a..')
  })

  it.each<[string, (app: Awaited<ReturnType<typeof streaming>>) => void, string[]]>([
    ['a rename', ({ store }) => store.rename('old', 'Mine'), ['PIN', 'NEW', 'Mine']],
    ['a title suggested for the streaming chat', ({ store }) => store.suggestTitle('new', 'Trip'), ['PIN', 'Trip', 'OLD']],
    ['a pin', ({ store }) => store.togglePin('old'), ['OLD', 'PIN', 'NEW']],
    ['a delete', ({ store }) => store.remove('pin'), ['NEW', 'OLD']],
    ['a new chat getting its first message', ({ store }) => {
      store.startNew()
      store.snapshot().setMessages([user('f', 'first words')])
    }, ['first words', 'PIN', 'NEW', 'OLD']],
    ['the streaming chat emptied', ({ store }) => {
      for (const m of store.snapshot().messages) store.removeMessage(m.id)
    }, ['PIN', 'OLD']],
    ['a piece after midnight', ({ clock, store }) => {
      clock.now = NOW + DAY
      piece(store)
    }, ['PIN', 'NEW', 'OLD']],
  ])('follow %s', async (_name, step, titles) => {
    const app = await streaming()
    piece(app.store)
    const before = app.view().rows
    step(app)
    expect(app.view().rows).not.toBe(before)
    expect(app.view().rows.map((c) => c.title)).toEqual(titles)
  })
})

describe('saving', () => {
  beforeEach(() => {
    vi.useFakeTimers()
  })
  afterEach(() => {
    vi.useRealTimers()
  })

  it('coalesces piece updates, flushes at the end and when the page hides', async () => {
    const app = setup(new FakeFiles(layout()))
    await app.store.start()
    const unwatch = app.store.watchPage(window)
    const set = app.view().setMessages
    const id = app.view().activeId!
    const release = app.store.holdSaves()
    set([user('u', 'hi'), reply('r', '')])
    const piece = (p: string) => set((m) => m.map((x) => (x.id === 'r' ? { ...x, content: x.content + p } : x)))
    for (let i = 0; i < 50; i++) piece('a')
    await vi.advanceTimersByTimeAsync(0)
    expect(app.files.writes).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1000)
    // The new chat's file, then the index that names it.
    expect(app.files.writes.map((w) => w.path)).toEqual([fileOf(id), INDEX_FILE])
    expect(app.files.writes[0].contents).toContain('"' + 'a'.repeat(50) + '"')

    const chatWrites = () => app.files.writes.filter((w) => w.path === fileOf(id))
    piece('b')
    window.dispatchEvent(new Event('pagehide'))
    await vi.advanceTimersByTimeAsync(0)
    expect(chatWrites()).toHaveLength(2)
    expect(chatWrites()[1].contents).toContain('a'.repeat(50) + 'b"')

    piece('c')
    Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true })
    document.dispatchEvent(new Event('visibilitychange'))
    await vi.advanceTimersByTimeAsync(0)
    expect(chatWrites()).toHaveLength(3)
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true })

    piece('d')
    release()
    await vi.advanceTimersByTimeAsync(0)
    expect(chatWrites()).toHaveLength(4)
    expect(chatWrites()[3].contents).toContain('bcd"')
    expect(app.files.writes.filter((w) => w.path === INDEX_FILE)).toHaveLength(1)
    unwatch()
  })

  it('a streaming reply in a large conversation is written less often, never less than every 5 s', async () => {
    const app = setup(new FakeFiles(layout()))
    await app.store.start()
    const set = app.view().setMessages
    const id = app.view().activeId!
    // About 3 MiB of text already in the chat: written once at once.
    const earlier = Array.from({ length: 30 }, (_, i) => user(`e${i}`, 'x'.repeat(100 * 1024)))
    set([...earlier, user('u', 'hi')])
    await vi.advanceTimersByTimeAsync(0)
    const chatWrites = () => app.files.writes.filter((w) => w.path === fileOf(id))
    expect(chatWrites()).toHaveLength(1)
    const release = app.store.holdSaves()
    set((m) => [...m, reply('r', '')])
    const piece = () => set((m) => m.map((x) => (x.id === 'r' ? { ...x, content: x.content + 'a' } : x)))
    piece()
    await vi.advanceTimersByTimeAsync(2900)
    expect(chatWrites()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(200)
    expect(chatWrites()).toHaveLength(2)
    piece()
    release()
    await vi.advanceTimersByTimeAsync(0)
    expect(chatWrites()).toHaveLength(3)
    expect(chatWrites()[2].contents).toContain('"aa"')
  })

  it.each([
    [0, 1000],
    [512 * 1024, 1000],
    [COALESCE_BYTES, 1000],
    [3 * COALESCE_BYTES, 3000],
    [100 * COALESCE_BYTES, MAX_COALESCE_MS],
  ])('a conversation of %i characters waits %i ms between streaming writes', (size, ms) => {
    expect(coalesceDelay(1000, size)).toBe(ms)
  })

  it('one write at a time; a change during a write is written after it', async () => {
    const app = setup(new FakeFiles(layout()))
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
    expect(onDisk(app.files).get('old')?.title).toBe('Third')
  })

  it('chats deleted while their files are written leave no file behind', async () => {
    const app = setup(new FakeFiles(layout()))
    await app.store.start()
    app.files.holdWrites()
    app.view().setMessages([user('u', 'fresh')])
    const fresh = app.view().activeId!
    await vi.advanceTimersByTimeAsync(0)
    app.store.remove(fresh)
    app.store.rename('old', 'Renamed, then deleted')
    app.store.remove('old')
    app.files.releaseWrites()
    await app.store.flush()
    expect(app.files.paths()).toEqual([INDEX_FILE, fileOf('new'), fileOf('pin')].sort())
    expect([...onDisk(app.files).keys()].sort()).toEqual(['new', 'pin'])
  })

  it.each([
    ['No space left on device', 'the disk is full'],
    ['File too large', 'the disk is full'],
    ['Read-only file system', 'its folder is read-only'],
    ['Permission denied', 'Kelo may not write to its folder'],
  ])('a failed save (%s) is shown, kept in memory, retried with back-off, and goes through once the cause is gone', async (error, reason) => {
    const app = setup(new FakeFiles(layout()))
    await app.store.start()
    const before = app.files.files.get(fileOf('old'))
    app.files.writeError = error
    app.store.rename('old', 'Kept for now')
    await vi.advanceTimersByTimeAsync(0)
    expect(app.view().notice).toBe(`Your chats could not be saved: ${reason}. They stay open here, and Kelo keeps trying.`)
    expect(app.view().conversations.find((c) => c.id === 'old')?.title).toBe('Kept for now')
    expect(app.files.files.get(fileOf('old'))).toBe(before)

    // Tries again after 1 s, 2 s, 4 s…; a change meanwhile does not hammer the disk.
    const tries = () => app.files.writes.length
    app.files.writes.length = 0
    let attempts = 0
    const count = app.files.writeText.bind(app.files)
    app.files.writeText = async (path, contents) => {
      attempts++
      return count(path, contents)
    }
    app.store.togglePin('new')
    await vi.advanceTimersByTimeAsync(999)
    expect(attempts).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(attempts).toBe(1)
    await vi.advanceTimersByTimeAsync(1999)
    expect(attempts).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(attempts).toBe(2)

    app.files.writeError = null
    await vi.advanceTimersByTimeAsync(4000)
    expect(tries()).toBeGreaterThan(0)
    expect(app.view().notice).toBeNull()
    expect(onDisk(app.files).get('old')?.title).toBe('Kept for now')
    expect(onDisk(app.files).get('new')?.pinned).toBe(true)
  })
})
