import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { HighlightedText } from './HighlightedText'
import { forgetSearch, MAX_SEARCH_HITS, readForSearch, searchConversations } from './search'
import { READ_AT_ONCE, ROWS_AT_ONCE, SearchPalette } from './SearchPalette'
import type { Conversation } from './types'

const NOW = new Date(2026, 5, 10, 12).getTime()
const DAY = 86_400_000

function chat(id: string, title: string, contents: string[], updatedAt = NOW): Conversation {
  return {
    id,
    title,
    createdAt: 0,
    updatedAt,
    messages: contents.map((content, i) => ({ id: `${id}-${i}`, role: i % 2 ? 'assistant' : 'user', content })),
  }
}

const history = [
  chat('trip', 'Paris trip', ['Plan a trip to Paris', 'Book the hotel near the river'], NOW),
  chat('cake', 'Baking', ['A recipe for cake', 'Flour, sugar and a hotel pan'], NOW - DAY),
  chat('cats', 'Hotel for cats', ['Where can my cat stay?'], NOW - 3 * DAY),
]

let scrolled: Element[] = []
beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ['Date'] })
  scrolled = []
  Element.prototype.scrollIntoView = function (this: Element) {
    scrolled.push(this)
  }
})
afterEach(() => {
  vi.useRealTimers()
  delete (Element.prototype as Partial<Element>).scrollIntoView
})

function draw(conversations = history) {
  const onOpen = vi.fn()
  const onClose = vi.fn()
  const view = render(<SearchPalette conversations={conversations} onOpen={onOpen} onClose={onClose} />)
  return { onOpen, onClose, view, field: searchField() }
}

/** The field, in the frame it is drawn in. */
const searchField = () => {
  const frame = screen.getByTitle('Search chats') as HTMLIFrameElement
  return within(frame.contentDocument!.body).getByPlaceholderText('Search chats') as HTMLInputElement
}
const type = (field: HTMLInputElement, text: string) => fireEvent.input(field, { target: { value: text } })
const key = (name: string) => {
  const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true })
  act(() => void (document.activeElement ?? window).dispatchEvent(event))
  return event
}
const rows = () => [...document.querySelectorAll<HTMLElement>('.palette-row')]
const titles = () => rows().map((r) => r.querySelector('.palette-row-title')!.textContent)
const cursorAt = () => rows().findIndex((r) => r.dataset.cursor === 'true')
const label = () => document.querySelector('.palette-label')?.textContent

describe('SearchPalette: the recent list', () => {
  it('opens focused on an empty field, listing the first 12 conversations in order without marks or snippets', () => {
    const many = Array.from({ length: 15 }, (_, i) => chat(`c${i}`, `Chat ${i}`, ['hello'], NOW - i * DAY))
    const { field } = draw(many)
    expect(document.activeElement).toBe(screen.getByTitle('Search chats'))
    expect(field.ownerDocument.activeElement).toBe(field)
    expect(field.value).toBe('')
    expect(label()).toBe('Recent')
    expect(titles()).toEqual(many.slice(0, 12).map((c) => c.title))
    expect(document.querySelector('.palette mark')).toBeNull()
    expect(document.querySelector('.palette-row-snippet')).toBeNull()
    expect([...document.querySelectorAll('.palette-row-date')].slice(0, 2).map((d) => d.textContent)).toEqual(['Today', 'Yesterday'])
    expect(document.querySelector('.palette-clear')).toBeNull()
    expect(cursorAt()).toBe(0)
  })

  it('a query of spaces still lists Recent, with the clear button shown', () => {
    const { field } = draw()
    type(field, '   ')
    expect(label()).toBe('Recent')
    expect(titles()).toEqual(['Paris trip', 'Baking', 'Hotel for cats'])
    const clear = screen.getByRole('button', { name: 'Clear search' })
    expect(clear.textContent).toBe('✕')
    fireEvent.click(clear)
    expect(field.value).toBe('')
    expect(document.querySelector('.palette-clear')).toBeNull()
  })
})

