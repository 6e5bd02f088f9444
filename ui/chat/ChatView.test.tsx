import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ChatView, RESERVE_PX, type ChatViewProps } from './ChatView'
import type { ChatMessage } from './types'

const model = { id: 'acme/m/m.gguf', name: 'Stories' }
const msg = (id: string, role: ChatMessage['role'], content: string): ChatMessage => ({ id, role, content })
const history = (n: number) => Array.from({ length: n }, (_, i) => msg(`m${i}`, i % 2 ? 'assistant' : 'user', `message ${i}`))

function draw(props: Partial<ChatViewProps> = {}) {
  const all: ChatViewProps = {
    model,
    messages: history(2),
    draft: '',
    generating: false,
    busyElsewhere: false,
    error: null,
    canSwitchChats: false,
    trimmed: 0,
    onDraftChange: () => {},
    onSend: () => {},
    onStop: () => {},
    onDeleteMessage: () => {},
    ...props,
  }
  const view = render(<ChatView {...all} />)
  return { view, rerender: (more: Partial<ChatViewProps>) => view.rerender(<ChatView {...all} {...more} />) }
}

const thread = () => document.querySelector('.thread') as HTMLElement

describe('ChatView: the thread', () => {
  it.each([
    [6, 1, 1, '1 earlier message no longer fits and is not being sent'],
    [6, 3, 3, '3 earlier messages no longer fit and are not being sent'],
    // Far into a long thread, in a later block of turns than the first.
    [300, 151, 151, '151 earlier messages no longer fit and are not being sent'],
  ])('in %i messages with trimmed %i the divider stands before message %i', (count, trimmed, index, text) => {
    draw({ messages: history(count), trimmed })
    const dividers = document.querySelectorAll('.trim-divider')
    expect(dividers).toHaveLength(1)
    expect(dividers[0].textContent).toBe(text)
    const turn = dividers[0].closest('.turn') as HTMLElement
    expect(turn.querySelector('.bubble')?.getAttribute('data-mid')).toBe(`m${index}`)
  })

  it('a long thread is drawn in order in blocks; a deleted message leaves every other turn where it was drawn', () => {
    const messages = history(400)
    const { rerender } = draw({ messages })
    const bubbles = () => [...thread().querySelectorAll<HTMLElement>('.bubble')]
    expect(bubbles().map((b) => b.dataset.mid)).toEqual(messages.map((m) => m.id))
    const blocks = thread().querySelectorAll('.thread > .turn-block')
    expect(blocks.length).toBeGreaterThan(4)
    expect(thread().querySelectorAll('.thread > .turn')).toHaveLength(0)
    const before = new Map(bubbles().map((b) => [b.dataset.mid, b]))

    // Near the top: cut by position, every later block would shift by a
    // turn and draw its turns anew.
    rerender({ messages: messages.filter((_, i) => i !== 3) })
    const after = bubbles()
    expect(after.map((b) => b.dataset.mid)).toEqual(messages.filter((_, i) => i !== 3).map((m) => m.id))
    expect(after.filter((b) => before.get(b.dataset.mid) !== b).map((b) => b.dataset.mid)).toEqual([])
  })

  it('no divider when nothing was trimmed', () => {
    draw({ messages: history(4) })
    expect(document.querySelector('.trim-divider')).toBeNull()
  })

  it('only the last reply streams, and only while generating', () => {
    const messages = [msg('u1', 'user', 'hi'), msg('r1', 'assistant', ''), msg('u2', 'user', 'again'), msg('r2', 'assistant', '')]
    const { rerender } = draw({ messages, generating: true })
    expect(screen.getAllByRole('img', { name: 'Writing' })).toHaveLength(1)
    expect(document.querySelector('[data-mid="r1"] .content')?.textContent).toBe('Stopped')
    expect(document.querySelector('[data-mid="r2"] .dots')).not.toBeNull()
    rerender({ generating: false })
    expect(screen.queryByRole('img', { name: 'Writing' })).toBeNull()
    expect(document.querySelector('[data-mid="r2"] .content')?.textContent).toBe('Stopped')
  })

  it('the delete button of a bubble names its message', () => {
    const onDeleteMessage = vi.fn()
    draw({ onDeleteMessage })
    fireEvent.click(screen.getAllByRole('button', { name: 'Delete this message' })[1])
    expect(onDeleteMessage).toHaveBeenCalledWith('m1')
  })

  it('the notice line shows the error; without a model the composer is disabled with its hint', () => {
    draw({ model: null, error: 'That message is about 9 tokens' })
    expect(document.querySelector('p.error.inline')?.textContent).toBe('That message is about 9 tokens')
    const field = screen.getByRole('textbox', { name: 'Message' }) as HTMLTextAreaElement
    expect(field.disabled).toBe(true)
    expect(field.placeholder).toBe('Load a model to reply in this chat')
  })
})

