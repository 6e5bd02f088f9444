import { fireEvent, render, screen } from '@testing-library/react'
import { createRef } from 'react'
import { describe, expect, it, vi } from 'vitest'
import { Composer, type ComposerProps } from './Composer'
import type { Attachment } from './types'

const pdf: Attachment = { id: 'a1', name: 'report.pdf', kind: 'pdf', bytes: 1000, tokens: 3456, sectionCount: 12 }
const picture: Attachment = { id: 'a2', name: 'cat.png', kind: 'image', bytes: 1000, tokens: 613, sectionCount: 1 }

function draw(props: Partial<ComposerProps> = {}) {
  const handlers = { onDraftChange: vi.fn(), onSend: vi.fn(), onStop: vi.fn() }
  const inputRef = createRef<HTMLTextAreaElement>()
  const all: ComposerProps = {
    draft: 'Hello',
    generating: false,
    busyElsewhere: false,
    disabled: false,
    canSwitchChats: false,
    inputRef,
    ...handlers,
    ...props,
  }
  const view = render(<Composer {...all} />)
  const field = screen.getByRole('textbox', { name: 'Message' }) as HTMLTextAreaElement
  const rerender = (more: Partial<ComposerProps>) => view.rerender(<Composer {...all} {...more} />)
  return { ...handlers, field, inputRef, view, rerender }
}

const hint = () => document.querySelector('.composer-hint') as HTMLElement

describe('Composer: keys in the text field', () => {
  it('Enter sends and inserts no line break', () => {
    const { field, onSend } = draw()
    const notPrevented = fireEvent.keyDown(field, { key: 'Enter' })
    expect(onSend).toHaveBeenCalledTimes(1)
    expect(notPrevented).toBe(false)
  })

  it('Shift+Enter leaves the line break to the field and sends nothing', () => {
    const { field, onSend } = draw()
    expect(fireEvent.keyDown(field, { key: 'Enter', shiftKey: true })).toBe(true)
    expect(onSend).not.toHaveBeenCalled()
  })

  it.each([
    ['isComposing', { isComposing: true }],
    ['the composition key code', { keyCode: 229 }],
  ])('Enter that ends an input method composition (%s) never sends', (_what, init) => {
    const { field, onSend } = draw()
    expect(fireEvent.keyDown(field, { key: 'Enter', ...init })).toBe(true)
    expect(onSend).not.toHaveBeenCalled()
  })

  it('Enter in a disabled composer sends nothing; Enter while a reply runs elsewhere still asks the send flow', () => {
    const disabled = draw({ disabled: true })
    fireEvent.keyDown(disabled.field, { key: 'Enter' })
    expect(disabled.onSend).not.toHaveBeenCalled()
    disabled.view.unmount()

    const elsewhere = draw({ busyElsewhere: true })
    fireEvent.keyDown(elsewhere.field, { key: 'Enter' })
    expect(elsewhere.onSend).toHaveBeenCalledTimes(1)
  })

  it('every edit goes to onDraftChange', () => {
    const { field, onDraftChange } = draw({ draft: '' })
    fireEvent.change(field, { target: { value: 'Once upon' } })
    expect(onDraftChange).toHaveBeenCalledWith('Once upon')
  })
})

describe('Composer: send and stop', () => {
  it.each<[string, Partial<ComposerProps>, boolean]>([
    ['text typed', {}, true],
    ['only white space', { draft: '  \n ' }, false],
    ['empty draft with an attachment pending', { draft: '', attachments: [pdf] }, true],
    ['disabled', { disabled: true }, false],
    ['a reply runs in another chat', { busyElsewhere: true }, false],
  ])('Send with %s: enabled %s', (_what, props, enabled) => {
    draw(props)
    expect((screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement).disabled).toBe(!enabled)
  })

  it('while generating the stop button replaces Send and calls onStop', () => {
    const { onStop } = draw({ generating: true })
    expect(screen.queryByRole('button', { name: 'Send' })).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Stop generating' }))
    expect(onStop).toHaveBeenCalledTimes(1)
  })

  it('Send calls onSend', () => {
    const { onSend } = draw()
    fireEvent.click(screen.getByRole('button', { name: 'Send' }))
    expect(onSend).toHaveBeenCalledTimes(1)
  })
})

