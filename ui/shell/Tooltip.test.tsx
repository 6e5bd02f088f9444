import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { HintPopover } from './HintPopover'
import { MicIcon } from './icons'
import { shortcutKeys } from './platform'
import { Tooltip, TOOLTIP_DELAY_MS } from './Tooltip'

type Box = { left: number; top: number; width: number; height: number }

/** jsdom lays nothing out: give the anchors and bubbles the boxes a layout would. */
function layout(boxes: Record<string, Box>) {
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
    const name = [...this.classList].find((c) => c in boxes)
    const b = name ? boxes[name] : { left: 0, top: 0, width: 0, height: 0 }
    return { ...b, x: b.left, y: b.top, right: b.left + b.width, bottom: b.top + b.height, toJSON: () => b } as DOMRect
  })
}

const bubble = () => document.querySelector('.tip-bubble') as HTMLElement | null

/**
 * jsdom's `:focus-visible` never matches a scripted focus: answer as the
 * web view does, true for keyboard focus and false for a mouse press's.
 */
let focusFromKeyboard = true
function followFocusVisible() {
  const matches = Element.prototype.matches
  vi.spyOn(Element.prototype, 'matches').mockImplementation(function (this: Element, selector: string) {
    return selector === ':focus-visible' ? focusFromKeyboard && this === document.activeElement : matches.call(this, selector)
  })
}

function renderMic() {
  return render(
    <div className="composer" style={{ transform: 'translateY(4px)', overflow: 'hidden' }}>
      <Tooltip label="Dictate" keys={shortcutKeys('D')}>
        <button type="button" className="mic" aria-label="Dictate">
          <MicIcon />
        </button>
      </Tooltip>
    </div>,
  )
}