describe('ChatView: following the thread', () => {
  // Frames run when the test says.
  const frames: FrameRequestCallback[] = []
  const flushFrames = () => act(() => frames.splice(0).forEach((cb) => cb(0)))
  beforeEach(() => {
    frames.length = 0
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb))
  })
  afterEach(() => {
    vi.restoreAllMocks()
  })

  // A thread of 1000 px content in a 300 px view, scrollable by hand.
  function geometry(el: HTMLElement) {
    const box = { height: 1000, top: 700 }
    Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => box.height })
    Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => 300 })
    const scrolls: number[] = []
    const behaviors: (ScrollBehavior | undefined)[] = []
    const jump = (v: number) => {
      behaviors.push('instant')
      box.top = Math.min(v, box.height - 300)
    }
    Object.defineProperty(el, 'scrollTop', { configurable: true, get: () => box.top, set: jump })
    el.scrollTo = ((options: ScrollToOptions) => {
      scrolls.push(options.top ?? 0)
      behaviors.push(options.behavior)
      box.top = Math.max(0, (options.top ?? 0) - 300)
    }) as typeof el.scrollTo
    return { box, scrolls, behaviors }
  }

  it('follows a streaming reply at once, in the drawing that brought the piece, and scrolls smoothly to other changes', () => {
    const messages = history(2)
    const { rerender } = draw({ messages })
    const { box, behaviors } = geometry(thread())
    flushFrames()
    behaviors.length = 0

    const steps: [Partial<ChatViewProps>, ScrollBehavior][] = [
      [{ messages: [...messages, msg('r', 'assistant', 'On')], generating: true }, 'instant'],
      [{ messages: [...messages, msg('r', 'assistant', 'Once upon')], generating: true }, 'instant'],
      [{ messages: [...messages, msg('r', 'assistant', 'Once upon'), msg('u', 'user', 'More')], generating: false }, 'smooth'],
    ]
    for (const [props, behavior] of steps) {
      // Less than a view from the end.
      box.top = 500
      rerender(props)
      if (props.generating) {
        // No frame of its own: the piece and the scroll are one update.
        expect(frames).toHaveLength(0)
        expect(box.top).toBe(700)
      }
      flushFrames()
      expect(behaviors.pop()).toBe(behavior)
      expect(behaviors).toHaveLength(0)
    }
  })

  it('jumps to an end more than a view away, and again while the blocks drawn there move it, until it holds still', () => {
    const messages = history(2)
    const { rerender } = draw({ messages })
    const { box, scrolls, behaviors } = geometry(thread())
    flushFrames()
    behaviors.length = 0
    scrolls.length = 0

    // A long conversation opened: its end far below, and the blocks the
    // jump lands on are taller than guessed.
    box.top = 0
    rerender({ messages: history(6) })
    flushFrames()
    expect([box.top, behaviors]).toEqual([700, ['instant']])
    box.height = 3000
    flushFrames()
    expect([box.top, behaviors]).toEqual([2700, ['instant', 'instant']])
    // Still: what is left of it is scrolled smoothly, and nothing more is asked.
    flushFrames()
    expect(behaviors).toEqual(['instant', 'instant', 'smooth'])
    expect(frames).toHaveLength(0)

    // The reader scrolling up stops it.
    box.top = 0
    rerender({ messages: history(7) })
    flushFrames()
    fireEvent.scroll(thread()) // the jump's own
    box.height = 6000
    box.top = 100
    fireEvent.scroll(thread())
    flushFrames()
    expect(box.top).toBe(100)
    expect(frames).toHaveLength(0)
  })

  it('follows new pieces while near the end, stops when the reader scrolls up, and follows again back at the end', () => {
    const messages = history(2)
    const { rerender } = draw({ messages })
    const { box, scrolls } = geometry(thread())
    flushFrames()
    scrolls.length = 0

    // Several pieces within one frame: one scroll.
    rerender({ messages: [...messages, msg('r', 'assistant', 'On')] })
    rerender({ messages: [...messages, msg('r', 'assistant', 'Once')] })
    flushFrames()
    expect(scrolls).toEqual([1000])

    box.top = 200 // 500 px from the end
    fireEvent.scroll(thread())
    rerender({ messages: [...messages, msg('r', 'assistant', 'Once upon')] })
    flushFrames()
    expect(scrolls).toHaveLength(1)

    box.top = 640 // 60 px from the end
    fireEvent.scroll(thread())
    rerender({ messages: [...messages, msg('r', 'assistant', 'Once upon a time')] })
    flushFrames()
    expect(scrolls).toHaveLength(2)
  })

  it('a streaming reply at the end fills a room below it, and the thread scrolls only when the room is full', () => {
    const messages = history(2)
    const { rerender } = draw({ messages })
    // The messages' height as the test sets it; the thread's end also
    // holds the room's marker, as the view places it.
    const el = thread()
    const marker = el.querySelector('.thread-room') as HTMLElement
    const roomEnd = () => (marker.style.top === '' ? 0 : parseFloat(marker.style.top) + 1)
    let content = 200
    let top = 0
    const rect = (y: number) => ({ top: y, bottom: y, left: 0, right: 0, width: 0, height: 0, x: 0, y, toJSON: () => ({}) })
    el.getBoundingClientRect = () => rect(0)
    ;(el.querySelector('.thread-end') as HTMLElement).getBoundingClientRect = () => rect(content - top)
    Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => Math.max(300, content, roomEnd()) })
    Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => 300 })
    Object.defineProperty(el, 'scrollTop', {
      configurable: true,
      get: () => top,
      set: (v: number) => (top = Math.max(0, Math.min(v, el.scrollHeight - 300))),
    })
    flushFrames()

    // Each piece: the messages' new height, then where the room ends and
    // the scroll.
    const steps: Array<[number, number, number]> = [
      [280, 0, 0], // within the view: no room
      [320, 320 + RESERVE_PX, 104], // past it: a room below, the end in view
      [341, 320 + RESERVE_PX, 104], // the next lines fill it; the thread holds still
      [383, 320 + RESERVE_PX, 104],
      [404, 320 + RESERVE_PX, 104], // full to the brim
      [425, 425 + RESERVE_PX, 209], // past it: the next room, one scroll
    ]
    let text = 'On'
    for (const [height, end, scrolled] of steps) {
      content = height
      text += ' and on'
      rerender({ messages: [...messages, msg('r', 'assistant', text)], generating: true })
      expect([roomEnd(), top]).toEqual([end, scrolled])
    }

    // The reply's end keeps the room (the thread must not drop under the
    // reader), its foot taking some of it.
    content = 445
    rerender({ messages: [...messages, msg('r', 'assistant', text)], generating: false })
    flushFrames()
    expect(roomEnd()).toBe(425 + RESERVE_PX)
    // The reader scrolled up is not followed, and the room holds.
    top = 0
    fireEvent.scroll(el)
    content = 600
    rerender({ messages: [...messages, msg('r', 'assistant', text), msg('r2', 'assistant', 'more')], generating: true })
    expect([roomEnd(), top]).toEqual([425 + RESERVE_PX, 0])
    // A deletion leaves no more than the room's height below the messages.
    content = 340
    rerender({ messages: [...messages, msg('r', 'assistant', text)], generating: false })
    expect(roomEnd()).toBe(340 + RESERVE_PX)

    // Another conversation starts without it.
    rerender({ messages: history(3).map((m) => ({ ...m, id: `other-${m.id}` })), generating: false })
    expect(marker.style.top).toBe('')
  })

  it('a search target is scrolled to, highlighted, stops following and is reported shown', () => {
    const onTargetShown = vi.fn()
    const scrolled = vi.fn()
    const messages = history(4)
    const { rerender } = draw({ messages })
    const { scrolls } = geometry(thread())
    flushFrames()
    scrolls.length = 0
    const bubble = document.querySelector('[data-mid="m1"]') as HTMLElement
    bubble.scrollIntoView = scrolled
    rerender({ target: 'm1', onTargetShown })
    expect(scrolled).toHaveBeenCalledWith({ behavior: 'smooth', block: 'center' })
    expect(bubble.classList.contains('flash')).toBe(true)
    expect(onTargetShown).toHaveBeenCalledTimes(1)

    rerender({ target: null, onTargetShown, messages: [...messages, msg('r', 'assistant', 'new')] })
    flushFrames()
    expect(scrolls).toHaveLength(0)
  })

  it('a target that is not in the thread is still reported shown', () => {
    const onTargetShown = vi.fn()
    draw({ target: 'gone', onTargetShown })
    expect(onTargetShown).toHaveBeenCalledTimes(1)
  })
})
