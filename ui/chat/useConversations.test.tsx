import { act, render, screen } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { setBridge } from '../shell/bridge'
import { setStorage } from '../shell/storage'
import { FakeBridge } from '../test/fakeBridge'
import { MemoryStorage } from '../test/memoryStorage'
import { FakeDocuments } from './fakeFiles'
import { CONVERSATIONS_FILE, ConversationStore, shellConversationFiles } from './store'
import { useConversations } from './useConversations'

/** The shell's file access for the conversations folder, over a map. */
function fsBridge(files: Map<string, string>): FakeBridge {
  const bridge = new FakeBridge()
  const path = (args: Record<string, unknown>) => {
    const p = String(args.path)
    if (!p.startsWith('conversations/') && p !== 'conversations') throw `fs refused: ${p}`
    return p
  }
  bridge
    .on('plugin:fs|mkdir', (a) => (path(a), null))
    .on('plugin:fs|exists', (a) => files.has(path(a)))
    .on('plugin:fs|read-text-file', (a) => {
      const text = files.get(path(a))
      if (text === undefined) throw `open ${a.path}: No such file or directory`
      return text
    })
    .on('plugin:fs|write-text-file', (a) => {
      files.set(path(a), String(a.contents))
      return null
    })
    .on('plugin:fs|rename', (a) => {
      const text = files.get(path({ path: a.from }))!
      files.delete(String(a.from))
      files.set(path({ path: a.to }), text)
      return { ok: true }
    })
  return bridge
}

function Sidebar({ store }: { store: ConversationStore }) {
  const chats = useConversations({ store })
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
  it('loads the file through the shell, lists it, saves changes and flushes when the page hides', async () => {
    const files = new Map([[CONVERSATIONS_FILE, JSON.stringify([{ id: 'a', title: 'Stored chat', messages: [{ id: 'm', role: 'user', content: 'q' }], createdAt: 1, updatedAt: 1 }])]])
    const bridge = fsBridge(files)
    setBridge(bridge)
    setStorage(new MemoryStorage())
    const store = new ConversationStore({ files: shellConversationFiles, documents: new FakeDocuments(), now: () => 5, coalesceMs: 60_000, log: () => {} })
    const view = render(<Sidebar store={store} />)
    expect(screen.getByTestId('open').textContent).toBe('New chat')
    expect(await screen.findByText('Stored chat')).toBeTruthy()

    const release = store.holdSaves()
    await act(async () => store.snapshot().setMessages([{ id: 'x', role: 'user', content: 'Fresh question' }]))
    expect(screen.getAllByText('Fresh question')).toHaveLength(2)
    expect(files.get(CONVERSATIONS_FILE)).not.toContain('Fresh question')
    await act(async () => {
      window.dispatchEvent(new Event('pagehide'))
    })
    await act(() => store.flush())
    expect(JSON.parse(files.get(CONVERSATIONS_FILE)!).map((c: { title: string }) => c.title)).toEqual(['Fresh question', 'Stored chat'])
    release()

    view.unmount()
    bridge.calls.length = 0
    store.snapshot().setMessages([{ id: 'y', role: 'user', content: 'after unmount' }])
    const held = store.holdSaves()
    store.snapshot().setMessages([{ id: 'z', role: 'user', content: 'held' }])
    window.dispatchEvent(new Event('pagehide'))
    await new Promise((r) => setTimeout(r, 0))
    // The page listener went with the component: only the first change was written.
    expect(bridge.callsOf('plugin:fs|write-text-file')).toHaveLength(1)
    held()
  })

  it('sets an unreadable file aside through the shell', async () => {
    const files = new Map([[CONVERSATIONS_FILE, 'not json']])
    setBridge(fsBridge(files))
    setStorage(new MemoryStorage())
    const documents = new FakeDocuments()
    const store = new ConversationStore({ files: shellConversationFiles, documents, now: () => 77, coalesceMs: 10, log: () => {} })
    expect(await store.start()).toBe('set-aside')
    expect([...files.keys()]).toEqual([`${CONVERSATIONS_FILE}.corrupt-77`])
    expect(documents.pruned).toEqual([])
  })
})