describe('Composer: field, chips and hint line', () => {
  it('the placeholder says what to do', () => {
    const a = draw({ disabled: true, hint: 'Load a model to reply in this chat' })
    expect(a.field.placeholder).toBe('Load a model to reply in this chat')
    expect(a.field.disabled).toBe(true)
    a.view.unmount()
    const b = draw({ disabled: true })
    expect(b.field.placeholder).toBe('Download a model to begin')
    b.view.unmount()
    expect(draw().field.placeholder).toBe('Enter your prompt here…')
  })

  it('the field grows with its text up to 200 px', () => {
    const { field, rerender } = draw({ draft: 'a' })
    Object.defineProperty(field, 'scrollHeight', { configurable: true, get: () => (field.value.length > 10 ? 480 : 22) })
    rerender({ draft: 'ab' })
    expect(field.style.height).toBe('22px')
    rerender({ draft: 'a long text that wraps over many lines' })
    expect(field.style.height).toBe('200px')
  })

  it('text added at the end grows the field where it stands; any other change measures it from one row', () => {
    const { field, rerender } = draw({ draft: '' })
    // A row of 22 px holds 20 characters; the field scrolls what its height does not show.
    const content = () => 22 * Math.max(1, Math.ceil(field.value.length / 20))
    Object.defineProperty(field, 'scrollHeight', {
      configurable: true,
      get: () => (field.style.height === 'auto' ? content() : Math.max(content(), parseFloat(field.style.height) || 0)),
    })
    const height = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field.style), 'height')!
    let written: string[] = []
    Object.defineProperty(field.style, 'height', {
      configurable: true,
      get: () => height.get!.call(field.style),
      set: (value: string) => {
        written.push(value)
        height.set!.call(field.style, value)
      },
    })
    const cases: Array<[string, string, string[]]> = [
      ['Hello', '22px', ['22px']],
      ['Hello there, a text of three rows at twenty a row', '66px', ['66px']],
      ['Hello there, a text of three rows at twenty a row!', '66px', []],
      ['Hello', '22px', ['auto', '22px']],
      ['Jello', '22px', ['auto', '22px']],
      ['', '22px', ['auto', '22px']],
    ]
    for (const [draft, shown, steps] of cases) {
      written = []
      rerender({ draft })
      expect([draft, field.style.height, written]).toEqual([draft, shown, steps])
    }
  })

  it('chips show each attachment with its cost, and remove it by name', () => {
    const onRemoveAttachment = vi.fn()
    draw({ attachments: [pdf, picture], previews: { a2: 'data:image/png;base64,AAAA' }, onRemoveAttachment })
    const costs = [...document.querySelectorAll('.chip-cost')].map((c) => c.textContent)
    expect(costs).toEqual([`12 pages · ${(3456).toLocaleString()} tok`, '1 image · 613 tok'])
    expect(document.querySelector('.chip .thumb')?.getAttribute('src')).toBe('data:image/png;base64,AAAA')
    fireEvent.click(screen.getByRole('button', { name: 'Remove cat.png' }))
    expect(onRemoveAttachment).toHaveBeenCalledWith('a2')
  })

  it.each<[string, Partial<ComposerProps>, string, string]>([
    ['idle', {}, 'Enter to send · Shift+Enter for a new line', 'true'],
    ['idle with chats to switch', { canSwitchChats: true }, 'Enter to send · Shift+Enter for a new line · ↑ ↓ to switch chats', 'true'],
    ['generating', { generating: true }, 'Generating · Esc to stop', 'false'],
    ['busy elsewhere', { busyElsewhere: true }, 'Waiting for a reply in another chat', 'true'],
    ['files dragged over', { dropping: true, generating: true }, 'Drop to attach a PDF, Word file, ebook or text', 'false'],
  ])('hint line when %s', (_what, props, text, keys) => {
    draw(props)
    expect(hint().textContent).toBe(text)
    expect(hint().dataset.keys).toBe(keys)
  })
})
