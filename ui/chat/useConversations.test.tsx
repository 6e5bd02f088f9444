import { act, render, screen } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { setBridge } from '../shell/bridge'
import { FakeBridge } from '../test/fakeBridge'
import { MemoryStorage } from '../test/memoryStorage'
import { FakeDocuments } from './fakeFiles'
import { INDEX_FILE, SINGLE_FILE } from './historyFiles'
import { ConversationStore, shellConversationFiles } from './store'
import { useConversations } from './useConversations'

/** The shell's file access for the conversations folder, over a map, in the native side's words. */
function fsBridge(files: Map<string, string>): FakeBridge {
  const bridge = new FakeBridge()
  const path = (args: Record<string, unknown>) => {
    const p = String(args.path)
    if (!p.startsWith('conversations/') && p !== 'conversations') throw `fs refused: ${p}`
    return p
  }
  bridge
    .on('plugin:fs|mkdir', (a) => (path(a), null))
    .on('plugin:fs|read-file', (a) => {
      const text = files.get(path(a))
      if (text === undefined) throw `open ${a.path}: No such file or directory`
      return new TextEncoder().encode(text).buffer
    })
    .on('plugin:fs|write-file', (a, bytes) => {
      files.set(path(a), new TextDecoder().decode(bytes))
      return null
    })
    .on('plugin:fs|remove', (a) => {
      if (!files.delete(path(a))) throw `remove ${a.path}: No such file or directory`
      return null
    })
    .on('plugin:fs|read-dir', (a) => {
      const prefix = path(a) + '/'
      return [...files.keys()].filter((k) => k.startsWith(prefix)).map((k) => ({ name: k.slice(prefix.length), isFile: true, isDirectory: false }))
    })
    .on('plugin:fs|rename', (a) => {
      const text = files.get(path({ path: a.from }))!
      files.delete(String(a.from))
      files.set(path({ path: a.to }), text)
      return null
    })
  return bridge
}

function Sidebar({ store }: { store: ConversationStore }) {
  const chats = useConversations({ store, storage: null })
  return (
    <ul>
      {chats.conversations.map((c) => (
        <li key={c.id}>{c.title}</li>
      ))}
      <li data-testid="open">{chats.active?.title}</li>
    </ul>
  )
}

describe('useConversations', () => {
  it('moves the single file over through the shell, lists it, saves changes and flushes when the page hides', async () => {
    const files = new Map([[SINGLE_FILE, JSON.stringify([{ id: 'a', title: 'Stored chat', messages: [{ id: 'm', role: 'user', content: 'q' }], createdAt: 1, updatedAt: 1 }])]])
    const bridge = fsBridge(files)
    setBridge(bridge)
    const store = new ConversationStore({
      files: shellConversationFiles,
      documents: new FakeDocuments(),
      now: () => 5,
      coalesceMs: 60_000,
      log: () => {},
      storage: new MemoryStorage(),
    })
    const view = render(<Sidebar store={store} />)
    expect(screen.getByTestId('open').textContent).toBe('New chat')
    expect(await screen.findByText('Stored chat')).toBeTruthy()
    await act(() => store.start())
    expect([...files.keys()].sort()).toEqual(['conversations/c-a.json', INDEX_FILE])

    const release = store.holdSaves()
    await act(async () => store.snapshot().setMessages([{ id: 'x', role: 'user', content: 'Fresh question' }]))
    expect(screen.getAllByText('Fresh question')).toHaveLength(2)
    expect(files.size).toBe(2)
    await act(async () => {
      window.dispatchEvent(new Event('pagehide'))
    })
    await act(() => store.flush())
    const index = JSON.parse(files.get(INDEX_FILE)!) as { conversations: Array<{ file: string }> }
    expect(index.conversations.map((e) => JSON.parse(files.get(`conversations/${e.file}`)!).title)).toEqual(['Fresh question', 'Stored chat'])
    release()

    view.unmount()
    bridge.calls.length = 0
    store.snapshot().setMessages([{ id: 'y', role: 'user', content: 'after unmount' }])
    const held = store.holdSaves()
    store.snapshot().setMessages([{ id: 'z', role: 'user', content: 'held' }])
    window.dispatchEvent(new Event('pagehide'))
    await new Promise((r) => setTimeout(r, 0))
    // The page listener went with the component: only the first change was written.
    expect(bridge.callsOf('plugin:fs|write-file')).toHaveLength(1)
    held()
  })

  it('sets a damaged file aside through the shell and says where it is', async () => {
    const files = new Map([[SINGLE_FILE, 'not json']])
    setBridge(fsBridge(files))
    const documents = new FakeDocuments()
    const store = new ConversationStore({ files: shellConversationFiles, documents, now: () => 77, coalesceMs: 10, log: () => {}, storage: new MemoryStorage() })
    await store.start()
    expect([...files.keys()]).toEqual([`${SINGLE_FILE}.corrupt-77`])
    expect(store.snapshot().notice).toBe(`A damaged chat file could not be opened; it was kept as ${SINGLE_FILE}.corrupt-77.`)
    expect(documents.pruned).toEqual([])
  })
})
