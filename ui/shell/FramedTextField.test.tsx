import { createRef } from 'react'
import { fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { FramedTextField, type FramedTextFieldHandle } from './FramedTextField'

function draw(onChange = vi.fn()) {
  const handle = createRef<FramedTextFieldHandle>()
  const view = render(
    <div style={{ color: 'rgb(10, 20, 30)', fontSize: '15px' }}>
      <FramedTextField className="field" label="Find" placeholder="Type here" onChange={onChange} fieldRef={handle} />
    </div>,
  )
  const frame = screen.getByTitle('Find') as HTMLIFrameElement
  const input = frame.contentDocument!.querySelector('input')!
  return { view, frame, input, handle, onChange }
}

// What the page hears of a key pressed in the field, and whether the key's
// own action is then prevented, when the page prevents what it hears.
const heard: KeyboardEvent[] = []
const hear = (event: KeyboardEvent) => {
  heard.push(event)
  event.preventDefault()
}
afterEach(() => {
  window.removeEventListener('keydown', hear, true)
  heard.length = 0
})

describe('FramedTextField', () => {
  it('is there at once, in its frame, named and with its placeholder, in the look of the frame element', () => {
    const { frame, input } = draw()
    expect(frame.className).toBe('field')
    expect(input.getAttribute('aria-label')).toBe('Find')
    expect(input.placeholder).toBe('Type here')
    expect(input.spellcheck).toBe(false)
    expect(input.style.color).toBe('rgb(10, 20, 30)')
    expect(input.style.fontSize).toBe('15px')
    expect(frame.contentDocument!.body.style.margin).toBe('0px')
  })

  it('reports what is typed, and takes text and the focus from the page', () => {
    const { frame, input, handle, onChange } = draw()
    fireEvent.input(input, { target: { value: 'hello' } })
    expect(onChange).toHaveBeenLastCalledWith('hello')
    handle.current!.setValue('')
    expect(input.value).toBe('')
    expect(onChange).toHaveBeenCalledTimes(1)
    handle.current!.focus()
    expect(frame.contentDocument!.activeElement).toBe(input)
    expect(document.activeElement).toBe(frame)
  })

  it.each([
    { key: 'Escape', mods: {}, passed: true },
    { key: 'Enter', mods: {}, passed: true },
    { key: 'ArrowDown', mods: {}, passed: true },
    { key: 'f', mods: { ctrlKey: true }, passed: true },
    { key: 'r', mods: { ctrlKey: true }, passed: true },
    { key: 'ArrowUp', mods: { altKey: true }, passed: true },
    { key: 'a', mods: {}, passed: false },
    { key: 'A', mods: { shiftKey: true }, passed: false },
    { key: ' ', mods: {}, passed: false },
    { key: 'é', mods: {}, passed: false },
    { key: 'Process', mods: { isComposing: true }, passed: false },
  ])('$key $mods: passed on to the page: $passed', ({ key, mods, passed }) => {
    const { frame, input } = draw()
    window.addEventListener('keydown', hear, true)
    const own = new (frame.contentWindow as Window & typeof globalThis).KeyboardEvent('keydown', { key, ...mods, bubbles: true, cancelable: true })
    input.dispatchEvent(own)
    expect(heard.length).toBe(passed ? 1 : 0)
    expect(own.defaultPrevented).toBe(passed)
    if (passed) {
      const [copy] = heard
      expect(copy.target).toBe(frame)
      expect([copy.key, copy.ctrlKey, copy.altKey, copy.shiftKey]).toEqual([key, !!mods.ctrlKey, !!mods.altKey, !!mods.shiftKey])
    }
  })

  it('a key the page leaves alone keeps its own action', () => {
    const { frame, input } = draw()
    const listen = vi.fn()
    window.addEventListener('keydown', listen)
    try {
      const own = new (frame.contentWindow as Window & typeof globalThis).KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true, cancelable: true })
      input.dispatchEvent(own)
      expect(listen).toHaveBeenCalledTimes(1)
      expect(own.defaultPrevented).toBe(false)
    } finally {
      window.removeEventListener('keydown', listen)
    }
  })

  it('drawn no more, it passes nothing on and reports nothing', () => {
    const { frame, input, view, onChange } = draw()
    const win = frame.contentWindow as Window & typeof globalThis
    view.unmount()
    window.addEventListener('keydown', hear, true)
    input.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    fireEvent.input(input, { target: { value: 'x' } })
    expect(heard).toEqual([])
    expect(onChange).not.toHaveBeenCalled()
  })
})