describe('Tooltip', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    window.innerWidth = 1100
    window.innerHeight = 760
    layout({ tip: { left: 1080, top: 700, width: 32, height: 32 }, 'tip-bubble': { left: 0, top: 0, width: 120, height: 26 } })
    focusFromKeyboard = true
    followFocusVisible()
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.restoreAllMocks()
  })

  it(`shows after the pointer rests ${TOOLTIP_DELAY_MS} ms, placed from the measured sizes`, () => {
    renderMic()
    const anchor = document.querySelector('.tip')!
    fireEvent.mouseEnter(anchor)
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1))
    expect(bubble()).toBeNull()
    act(() => vi.advanceTimersByTime(1))
    const tip = screen.getByRole('tooltip')
    // Right edge of the window: ends 8 px short of it; 8 px above the anchor.
    expect(tip.style.left).toBe('972px')
    expect(tip.style.top).toBe('666px')
    expect(tip.style.visibility).toBe('visible')
    expect(tip.querySelector('.tip-label')?.textContent).toBe('Dictate')
    expect([...tip.querySelectorAll('.tip-keys .kbd')].map((k) => k.textContent)).toEqual(['Ctrl', 'D'])
  })

  it('over and off within the delay never shows', () => {
    renderMic()
    const anchor = document.querySelector('.tip')!
    fireEvent.mouseEnter(anchor)
    act(() => vi.advanceTimersByTime(200))
    fireEvent.mouseLeave(anchor)
    act(() => vi.advanceTimersByTime(1000))
    expect(bubble()).toBeNull()
  })

  it('keyboard focus shows it at once; blur hides it', () => {
    renderMic()
    act(() => screen.getByRole('button', { name: 'Dictate' }).focus())
    expect(bubble()).not.toBeNull()
    act(() => screen.getByRole('button', { name: 'Dictate' }).blur())
    expect(bubble()).toBeNull()
  })

  it('the focus of a mouse press waits for the hover delay', () => {
    focusFromKeyboard = false
    renderMic()
    const button = screen.getByRole('button', { name: 'Dictate' })
    fireEvent.mouseEnter(document.querySelector('.tip')!)
    fireEvent.mouseDown(button)
    act(() => button.focus())
    expect(bubble()).toBeNull()
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1))
    expect(bubble()).toBeNull()
    act(() => vi.advanceTimersByTime(1))
    expect(bubble()).not.toBeNull()
  })

  it.each([
    ['a scroll anywhere', () => fireEvent.scroll(document.querySelector('.composer')!)],
    ['a window resize', () => fireEvent(window, new Event('resize'))],
    ['leaving the anchor', () => fireEvent.mouseLeave(document.querySelector('.tip')!)],
  ])('%s hides it and cancels a pending show', (_label, act_) => {
    renderMic()
    const anchor = document.querySelector('.tip')!
    fireEvent.mouseEnter(anchor)
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS))
    expect(bubble()).not.toBeNull()
    act(act_)
    expect(bubble()).toBeNull()
    fireEvent.mouseEnter(anchor)
    act(() => vi.advanceTimersByTime(100))
    act(act_)
    act(() => vi.advanceTimersByTime(1000))
    expect(bubble()).toBeNull()
  })

  it('is drawn in the document body, outside transformed and clipping ancestors', () => {
    renderMic()
    fireEvent.mouseEnter(document.querySelector('.tip')!)
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS))
    expect(bubble()!.parentElement).toBe(document.body)
    expect(document.querySelector('.composer')!.contains(bubble())).toBe(false)
  })

  it('without keys it draws the label alone', () => {
    render(
      <Tooltip label="Attach files">
        <button type="button">+</button>
      </Tooltip>,
    )
    act(() => screen.getByRole('button').focus())
    expect(bubble()!.querySelector('.tip-keys')).toBeNull()
    expect(bubble()!.textContent).toBe('Attach files')
  })

  it('unmounting with a show pending leaves no timer behind', () => {
    const view = renderMic()
    fireEvent.mouseEnter(document.querySelector('.tip')!)
    view.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('HintPopover', () => {
  beforeEach(() => {
    window.innerWidth = 1100
    window.innerHeight = 760
  })
  afterEach(() => vi.restoreAllMocks())

  const renderHint = () =>
    render(
      <div className="catalog-detail" style={{ transform: 'scale(1)', overflow: 'auto' }}>
        <HintPopover label="4.1 GB" title="Memory needed">
          The weights plus the context cache.
        </HintPopover>
      </div>,
    )
  const hint = () => document.querySelector('.hint-bubble') as HTMLElement | null

  it('shows at once on hover, below an anchor near the top of the window', () => {
    layout({ hint: { left: 500, top: 219, width: 60, height: 18 } })
    renderHint()
    fireEvent.mouseEnter(document.querySelector('.hint')!)
    const bubble = hint()!
    expect(bubble.getAttribute('role')).toBe('tooltip')
    expect(bubble.dataset.side).toBe('below')
    expect([bubble.style.left, bubble.style.top, bubble.style.bottom]).toEqual(['399px', '245px', ''])
    expect(bubble.querySelector('.hint-title')?.textContent).toBe('Memory needed')
    expect(bubble.querySelector('.hint-body')?.textContent).toBe('The weights plus the context cache.')
    expect(bubble.parentElement).toBe(document.body)
    expect(document.querySelector('.hint')!.getAttribute('aria-describedby')).toBe(bubble.id)
  })

  it('above an anchor 220 px or more from the top', () => {
    layout({ hint: { left: 500, top: 220, width: 60, height: 18 } })
    renderHint()
    fireEvent.mouseEnter(document.querySelector('.hint')!)
    expect(hint()!.dataset.side).toBe('above')
    expect([hint()!.style.left, hint()!.style.top, hint()!.style.bottom]).toEqual(['399px', '', '548px'])
  })

  it.each([
    ['leaving', () => fireEvent.mouseLeave(document.querySelector('.hint')!)],
    ['a scroll of the list', () => fireEvent.scroll(document.querySelector('.catalog-detail')!)],
    ['a resize', () => fireEvent(window, new Event('resize'))],
  ])('%s hides it', (_label, hide) => {
    layout({ hint: { left: 500, top: 400, width: 60, height: 18 } })
    renderHint()
    fireEvent.mouseEnter(document.querySelector('.hint')!)
    expect(hint()).not.toBeNull()
    act(hide)
    expect(hint()).toBeNull()
  })

  it('is reachable by keyboard: focus shows it, blur hides it', () => {
    renderHint()
    const anchor = document.querySelector('.hint') as HTMLElement
    expect(anchor.tabIndex).toBe(0)
    expect(anchor.querySelector('.hint-label')?.textContent).toBe('4.1 GB')
    act(() => anchor.focus())
    expect(hint()).not.toBeNull()
    act(() => anchor.blur())
    expect(hint()).toBeNull()
  })
})
