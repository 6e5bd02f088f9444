// The chat inside the application frame: sending through the real send
// flow and conversation store over a scripted engine, one reply at a time
// across chats, Escape, the arrow keys, the menu events and the context menu.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { APP_DATA, catalogueEntry, TestApp } from '../test/app'
import { AppShell, MENU_EVENTS } from '../shell/AppShell'
import { frameClock } from '../shell/frameClock'
import { NetworkProvider } from '../shell/NetworkProvider'
import { markOnboarded } from '../shell/onboarding'
import { openChatSearch } from './SearchPalette'
import { completion, deltaEvent } from './fakeEngine'
import { FakeDocuments, FakeFiles } from './fakeFiles'
import { ConversationStore } from './store'
import type { Conversation } from './types'

const first = catalogueEntry('first.gguf', { name: 'First' })
const PORT = 8123

/** A streamed reply the test feeds piece by piece; `aborted` once the page cancels it. */
class ScriptedReply {
  private controller!: ReadableStreamDefaultController<Uint8Array>
  aborted = false
  readonly body: ReadableStream<Uint8Array>
  constructor(signal: AbortSignal | null | undefined) {
    this.body = new ReadableStream<Uint8Array>({ start: (c) => void (this.controller = c) })
    signal?.addEventListener('abort', () => {
      this.aborted = true
      try {
        this.controller.error(new DOMException('The operation was aborted.', 'AbortError'))
      } catch {}
    })
  }
  piece(text: string) {
    this.controller.enqueue(new TextEncoder().encode(deltaEvent(text)))
  }
  end() {
    this.controller.enqueue(new TextEncoder().encode('data: [DONE]\n\n'))
    this.controller.close()
  }
}

let replies: ScriptedReply[] = []
let titleAsks = 0

beforeEach(() => {
  replies = []
  titleAsks = 0
  vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
    const url = String(input)
    if (url.endsWith('/props')) return new Response('{"chat_template":"plain"}')
    const body = JSON.parse(String(init?.body))
    if (body.stream === false) {
      titleAsks++
      return new Response(JSON.stringify(completion('A story about a cat')))
    }
    const reply = new ScriptedReply(init?.signal)
    replies.push(reply)
    return new Response(reply.body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } })
  })
})

afterEach(() => {
  vi.restoreAllMocks()
})

async function showShell({ stored = [] as Conversation[], loaded = true } = {}) {
  const bench = TestApp.forViews({
    desktop: [first],
    files: { 'models/first.gguf': first.sizeBytes },
    running: loaded ? { port: PORT, model: `${APP_DATA}/models/first.gguf`, context: 8192 } : undefined,
  })
  const files = new FakeFiles(stored.length ? { 'conversations/conversations.json': JSON.stringify(stored) } : {})
  const store = new ConversationStore({ files, documents: new FakeDocuments(), now: Date.now, coalesceMs: 0, log: () => {}, storage: bench.storage })
  markOnboarded(bench.storage)
  const view = render(
    <NetworkProvider store={bench.network}>
      <AppShell storage={bench.storage} modelsStore={bench.store} conversationStore={store} />
    </NetworkProvider>,
  )
  await bench.settle()
  return { bench, view, store, files }
}

// Streamed pieces reach the view at the next frame.
const settle = async () => {
  for (let i = 0; i < 8; i++) await act(async () => {})
  // The page's clock's next step: a streamed piece is drawn in it.
  await act(() => new Promise<void>((resolve) => frameClock.next(resolve)))
  // What a reply's start or end draws a frame or two later.
  for (let i = 0; i < 2; i++) await act(() => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))))
  for (let i = 0; i < 4; i++) await act(async () => {})
}
const field = () => screen.getByRole('textbox', { name: 'Message' }) as HTMLTextAreaElement
const shown = () => (document.querySelector('.stage')?.firstElementChild as HTMLElement).className
const press = (key: string, init: KeyboardEventInit = {}, target: EventTarget = window) => {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init })
  act(() => void target.dispatchEvent(event))
  return event
}
const hint = () => document.querySelector('.composer-hint')?.textContent

