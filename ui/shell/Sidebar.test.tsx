import { act, fireEvent, render, screen, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeDocuments, FakeFiles, savedHistory } from '../chat/fakeFiles'
import { ConversationStore } from '../chat/store'
import type { Conversation } from '../chat/types'
import { useConversations } from '../chat/useConversations'
import { memoryReport } from '../test/app'
import { FakeBridge } from '../test/fakeBridge'
import { MemoryStorage } from '../test/memoryStorage'
import { setBridge, type MemoryReport } from './bridge'
import { NetworkStore } from './network'
import { NetworkProvider } from './NetworkProvider'
import { BLOCK_ROWS, NAMING_NOTE_MS, RenameField, Sidebar, type SidebarProps } from './Sidebar'

const GIB = 1073741824
const now = Date.now()
const chat = (id: string, title: string, ago: number, fields: Partial<Conversation> = {}): Conversation => ({
  id,
  title,
  createdAt: now - ago,
  updatedAt: now - ago,
  messages: [{ id: `${id}-u`, role: 'user', content: title }],
  ...fields,
})

let bridge: FakeBridge
let report: Partial<MemoryReport> | null
beforeEach(() => {
  report = null
  bridge = new FakeBridge().on('memory_report', () => (report ? { ...memoryReport(), ...report } : memoryReport({ ok: false })))
  setBridge(bridge)
})
afterEach(() => vi.useRealTimers())

const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => {})
}

const noop = () => {}
function props(fields: Partial<SidebarProps> = {}): SidebarProps {
  return {
    view: 'chat',
    collapsed: false,
    conversations: [],
    activeId: null,
    account: { syncEnabled: false, lastSyncedAt: null },
    generatingId: null,
    loaded: { text: null, voice: null },
    onNewChat: noop,
    onSearch: noop,
    onSelect: noop,
    onDelete: noop,
    onRename: noop,
    onTogglePin: noop,
    onNavigate: noop,
    onOpenPrivacy: noop,
    onCollapse: noop,
    ...fields,
  }
}

function show(fields: Partial<SidebarProps> = {}, network = new NetworkStore(new MemoryStorage())) {
  const view = render(
    <NetworkProvider store={network}>
      <Sidebar {...props(fields)} />
    </NetworkProvider>,
  )
  return { ...view, network, redraw: (more: Partial<SidebarProps>) => view.rerender(<NetworkProvider store={network}><Sidebar {...props({ ...fields, ...more })} /></NetworkProvider>) }
}

/** The sidebar over the real conversation store, as the frame wires it. */
function OverStore({ store }: { store: ConversationStore }) {
  const c = useConversations({ store, storage: null })
  return (
    <Sidebar
      {...props({
        conversations: c.conversations,
        activeId: c.activeId,
        onSelect: c.select,
        onRename: c.rename,
        onTogglePin: c.togglePin,
        onDelete: c.remove,
      })}
    />
  )
}

async function showOverStore(stored: Conversation[], files = new FakeFiles({ 'conversations/conversations.json': JSON.stringify(stored) })) {
  const store = new ConversationStore({ files, documents: new FakeDocuments(), now: Date.now, coalesceMs: 0, log: noop, storage: new MemoryStorage() })
  render(
    <NetworkProvider store={new NetworkStore(new MemoryStorage())}>
      <OverStore store={store} />
    </NetworkProvider>,
  )
  await settle()
  return { store, files }
}

const rows = () => [...document.querySelectorAll('.history > .history-empty, .history-block > *')].map((el) => (el.classList.contains('history-group') ? `# ${el.textContent}` : el.querySelector('.history-title')?.textContent ?? el.tagName))
const row = (title: string) => screen.getByTitle(title).closest('.history-row') as HTMLElement
const openMenu = (title: string) => {
  fireEvent.click(within(row(title)).getByRole('button', { name: 'Chat options' }))
  return screen.getByRole('menu')
}
const choose = (title: string, item: string) => fireEvent.click(within(openMenu(title)).getByRole('menuitem', { name: item }))
const stored = (files: FakeFiles) => savedHistory(files)

