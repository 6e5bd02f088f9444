import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { MessageBubble } from './MessageBubble'
import type { ChatMessage } from './types'

const reply = (fields: Partial<ChatMessage> = {}): ChatMessage => ({ id: 'r1', role: 'assistant', content: '', ...fields })

function draw(message: ChatMessage, streaming = false, onDelete = () => {}) {
  return render(<MessageBubble message={message} streaming={streaming} onDelete={onDelete} />)
}

afterEach(() => {
  vi.useRealTimers()
})

describe('MessageBubble: what a reply shows', () => {
  it.each([
    ['a finished empty reply', reply(), false, 'Stopped'],
    ['a finished reply of only thinking', reply({ content: '<think>plan the story' }), false, 'Stopped'],
    ['a reply after its thinking', reply({ content: '<think>plan</think>\n\nOnce upon a time' }), true, 'Once upon a time'],
    ['white space and line breaks as typed', reply({ content: 'one\n  two' }), false, 'one\n  two'],
  ])('%s', (_what, message, streaming, text) => {
    const { container } = draw(message, streaming)
    expect(container.querySelector('.content')?.textContent).toBe(text)
    expect(screen.queryByRole('img', { name: 'Writing' })).toBeNull()
  })

  it('a streaming reply with nothing visible shows the waiting dots, counting seconds from 3 on', () => {
    vi.useFakeTimers()
    const { container, rerender } = draw(reply({ content: '<think>hmm' }), true)
    expect(screen.getByRole('img', { name: 'Writing' }).querySelectorAll('span')).toHaveLength(3)
    act(() => void vi.advanceTimersByTime(2500))
    expect(container.querySelector('.dots-label')).toBeNull()
    act(() => void vi.advanceTimersByTime(1000))
    expect(container.querySelector('.dots-label')?.textContent).toBe('3s')
    act(() => void vi.advanceTimersByTime(2000))
    expect(container.querySelector('.dots-label')?.textContent).toBe('5s')

    // Visible text ends the wait; a later wait counts from 0 again.
    rerender(<MessageBubble message={reply({ content: 'Hi' })} streaming onDelete={() => {}} />)
    expect(screen.queryByRole('img', { name: 'Writing' })).toBeNull()
    rerender(<MessageBubble message={reply({ content: '' })} streaming onDelete={() => {}} />)
    expect(container.querySelector('.dots-label')).toBeNull()
  })

  it('a streaming reply that holds markup shows it as text', () => {
    const { container } = draw(reply({ content: '<img src=x onerror=alert(1)> **bold**' }), true)
    expect(container.querySelector('img')).toBeNull()
    expect(container.querySelector('.content')?.textContent).toBe('<img src=x onerror=alert(1)> bold')
    expect(container.querySelector('.content strong')?.textContent).toBe('bold')
  })
})

describe('MessageBubble: footer, files and delete', () => {
  it.each([
    [{ seconds: 3.2, tokensPerSec: 0 }, '3.2s'],
    [{ seconds: 12.4, tokensPerSec: 41.26 }, '12s · 41.3 tok/s'],
    [{ tokensPerSec: 8 }, '8.0 tok/s'],
    [{ seconds: 0, tokensPerSec: 0 }, null],
    [{ thinkSeconds: 4 }, null],
  ])('statistics %j show %j', (stats, text) => {
    const { container } = draw(reply({ content: 'Done', ...stats }))
    expect(container.querySelector('.bubble-foot')?.textContent ?? null).toBe(text)
  })

  it('a user message with only an attachment shows its file row and no text', () => {
    const message: ChatMessage = {
      id: 'u1',
      role: 'user',
      content: '',
      attachments: [{ id: 'd1', name: 'notes.pdf', kind: 'pdf', bytes: 10, tokens: 4, sectionCount: 1 }],
    }
    const { container } = draw(message)
    expect(container.querySelector('.bubble')?.className).toBe('bubble user')
    expect(container.querySelector('.bubble')?.getAttribute('data-mid')).toBe('u1')
    expect(container.querySelector('.bubble-file-name')?.textContent).toBe('notes.pdf')
    expect(container.querySelector('.content')).toBeNull()
  })

  it('the delete button calls onDelete at once', () => {
    const onDelete = vi.fn()
    draw(reply({ content: 'x' }), false, onDelete)
    const button = screen.getByRole('button', { name: 'Delete this message' })
    expect(button.getAttribute('title')).toBe('Delete this message')
    fireEvent.click(button)
    expect(onDelete).toHaveBeenCalledTimes(1)
  })
})