async function type(text: string) {
  fireEvent.change(field(), { target: { value: text } })
  await settle()
}
async function sendByEnter(text: string) {
  await type(text)
  fireEvent.keyDown(field(), { key: 'Enter' })
  await settle()
}

const conversation = (id: string, text: string, updatedAt: number): Conversation => ({
  id,
  title: text,
  createdAt: updatedAt,
  updatedAt,
  messages: [
    { id: `${id}-u`, role: 'user', content: text },
    { id: `${id}-r`, role: 'assistant', content: `reply to ${text}`, seconds: 1, tokensPerSec: 5 },
  ],
})

describe('the chat in the frame: a turn', () => {
  it('sends from Home, streams the reply into the chat view as text only, then stores its speed and a title', async () => {
    const { store, files } = await showShell()
    expect(shown()).toBe('home')
    await sendByEnter('Tell me a story')
    expect(shown()).toBe('chat')
    expect(field().value).toBe('')
    expect(screen.getByRole('button', { name: 'Stop generating' })).toBeTruthy()
    expect(hint()).toBe('Generating · Esc to stop')
    expect(screen.getByRole('img', { name: 'Writing' })).toBeTruthy()

    const reply = replies[0]
    reply.piece('Once <b>upon</b>')
    await settle()
    reply.piece(' a **time**')
    await settle()
    const bubble = () => document.querySelectorAll('.bubble.assistant')[0] as HTMLElement
    expect(bubble().querySelector('.content')?.textContent).toBe('Once <b>upon</b> a time')
    expect(bubble().querySelector('b')).toBeNull()
    reply.end()
    await settle()

    expect(screen.getByRole('button', { name: 'Send' })).toBeTruthy()
    expect(bubble().querySelector('.bubble-foot')?.textContent).toMatch(/^\d+(\.\d)?s · \d+\.\d tok\/s$/)
    expect(titleAsks).toBe(1)
    const saved = files.stored()
    expect(saved).toHaveLength(1)
    expect(saved[0].title).toBe('A story about a cat')
    expect(saved[0].messages.map((m) => m.content)).toEqual(['Tell me a story', 'Once <b>upon</b> a **time**'])
    expect(store.snapshot().messages[1].tokensPerSec).toBeGreaterThan(0)
  })

  it('a reply\'s start reaches the composer, then the thread, then the history and the top bar; its end reaches the last two a frame after the rest', async () => {
    await showShell()
    // Every change to the page, with the number of frames drawn before it.
    let frames = 0
    let counting = true
    const count = () => {
      frames++
      if (counting) requestAnimationFrame(count)
    }
    requestAnimationFrame(count)
    const seen: Array<{ frame: number; thread: boolean; row: boolean; stop: boolean; dots: boolean; status: boolean }> = []
    const observer = new MutationObserver(() =>
      seen.push({
        frame: frames,
        thread: document.querySelector('.bubble.user')?.textContent?.includes('Tell me a story') ?? false,
        row: [...document.querySelectorAll('.history-title')].some((t) => t.textContent === 'Tell me a story'),
        stop: document.querySelector('[aria-label="Stop generating"]') !== null,
        dots: document.querySelector('.history-busy') !== null,
        status: document.querySelector('.topbar .status-pill')?.textContent === 'Generating…',
      }),
    )
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
    try {
      await type('Tell me a story')
      fireEvent.keyDown(field(), { key: 'Enter' })
      // waitFor waits outside act(), so React draws on its own schedule, as
      // in the page (inside act() every update waits for the scope's end).
      await waitFor(() => expect(seen.some((s) => s.row)).toBe(true), { timeout: 5000 })
      const started = seen.find((s) => s.stop)!
      expect(started).toMatchObject({ thread: false, row: false, status: false })
      const sent = seen.find((s) => s.thread)!
      expect(sent).toMatchObject({ stop: true, row: false, status: false })
      expect(sent.frame).toBeGreaterThan(started.frame)
      const listed = seen.find((s) => s.row)!
      expect(listed).toMatchObject({ thread: true, dots: true, status: true })
      expect(listed.frame).toBeGreaterThan(sent.frame)

      seen.length = 0
      replies[0].piece('Once upon a time')
      replies[0].end()
      await waitFor(() => expect(seen.some((s) => !s.stop) && !seen.at(-1)!.dots && !seen.at(-1)!.status).toBe(true), { timeout: 5000 })
      const ended = seen.find((s) => !s.stop)!
      expect(ended).toMatchObject({ dots: true, status: true })
      const quiet = seen.find((s) => !s.dots)!
      expect(quiet.status).toBe(false)
      expect(quiet.frame).toBeGreaterThan(ended.frame)
      expect(seen.at(-1)).toMatchObject({ thread: true, stop: false, dots: false, status: false })
    } finally {
      observer.disconnect()
      counting = false
    }
  })

  it('Escape stops the open chat\'s reply, which keeps what came', async () => {
    await showShell()
    await sendByEnter('Hi')
    replies[0].piece('Hello')
    await settle()
    press('Escape')
    await settle()
    expect(replies[0].aborted).toBe(true)
    expect(document.querySelector('.bubble.assistant .content')?.textContent).toBe('Hello')
    expect(screen.getByRole('button', { name: 'Send' })).toBeTruthy()
  })

  it('the stop button before any text leaves a reply that shows "Stopped"', async () => {
    await showShell()
    await sendByEnter('Hi')
    fireEvent.click(screen.getByRole('button', { name: 'Stop generating' }))
    await settle()
    expect(replies[0].aborted).toBe(true)
    expect(document.querySelector('.bubble.assistant .content')?.textContent).toBe('Stopped')
  })

  it('with a model on disk but none loaded the Home composer takes text, and Ctrl-N stays on Home', async () => {
    await showShell({ loaded: false })
    expect(field().disabled).toBe(false)
    press('n', { ctrlKey: true })
    expect(shown()).toBe('home')
  })
})