describe('SearchPalette: results', () => {
  it('lists the results best first with their marks, snippets and dates', () => {
    const { field } = draw()
    type(field, 'hotel')
    expect(label()).toBe('Results')
    expect(titles()).toEqual(['Hotel for cats', 'Paris trip', 'Baking'])
    const [first, second] = rows()
    expect([...first.querySelectorAll('.palette-row-title mark')].map((m) => m.textContent)).toEqual(['Hotel'])
    expect(first.querySelector('.palette-row-snippet')).toBeNull()
    expect(second.querySelector('.palette-row-snippet')!.innerHTML).toBe('Book the <mark>hotel</mark> near the river')
    expect(second.querySelector('.palette-row-date')!.textContent).toBe('Today')
    expect(rows()[2].querySelector('.palette-row-date')!.textContent).toBe('Yesterday')
  })

  it('no results: the empty block with the trimmed query, and Enter opens nothing', () => {
    const { field, onOpen } = draw()
    type(field, '  zebra  ')
    expect(label()).toBe('Results')
    expect(rows()).toHaveLength(0)
    expect(document.querySelector('.palette-empty')!.textContent).toBe('No chats match “zebra”')
    expect(document.querySelector('.palette-empty svg')!.getAttribute('width')).toBe('20')
    expect(key('Enter').defaultPrevented).toBe(true)
    expect(onOpen).not.toHaveBeenCalled()
  })

  it('follows the list as it changes (a reply being written)', () => {
    const { field, view, onOpen, onClose } = draw()
    type(field, 'river')
    expect(titles()).toEqual(['Paris trip'])
    const grown = [history[0], { ...history[1], messages: [...history[1].messages, { id: 'cake-2', role: 'assistant' as const, content: 'By the river' }] }, history[2]]
    view.rerender(<SearchPalette conversations={grown} onOpen={onOpen} onClose={onClose} />)
    expect(titles()).toEqual(['Paris trip', 'Baking'])
  })
})

describe('SearchPalette: opened before the history is all read', () => {
  // 40 conversations of about 25,000 characters: each answer reads some
  // 16 of them, so the whole takes three rounds.
  const filler = 'Plain words about the weather and the garden, nothing more. '.repeat(17)
  const big = Array.from({ length: 40 }, (_, i) =>
    chat(`c${i}`, `Chat ${i}`, Array.from({ length: 25 }, (_, m) => (i === 2 && m === 20 ? `${filler} a brass lantern` : filler)), NOW - i * DAY),
  )
  big[39] = { ...big[39], title: 'Lantern night' }
  const busy = () => document.querySelector('.palette-list')!.getAttribute('data-busy')

  beforeEach(() => {
    forgetSearch()
    expect(big.reduce((n, c) => n + c.messages.length * filler.length, 0)).toBeGreaterThan(2 * READ_AT_ONCE)
  })

  it('lists at once what is read, then the rest as it arrives, ending with the whole answer', async () => {
    // The read-ahead got as far as the fifth conversation.
    for (const c of big.slice(0, 5)) readForSearch(c)
    const { field } = draw(big)
    type(field, 'lantern')
    expect(titles()).toEqual(['Chat 2'])
    expect(busy()).toBe('true')
    await waitFor(() => expect(busy()).toBeNull())
    expect(titles()).toEqual(['Lantern night', 'Chat 2'])
    expect(titles()).toEqual(searchConversations(big, 'lantern').map((h) => h.title))
    expect(rows()[1].querySelector('.palette-row-snippet mark')!.textContent).toBe('lantern')
  })

  it('says that nothing matches only once everything is read', async () => {
    const { field } = draw(big)
    type(field, 'zebra')
    expect(label()).toBe('Results')
    expect(busy()).toBe('true')
    expect(document.querySelector('.palette-empty')).toBeNull()
    await waitFor(() => expect(busy()).toBeNull())
    expect(document.querySelector('.palette-empty')!.textContent).toBe('No chats match “zebra”')
  })
})

describe('SearchPalette: a long list', () => {
  const many = Array.from({ length: 45 }, (_, i) => chat(`c${i}`, `Chat ${i}`, [`a lantern number ${i}`], NOW - i * 60_000))

  it('the first rows come in the frame after the keystroke, the rest after it; the cursor may go past them and is shown once they come', async () => {
    const { field, onOpen } = draw(many)
    type(field, 'lantern')
    expect(rows()).toHaveLength(ROWS_AT_ONCE)
    for (let i = 0; i < 20; i++) key('ArrowDown')
    expect(cursorAt()).toBe(-1)
    await waitFor(() => expect(rows()).toHaveLength(MAX_SEARCH_HITS))
    expect(titles()).toEqual(searchConversations(many, 'lantern').map((hit) => hit.title))
    expect(cursorAt()).toBe(20)
    expect(scrolled.at(-1)).toBe(rows()[20])
    key('Enter')
    expect(onOpen).toHaveBeenCalledWith('c20', 'c20-0')
    // A short list comes whole at once; a long one starts over with its first rows.
    type(field, 'lantern number 1')
    expect(titles()).toEqual(searchConversations(many, 'lantern number 1').map((hit) => hit.title))
    type(field, 'number')
    expect(rows()).toHaveLength(ROWS_AT_ONCE)
    await waitFor(() => expect(rows()).toHaveLength(MAX_SEARCH_HITS))
  })
})