describe('the history', () => {
  it('with nothing listed: a cloud over "No conversations yet" and no heading', () => {
    show()
    expect(document.querySelector('.history-empty')?.textContent).toBe('No conversations yet')
    expect(document.querySelector('.history-empty svg')).not.toBeNull()
    expect(document.querySelector('.history-group')).toBeNull()
  })

  it('after a load, pinned chats form one group over today\'s; the open chat is marked in the chat view only', () => {
    const list = [chat('p1', 'P one', 9e9, { pinned: true }), chat('p2', 'P two', 1000, { pinned: true }), chat('a', 'A', 10), chat('b', 'B', 20), chat('c', 'C', 30)]
    const { redraw } = show({ conversations: list, activeId: 'a' })
    expect(rows()).toEqual(['# Pinned', 'P one', 'P two', '# Today', 'A', 'B', 'C'])
    expect(row('P one').querySelector('.history-pin')).not.toBeNull()
    expect(row('A').querySelector('.history-pin')).toBeNull()
    expect(row('A').dataset.active).toBe('true')
    redraw({ view: 'home' })
    expect(row('A').dataset.active).toBe('false')
  })

  it.each([
    ['markup', '<img src=x onerror=alert(1)><b>bold</b>', '<img src=x onerror=alert(1)><b>bold</b>'],
    ['right-to-left text', 'שלום עולם', 'שלום עולם'],
    ['only white space', '  \t  ', 'New chat'],
    ['10,000 characters', 'x'.repeat(10000), 'x'.repeat(10000)],
  ])('a title of %s is text, cut by the stylesheet, with the whole title on hover', (_name, title, shown) => {
    show({ conversations: [chat('a', title, 1)] })
    const item = document.querySelector('.history-item') as HTMLElement
    expect(item.getAttribute('title')).toBe(title)
    const text = item.querySelector('.history-title') as HTMLElement
    expect(text.textContent).toBe(shown)
    expect(text.getAttribute('dir')).toBe('auto')
    expect(text.querySelector('*')).toBeNull()
  })

  it('marks follow their row across groups as they move; a row moved to another group is drawn there', () => {
    const DAY = 86_400_000
    const list = [chat('p', 'P', 9e9, { pinned: true }), chat('a', 'A', 10), chat('o', 'O', 40 * DAY)]
    const { redraw } = show({ conversations: list, activeId: 'p', generatingId: 'o' })
    const marks = () =>
      ['P', 'A', 'O'].map((t) => `${t}:${row(t).dataset.active === 'true' ? 'open' : ''}${row(t).querySelector('.history-busy') ? 'busy' : ''}`)
    expect(marks()).toEqual(['P:open', 'A:', 'O:busy'])
    redraw({ activeId: 'o', generatingId: 'p' })
    expect(marks()).toEqual(['P:busy', 'A:', 'O:open'])
    redraw({ activeId: 'a', generatingId: null })
    expect(marks()).toEqual(['P:', 'A:open', 'O:'])
    const moved = [list[0], { ...list[2], pinned: true }, list[1]]
    redraw({ conversations: moved, activeId: 'o', generatingId: 'a' })
    expect(rows()).toEqual(['# Pinned', 'P', 'O', '# Today', 'A'])
    expect(marks()).toEqual(['P:', 'A:busy', 'O:open'])
  })

  it('a long group is drawn in blocks under one heading; a delete near its top leaves every other row in its block, and the marks find their block', () => {
    const DAY = 86_400_000
    const today = Array.from({ length: 600 }, (_, i) => chat(`t${i}`, `T${i}`, 10 + i))
    const old = chat('o', 'O', 40 * DAY)
    const { redraw } = show({ conversations: [...today, old], activeId: 't540', generatingId: 't5' })
    const titles = (list: Conversation[]) => list.map((c) => c.title)
    expect(rows().slice(0, 601)).toEqual(['# Today', ...titles(today)])
    expect(rows()[601]).toMatch(/^# \S/)
    expect(rows().slice(602)).toEqual(['O'])
    expect(document.querySelectorAll('.history-group')).toHaveLength(2)
    const blocks = [...document.querySelectorAll('.history-block')]
    expect(blocks.length).toBeGreaterThan(600 / BLOCK_ROWS / 2)
    const rowElements = () => new Map([...document.querySelectorAll<HTMLElement>('.history-item')].map((el) => [el.title, el.closest('.history-row')]))
    const before = rowElements()

    const fewer = today.filter((c) => c.id !== 't3')
    redraw({ conversations: [...fewer, old], activeId: 't540', generatingId: 't450' })
    expect(rows().slice(0, 600)).toEqual(['# Today', ...titles(fewer)])
    // Every other row is the very element drawn before: none moved to another block.
    const after = rowElements()
    expect(fewer.filter((c) => after.get(c.title) !== before.get(c.title)).map((c) => c.title)).toEqual([])
    expect(document.querySelectorAll('[data-active="true"]')).toHaveLength(1)
    expect(row('T540').dataset.active).toBe('true')
    expect(document.querySelectorAll('.history-busy')).toHaveLength(1)
    expect(row('T450').querySelector('.history-busy')).not.toBeNull()
  })

  it('busy dots on the row whose reply is generating', () => {
    show({ conversations: [chat('a', 'A', 1), chat('b', 'B', 2)], generatingId: 'b' })
    expect(row('A').querySelector('.history-busy')).toBeNull()
    expect(row('B').querySelector('.history-busy')?.getAttribute('title')).toBe('Still generating a reply')
  })

  it('a click selects, the buttons ask the frame, collapsed draws an empty hidden column', () => {
    const calls: string[] = []
    const { redraw } = show({
      conversations: [chat('a', 'A', 1)],
      onSelect: (id) => calls.push(`select ${id}`),
      onNewChat: () => calls.push('new'),
      onSearch: () => calls.push('search'),
      onNavigate: (v) => calls.push(`go ${v}`),
      onCollapse: () => calls.push('collapse'),
    })
    fireEvent.click(screen.getByTitle('A'))
    fireEvent.click(screen.getByRole('button', { name: /New chat/ }))
    fireEvent.click(screen.getByRole('button', { name: /Search chats/ }))
    fireEvent.click(screen.getByRole('button', { name: /Models/ }))
    fireEvent.click(screen.getByRole('button', { name: 'Hide sidebar' }))
    expect(calls).toEqual(['select a', 'new', 'search', 'go models', 'collapse'])
    expect(screen.getByRole('button', { name: /Search chats/ }).dataset.active).toBe('false')
    redraw({ collapsed: true })
    const aside = document.querySelector('aside.sidebar') as HTMLElement
    expect(aside.getAttribute('aria-hidden')).toBe('true')
    expect(aside.childElementCount).toBe(0)
  })

  it.each([
    [{ syncEnabled: false, lastSyncedAt: null }, 'This device only', 'false'],
    [{ syncEnabled: true, lastSyncedAt: null }, 'Sync on, not yet run', 'true'],
  ])('the sync line %j', (account, text, on) => {
    show({ account })
    expect(document.querySelector('.sync-line')?.textContent).toBe(text)
    expect((document.querySelector('.sync-dot') as HTMLElement).dataset.on).toBe(on)
  })
})

describe('rename', () => {
  it.each([
    ['Enter commits the text as typed', (input: HTMLElement) => fireEvent.keyDown(input, { key: 'Enter' }), 'Renamed'],
    ['leaving the field commits it', (input: HTMLElement) => fireEvent.blur(input), 'Renamed'],
    ['Escape closes without change, and the blur after it commits nothing', (input: HTMLElement) => {
      fireEvent.keyDown(input, { key: 'Escape' })
      fireEvent.blur(input)
    }, 'Old title'],
  ])('%s', async (_name, end, title) => {
    const { files } = await showOverStore([chat('a', 'Old title', 1)])
    fireEvent.doubleClick(screen.getByTitle('Old title'))
    const input = screen.getByRole('textbox', { name: 'Chat title' }) as HTMLInputElement
    expect(input.value).toBe('Old title')
    expect(document.activeElement).toBe(input)
    fireEvent.change(input, { target: { value: '  Renamed  ' } })
    end(input)
    await settle()
    expect(screen.queryByRole('textbox', { name: 'Chat title' })).toBeNull()
    expect(screen.getByTitle(title)).toBeTruthy()
    expect(stored(files)[0].title).toBe(title)
  })

  it.each([
    ['Enter', (input: HTMLElement) => fireEvent.keyDown(input, { key: 'Enter' })],
    ['leaving', (input: HTMLElement) => fireEvent.blur(input)],
  ])('an empty name by %s keeps the old title', async (_name, end) => {
    const { files } = await showOverStore([chat('a', 'Old title', 1)])
    choose('Old title', 'Rename')
    const input = screen.getByRole('textbox', { name: 'Chat title' })
    fireEvent.change(input, { target: { value: '   ' } })
    end(input)
    await settle()
    expect(screen.getByTitle('Old title')).toBeTruthy()
    expect(stored(files)[0].title).toBe('Old title')
  })

  // The field stays drawn here after its end, so a late blur would reach it.
  it.each([
    ['Escape, then the blur', 'Escape', [['cancel']]],
    ['Enter, then the blur', 'Enter', [['commit', 'Typed']]],
  ])('%s: one end only, no late commit', (_name, key, calls) => {
    const seen: string[][] = []
    render(<RenameField initial="Old" onCommit={(text) => seen.push(['commit', text])} onCancel={() => seen.push(['cancel'])} />)
    const input = screen.getByRole('textbox', { name: 'Chat title' })
    fireEvent.change(input, { target: { value: 'Typed' } })
    fireEvent.keyDown(input, { key })
    fireEvent.blur(input)
    expect(seen).toEqual(calls)
  })

  it('Escape in the field is used up: it reaches no window handler as unhandled', () => {
    show({ conversations: [chat('a', 'A', 1)] })
    fireEvent.doubleClick(screen.getByTitle('A'))
    const seen: boolean[] = []
    const onKey = (e: KeyboardEvent) => seen.push(e.defaultPrevented)
    window.addEventListener('keydown', onKey)
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Chat title' }), { key: 'Escape' })
    window.removeEventListener('keydown', onKey)
    expect(seen).toEqual([true])
  })
})

describe('the row menu', () => {
  it('Pin and Unpin reorder through the store, and the order is kept on disk', async () => {
    const { files } = await showOverStore([chat('a', 'A', 10), chat('b', 'B', 20), chat('c', 'C', 30)])
    expect(rows()).toEqual(['# Today', 'A', 'B', 'C'])
    choose('C', 'Pin')
    await settle()
    expect(rows()).toEqual(['# Pinned', 'C', '# Today', 'A', 'B'])
    expect(stored(files).find((c) => c.id === 'c')?.pinned).toBe(true)
    expect(within(openMenu('C')).getByRole('menuitem', { name: 'Unpin' })).toBeTruthy()
    fireEvent.click(screen.getByRole('menuitem', { name: 'Unpin' }))
    await settle()
    expect(rows()).toEqual(['# Today', 'A', 'B', 'C'])
  })

  it('Delete removes at once, without asking', async () => {
    const { files } = await showOverStore([chat('a', 'A', 10), chat('b', 'B', 20)])
    choose('A', 'Delete')
    await settle()
    expect(rows()).toEqual(['# Today', 'B'])
    expect(stored(files).map((c) => c.id)).toEqual(['b'])
  })

  it('items in order; the menu closes before its action, on a press outside, and on Escape (used up)', () => {
    show({ conversations: [chat('a', 'A', 1), chat('b', 'B', 2)], onRenameWithAi: async () => null })
    const menu = openMenu('A')
    expect(within(menu).getAllByRole('menuitem').map((i) => i.textContent)).toEqual(['Rename', 'Name with AI', 'Pin', 'Delete'])
    expect(row('A').querySelector('.row-menu')?.getAttribute('data-open')).toBe('true')
    fireEvent.mouseDown(document.body)
    expect(screen.queryByRole('menu')).toBeNull()
    openMenu('B')
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
    act(() => void window.dispatchEvent(escape))
    expect(screen.queryByRole('menu')).toBeNull()
    expect(escape.defaultPrevented).toBe(true)
  })

  it('"Name with AI" is absent without a naming action', () => {
    show({ conversations: [chat('a', 'A', 1)] })
    expect(within(openMenu('A')).queryByRole('menuitem', { name: 'Name with AI' })).toBeNull()
  })

  it('naming: "Naming…" with busy dots and the item disabled; a note for 2.8 s, the title unchanged', async () => {
    vi.useFakeTimers()
    let answer!: (note: string | null) => void
    show({ conversations: [chat('a', 'A', 1)], onRenameWithAi: () => new Promise((r) => (answer = r)) })
    choose('A', 'Name with AI')
    const title = () => row('A').querySelector('.history-title') as HTMLElement
    expect(title().textContent).toBe('Naming…')
    expect(title().dataset.quiet).toBe('true')
    expect(row('A').querySelector('.history-busy')?.getAttribute('title')).toBe('Asking the model for a name')
    expect((within(openMenu('A')).getByRole('menuitem', { name: 'Name with AI' }) as HTMLButtonElement).disabled).toBe(true)
    fireEvent.mouseDown(document.body)
    await act(async () => answer('Engine not responding'))
    expect(title().textContent).toBe('Engine not responding')
    expect(row('A').querySelector('.history-busy')).toBeNull()
    act(() => void vi.advanceTimersByTime(NAMING_NOTE_MS - 1))
    expect(title().textContent).toBe('Engine not responding')
    act(() => void vi.advanceTimersByTime(1))
    expect(title().textContent).toBe('A')
    expect(title().dataset.quiet).toBe('false')
  })
})

describe('the memory widget', () => {
  it('not drawn without a report; then the summary, the tone and the popover rows', async () => {
    vi.useFakeTimers()
    show({ loaded: { text: 'Tiny', voice: null } })
    await settle()
    expect(document.querySelector('.mem-status')).toBeNull()
    report = { app: 3 * GIB, model: 2 * GIB, available: 6 * GIB, total: 16 * GIB, swapUsed: 0, pressure: 2, ok: true }
    await act(async () => vi.advanceTimersByTime(5000))
    await settle()
    const button = document.querySelector('.mem-status') as HTMLElement
    expect(button.textContent).toBe('3.0 GB used · 6.0 GB free')
    expect(button.dataset.tone).toBe('warn')
    fireEvent.click(button)
    expect(button.getAttribute('aria-expanded')).toBe('true')
    const lines = [...document.querySelectorAll('.mem-row')].map((r) => `${(r as HTMLElement).dataset.sub === 'true' ? '  ' : ''}${r.children[0].textContent}: ${r.children[1].textContent}`)
    expect(lines).toEqual(['This app: 3.0 GB', '  Interface: 1.0 GB', '  Text model: Tiny · 2.0 GB', '  Voice model: None loaded', 'Free right now: 6.0 GB', 'This computer: 16.0 GB'])
    expect(document.querySelector('.mem-note')?.textContent).toBe('Memory is under pressure.')
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })))
    expect(document.querySelector('.net-detail')).toBeNull()
  })

  it('a report with absurd figures shows "—", never NaN', async () => {
    report = { app: NaN, model: -1, available: Infinity, total: 1e40, swapUsed: NaN, pressure: NaN, ok: true }
    show()
    await settle()
    const button = document.querySelector('.mem-status') as HTMLElement
    expect(button.textContent).toBe('— used · — free')
    fireEvent.click(button)
    expect(document.querySelector('.net-detail')?.textContent).not.toMatch(/NaN|Infinity/)
  })

  it('collapsing stops the polling', async () => {
    vi.useFakeTimers()
    const { redraw } = show()
    await act(async () => {})
    const asked = bridge.callsOf('memory_report').length
    redraw({ collapsed: true })
    await act(async () => vi.advanceTimersByTime(20000))
    expect(bridge.callsOf('memory_report').length).toBe(asked)
  })
})