describe('the chat in the frame: one reply at a time', () => {
  it('while A streams, a new chat B waits: no send, Escape leaves A running, the model menu will not unload', async () => {
    const { bench } = await showShell()
    await sendByEnter('Question A')
    replies[0].piece('Part of A')
    await settle()

    press('n', { ctrlKey: true })
    await settle()
    expect(shown()).toBe('chat')
    expect(document.querySelectorAll('.bubble')).toHaveLength(0)
    expect(hint()).toBe('Waiting for a reply in another chat')
    expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(true)

    await sendByEnter('Question B')
    expect(replies).toHaveLength(1)
    expect(document.querySelectorAll('.bubble')).toHaveLength(0)

    press('Escape')
    await settle()
    expect(replies[0].aborted).toBe(false)

    fireEvent.click(document.querySelector('.model-trigger') as HTMLElement)
    const unload = screen.getByRole('menuitem', { name: /Unload model/ }) as HTMLButtonElement
    expect(unload.disabled).toBe(true)
    expect(unload.title).toBe('Stop the reply first')
    expect(bench.bridge.callsOf('stop_server')).toHaveLength(0)

    // The reply went on in A meanwhile; back in A it is there.
    replies[0].piece(', and more')
    replies[0].end()
    await settle()
    fireEvent.change(field(), { target: { value: '' } })
    press('ArrowUp', {}, field())
    await settle()
    expect([...document.querySelectorAll('.bubble .content')].map((c) => c.textContent)).toEqual(['Question A', 'Part of A, and more'])
  })
})