describe('SearchPalette: the keyboard', () => {
  it('arrows move the cursor within the rows, their default prevented; a new query puts it back at the top', () => {
    const { field } = draw()
    type(field, 'hotel')
    expect(key('ArrowDown').defaultPrevented).toBe(true)
    expect(cursorAt()).toBe(1)
    key('ArrowDown')
    key('ArrowDown')
    expect(cursorAt()).toBe(2)
    expect(scrolled.at(-1)).toBe(rows()[2])
    expect(key('ArrowUp').defaultPrevented).toBe(true)
    key('ArrowUp')
    key('ArrowUp')
    expect(cursorAt()).toBe(0)
    key('ArrowDown')
    type(field, 'hotel ')
    expect(cursorAt()).toBe(0)
  })

  it.each([
    ['a message hit opens at its message', 'river', 0, ['trip', 'trip-1']],
    ['a title-only hit opens with no message', 'cats', 0, ['cats', undefined]],
    ['the row under the cursor is the one opened', 'hotel', 2, ['cake', 'cake-1']],
    ['a recent conversation opens with no message', '', 1, ['cake', undefined]],
  ])('Enter: %s', (_, query, downs, opened) => {
    const { field, onOpen } = draw()
    type(field, query)
    for (let i = 0; i < downs; i++) key('ArrowDown')
    expect(key('Enter').defaultPrevented).toBe(true)
    expect(onOpen).toHaveBeenCalledTimes(1)
    expect(onOpen).toHaveBeenCalledWith(...opened)
  })

  it('Escape closes, and the frame behind does not see it (so it stops no reply); other keys pass', () => {
    const { onClose } = draw()
    const behind = vi.fn()
    window.addEventListener('keydown', behind)
    try {
      key('Escape')
      expect(onClose).toHaveBeenCalledTimes(1)
      key('ArrowDown')
      key('Enter')
      expect(behind).not.toHaveBeenCalled()
      key('k')
      expect(behind).toHaveBeenCalledTimes(1)
    } finally {
      window.removeEventListener('keydown', behind)
    }
  })

  it('its key listener goes with it', () => {
    const { view, onClose } = draw()
    view.unmount()
    key('Escape')
    expect(onClose).not.toHaveBeenCalled()
  })
})

describe('SearchPalette: the pointer', () => {
  it('a press on the backdrop closes; a press inside the box does not', () => {
    const { onClose, field } = draw()
    fireEvent.mouseDown(field)
    fireEvent.mouseDown(document.querySelector('.palette-list')!)
    expect(onClose).not.toHaveBeenCalled()
    fireEvent.mouseDown(document.querySelector('.palette-backdrop')!)
    expect(onClose).toHaveBeenCalledTimes(1)
  })

  it('the pointer entering a row moves the cursor; a click opens the row', () => {
    const { field, onOpen } = draw()
    type(field, 'hotel')
    fireEvent.mouseEnter(rows()[1])
    expect(cursorAt()).toBe(1)
    fireEvent.click(rows()[2])
    expect(onOpen).toHaveBeenCalledWith('cake', 'cake-1')
  })
})

describe('HighlightedText', () => {
  it.each<[string, string, [number, number][], string]>([
    ['no ranges: the text unchanged', 'plain text', [], 'plain text'],
    ['a range at the start', 'cat nap', [[0, 3]], '<mark>cat</mark> nap'],
    ['a range at the end', 'the cat', [[4, 7]], 'the <mark>cat</mark>'],
    ['the whole text', 'cat', [[0, 3]], '<mark>cat</mark>'],
    ['several ranges', 'a cat, a dog.', [[2, 5], [9, 12]], 'a <mark>cat</mark>, a <mark>dog</mark>.'],
  ])('%s', (_, text, ranges, html) => {
    const { container } = render(<HighlightedText text={text} ranges={ranges} />)
    expect(container.innerHTML).toBe(html)
  })
})