describe('the network widget', () => {
  it('idle, then three requests: the first host and +2, three blocks; the log button opens Privacy', async () => {
    const network = new NetworkStore(new MemoryStorage())
    const opened: string[] = []
    show({ onOpenPrivacy: () => opened.push('privacy') }, network)
    const button = () => document.querySelector('.net-status:not(.mem-status)') as HTMLElement
    expect(button().textContent).toBe('No network activity')
    expect(button().dataset.live).toBe('false')
    fireEvent.click(button())
    expect(document.querySelector('.net-detail .popover-label')?.textContent).toBe('Network activity')
    expect(document.querySelector('.net-detail')?.textContent).toContain('Nothing is being sent. Inference runs on this machine.')
    fireEvent.click(button())

    const releases: (() => void)[] = []
    network.setRemember('huggingface.co', true)
    for (const purpose of ['catalog', 'model-download', 'model-download'] as const) {
      void network.track(purpose, () => new Promise<void>((r) => releases.push(r)))
    }
    await settle()
    expect(button().dataset.live).toBe('true')
    expect(button().querySelector('.net-status-count')?.textContent).toBe('+2')
    fireEvent.click(button())
    expect(document.querySelector('.net-detail .popover-label')?.textContent).toBe('Sending now')
    expect(document.querySelectorAll('.net-detail-block')).toHaveLength(3)
    fireEvent.click(screen.getByRole('button', { name: 'Full log and permissions' }))
    expect(opened).toEqual(['privacy'])
    expect(document.querySelector('.net-detail')).toBeNull()
    for (const r of releases) r()
  })
})