describe('the chat in the frame: keys and menu events', () => {
  const stored = [conversation('c3', 'three', 3000), conversation('c2', 'two', 2000), conversation('c1', 'one', 1000)]
  const openTitle = () => document.querySelector('.bubble.user .content')?.textContent ?? null

  it('arrows step through the listed chats from an empty draft, or with Alt; not from an input field', async () => {
    await showShell({ stored })
    press('n', { ctrlKey: true })
    await settle()
    expect(openTitle()).toBeNull()

    press('ArrowDown', {}, field())
    expect(openTitle()).toBe('three')
    press('ArrowUp', {}, field())
    expect(openTitle()).toBe('three')
    press('ArrowDown', {}, field())
    press('ArrowDown', {}, field())
    expect(openTitle()).toBe('one')
    expect(press('ArrowDown', {}, field()).defaultPrevented).toBe(true)
    expect(openTitle()).toBe('one')

    await type('some text')
    expect(press('ArrowUp', {}, field()).defaultPrevented).toBe(false)
    expect(openTitle()).toBe('one')
    press('ArrowUp', { altKey: true }, field())
    expect(openTitle()).toBe('two')

    await type('')
    const input = document.body.appendChild(document.createElement('input'))
    press('ArrowUp', {}, input)
    expect(openTitle()).toBe('two')
  })

  it('Home starts an empty chat and keeps the one left in the history', async () => {
    const { store } = await showShell({ stored })
    press('n', { ctrlKey: true })
    press('ArrowDown', {}, field())
    expect(openTitle()).toBe('three')
    fireEvent.click(screen.getByRole('button', { name: 'Home' }))
    await settle()
    expect(shown()).toBe('home')
    expect(store.snapshot().messages).toEqual([])
    expect(store.snapshot().conversations.map((c) => c.id)).toEqual(['c3', 'c2', 'c1'])
  })

  it.each(['r', 'P', 'g', 'u'])('Ctrl-%s is held back from the web view', async (key) => {
    await showShell()
    expect(press(key, { ctrlKey: true }).defaultPrevented).toBe(true)
    expect(shown()).toBe('home')
  })

  it('all four menu events are listened to and removed together; "menu:new-chat" starts a chat', async () => {
    const { bench, view } = await showShell({ stored })
    for (const name of MENU_EVENTS) expect(bench.bridge.listenerCount(name)).toBe(1)
    act(() => void bench.bridge.emit('menu:new-chat', null))
    await settle()
    expect(shown()).toBe('chat')
    expect(document.querySelectorAll('.bubble')).toHaveLength(0)
    view.unmount()
    for (const name of MENU_EVENTS) expect(bench.bridge.listenerCount(name)).toBe(0)
  })

  it('the page\'s context menu is suppressed except in text fields and over a selection', async () => {
    await showShell()
    const rightClick = (target: Element) => fireEvent.contextMenu(target)
    expect(rightClick(document.querySelector('.sidebar') as Element)).toBe(false)
    expect(rightClick(field())).toBe(true)
    const text = document.querySelector('.history-head') as HTMLElement
    window.getSelection()?.selectAllChildren(text)
    expect(rightClick(text)).toBe(true)
    window.getSelection()?.removeAllRanges()
  })
})

describe('the chat in the frame: the sidebar', () => {
  it('an Escape used by the row menu, the rename field or the model menu leaves the reply streaming; the next one stops it', async () => {
    await showShell()
    await sendByEnter('Hi')
    replies[0].piece('Hello')
    await settle()
    const row = () => document.querySelector('.history-row') as HTMLElement
    expect(row().querySelector('.history-busy')).not.toBeNull()

    fireEvent.click(row().querySelector('.history-more') as HTMLElement)
    press('Escape')
    expect(screen.queryByRole('menu')).toBeNull()
    fireEvent.doubleClick(row().querySelector('.history-item') as HTMLElement)
    press('Escape', {}, screen.getByRole('textbox', { name: 'Chat title' }))
    fireEvent.click(document.querySelector('.chat .model-trigger') as HTMLElement)
    expect(document.querySelector('.model-menu .popover')).not.toBeNull()
    press('Escape', {}, document.body)
    expect(document.querySelector('.model-menu .popover')).toBeNull()
    await settle()
    expect(replies[0].aborted).toBe(false)

    press('Escape')
    await settle()
    expect(replies[0].aborted).toBe(true)
  })

  it('"Name with AI" renames the chat with the model\'s title; it is not offered without an engine', async () => {
    const { store } = await showShell({ stored: [conversation('c1', 'one', Date.now())] })
    fireEvent.click(document.querySelector('.history-more') as HTMLElement)
    fireEvent.click(screen.getByRole('menuitem', { name: 'Name with AI' }))
    await settle()
    expect(titleAsks).toBe(1)
    expect(store.snapshot().conversations[0]).toMatchObject({ title: 'A story about a cat', renamed: true })
    expect(document.querySelector('.history-title')?.textContent).toBe('A story about a cat')
  })

  it('without a loaded model the row menu has no "Name with AI"', async () => {
    await showShell({ stored: [conversation('c1', 'one', Date.now())], loaded: false })
    fireEvent.click(document.querySelector('.history-more') as HTMLElement)
    expect(screen.queryByRole('menuitem', { name: 'Name with AI' })).toBeNull()
  })
})

describe('the chat in the frame: the chat search', () => {
  const stored = [conversation('c3', 'three', 3000), conversation('c2', 'two little cats', 2000), conversation('c1', 'one', 1000)]
  const palette = () => document.querySelector('.palette')
  const searchField = () => {
    const frame = screen.getByTitle('Search chats') as HTMLIFrameElement
    return within(frame.contentDocument!.body).getByPlaceholderText('Search chats') as HTMLInputElement
  }

  it('Ctrl-F opens it; Enter on a hit opens its conversation at the message, which flashes', async () => {
    const seen: Element[] = []
    Element.prototype.scrollIntoView = function (this: Element) {
      seen.push(this)
    }
    try {
      await showShell({ stored })
      expect(press('f', { ctrlKey: true }).defaultPrevented).toBe(true)
      expect(palette()).not.toBeNull()
      expect([...document.querySelectorAll('.palette-row-title')].map((t) => t.textContent)).toEqual(['three', 'two little cats', 'one'])
      fireEvent.input(searchField(), { target: { value: 'reply cats' } })
      press('Enter', {}, searchField())
      await settle()
      expect(palette()).toBeNull()
      expect(shown()).toBe('chat')
      // Both words are in the conversation; the first message holding one is the question.
      const question = document.querySelector('[data-mid="c2-u"]') as HTMLElement
      expect(question.querySelector('.content')?.textContent).toBe('two little cats')
      expect(question.classList.contains('flash')).toBe(true)
      expect(seen.at(-1)).toBe(question)
      expect(document.querySelector('[data-mid="c2-r"]')?.classList.contains('flash')).toBe(false)
    } finally {
      delete (Element.prototype as Partial<Element>).scrollIntoView
    }
  })

  it('Escape closes it without stopping the reply being written; closed, Escape stops the reply', async () => {
    await showShell()
    await sendByEnter('Hi')
    replies[0].piece('Hello')
    await settle()
    press('F', { metaKey: true })
    expect(palette()).not.toBeNull()
    press('Escape', {}, searchField())
    await settle()
    expect(palette()).toBeNull()
    expect(replies[0].aborted).toBe(false)
    press('Escape')
    await settle()
    expect(replies[0].aborted).toBe(true)
  })

  it('the exported call opens it; it opens again with an empty query', async () => {
    await showShell({ stored })
    act(() => openChatSearch())
    fireEvent.input(searchField(), { target: { value: 'one' } })
    fireEvent.mouseDown(document.querySelector('.palette-backdrop') as Element)
    expect(palette()).toBeNull()
    act(() => openChatSearch())
    expect(searchField().value).toBe('')
    expect(document.querySelector('.palette-label')?.textContent).toBe('Recent')
  })
})
