// The chat search: a palette over the whole window. Typing lists the
// conversations holding every word, best first, with their matches marked;
// with nothing typed it lists the most recent ones. The arrow keys move
// the cursor, Enter or a click opens the row, Escape or a press outside
// closes it.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react'
import { FramedTextField, type FramedTextFieldHandle } from '../shell/FramedTextField'
import { ChatIcon, SearchIcon } from '../shell/icons'
import { HighlightedText } from './HighlightedText'
import { forgetAnswers, RECENT_CHATS, searchConversations, searchDateLabel, searchReadSoFar, type Range } from './search'
import { listPlacesAhead, readListed } from './searchReadAhead'
import type { Conversation } from './types'
import '../styles/palette.css'

/** The window event that asks the frame to show the palette. */
export const OPEN_SEARCH_EVENT = 'kelo:open-search'

/** Shows the chat search, from anywhere in the page (a button, a menu). */
export function openChatSearch(): void {
  window.dispatchEvent(new Event(OPEN_SEARCH_EVENT))
}

/**
 * The palette's text faces (the titles' weight, the marks' bold, the
 * snippets' and dates' sizes), laid out once out of sight with the frame:
 * the first layout that uses a face loads it, and results drawn for the
 * first time took 20–33 ms longer to lay out, on the user's first keystroke.
 */
export function PaletteFaces() {
  return (
    <div className="palette-faces" aria-hidden="true">
      <span className="palette-faces-title">
        Aa <mark>Aa</mark>
      </span>
      <span className="palette-faces-snippet">
        Aa <mark>Aa</mark>
      </span>
      <span className="palette-faces-date">12</span>
    </div>
  )
}

export interface SearchPaletteProps {
  /** The listed conversations (those with messages), in the store's order. */
  conversations: Conversation[]
  onOpen: (conversationId: string, messageId?: string) => void
  onClose: () => void
}

interface Row {
  id: string
  title: string
  titleRanges?: Range[]
  snippet?: string
  snippetRanges?: Range[]
  messageId?: string
  updatedAt: number
}

/**
 * When a query finds conversations not read yet (the palette opened
 * before the read-ahead ended), the characters read before each answer
 * (a few milliseconds' work): the conversations read so far are searched
 * at once, and the answer grows, a task at a time, until every one is read.
 */
export const READ_AT_ONCE = 400_000

/**
 * The result rows drawn in the frame after a keystroke: more than a tall
 * window's list shows. The rest follow once that frame is drawn: each row
 * is laid out with its text when it first comes, and the 24 out of view
 * only delayed the rows the user looks at.
 */
export const ROWS_AT_ONCE = 16

/** The keys the palette takes for itself while it is shown. */
const PALETTE_KEYS = new Set(['Escape', 'ArrowDown', 'ArrowUp', 'Enter'])

export function SearchPalette({ conversations, onOpen, onClose }: SearchPaletteProps) {
  const [query, setQuery] = useState('')
  const [cursor, setCursor] = useState(0)
  const fieldRef = useRef<FramedTextFieldHandle>(null)
  const listRef = useRef<HTMLDivElement>(null)

  const [reading, setReading] = useState(0)

  const searching = query.trim() !== ''
  const { results, complete } = useMemo(() => {
    if (!searching) return { results: [], complete: true }
    const complete = readListed(conversations, READ_AT_ONCE)
    return { results: complete ? searchConversations(conversations, query) : searchReadSoFar(conversations, query), complete }
    // `reading` counts the rounds of reading the rest.
  }, [searching, conversations, query, reading])
  const rows = useMemo<Row[]>(
    () =>
      searching
        ? results.map((hit) => ({ ...hit, id: hit.conversationId }))
        : conversations.slice(0, RECENT_CHATS).map((c) => ({ id: c.id, title: c.title, updatedAt: c.updatedAt })),
    [searching, results, conversations],
  )

  // The rows drawn: the first few of a new list, then all of it.
  const [whole, setWhole] = useState<Row[] | null>(null)
  const partial = whole !== rows && rows.length > ROWS_AT_ONCE
  const drawn = partial ? rows.slice(0, ROWS_AT_ONCE) : rows
  useEffect(() => {
    if (!partial) return
    let timer: ReturnType<typeof setTimeout> | undefined
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setWhole(rows), 0)
    })
    return () => {
      cancelAnimationFrame(frame)
      clearTimeout(timer)
    }
  }, [partial, rows])

  const changeQuery = (text: string) => {
    setQuery(text)
    setCursor(0)
  }

  const open = (row: Row) => onOpen(row.id, row.messageId)

  useEffect(() => {
    fieldRef.current?.focus()
    // The answers kept for erasing back are held only while the palette
    // is shown (the readings stay for the next time).
    return forgetAnswers
  }, [])

  // The rest of the history, read in the tasks that follow.
  useEffect(() => {
    if (complete) return
    const next = setTimeout(() => setReading((n) => n + 1), 0)
    return () => clearTimeout(next)
  }, [complete, results])

  // Once the answer is drawn, between keystrokes: the places of the word
  // being typed, which the next key most likely lengthens.
  useEffect(() => {
    if (!searching || !complete) return
    let stop: (() => void) | null = null
    const frame = requestAnimationFrame(() => {
      stop = listPlacesAhead(conversations, query)
    })
    return () => {
      cancelAnimationFrame(frame)
      stop?.()
    }
  }, [searching, complete, conversations, query])

  // Keys reach the operations as they stand now.
  const latest = useRef({ rows, cursor, open, onClose })
  latest.current = { rows, cursor, open, onClose }
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!PALETTE_KEYS.has(event.key)) return
      // These keys belong to the palette while it is shown: the frame's
      // own handling (Escape stopping a reply, the arrows stepping chats)
      // must not act on the conversation behind it.
      event.stopPropagation()
      const now = latest.current
      if (event.key === 'Escape') {
        now.onClose()
        return
      }
      event.preventDefault()
      if (event.key === 'ArrowDown') setCursor((c) => Math.max(0, Math.min(c + 1, now.rows.length - 1)))
      else if (event.key === 'ArrowUp') setCursor((c) => Math.max(0, c - 1))
      else {
        const row = now.rows[now.cursor]
        if (row) now.open(row)
      }
    }
    // Captured on the window, before the frame's listener sees the key.
    window.addEventListener('keydown', onKey, true)
    return () => window.removeEventListener('keydown', onKey, true)
  }, [])

  // Also once the row under the cursor is drawn (the rest of a list); in
  // the same drawing, so no frame shows the cursor out of view.
  const cursorDrawn = cursor < drawn.length
  useLayoutEffect(() => {
    const row = listRef.current?.querySelector<HTMLElement>('.palette-row[data-cursor="true"]')
    row?.scrollIntoView?.({ block: 'nearest' })
  }, [cursor, cursorDrawn])

  return (
    <div className="palette-backdrop" onMouseDown={onClose}>
      <div className="palette" role="dialog" aria-label="Search chats" onMouseDown={(e) => e.stopPropagation()}>
        <div className="palette-field">
          <SearchIcon size={17} />
          <FramedTextField className="palette-input" label="Search chats" placeholder="Search chats" onChange={changeQuery} fieldRef={fieldRef} />
          {query !== '' && (
            <button
              type="button"
              className="palette-clear"
              aria-label="Clear search"
              onClick={() => {
                fieldRef.current?.setValue('')
                changeQuery('')
                fieldRef.current?.focus()
              }}
            >
              ✕
            </button>
          )}
        </div>
        <div className="palette-label">{searching ? 'Results' : 'Recent'}</div>
        <div className="palette-list" ref={listRef} data-busy={complete ? undefined : 'true'}>
          {searching && complete && rows.length === 0 && (
            <div className="palette-empty">
              <ChatIcon size={20} />
              <span>No chats match “{query.trim()}”</span>
            </div>
          )}
          {drawn.map((row, i) => (
            <button
              type="button"
              key={row.id}
              className="palette-row"
              data-cursor={i === cursor ? 'true' : 'false'}
              onMouseEnter={() => setCursor(i)}
              onClick={() => open(row)}
            >
              <span className="palette-row-main">
                <span className="palette-row-title">
                  <HighlightedText text={row.title} ranges={row.titleRanges} />
                </span>
                {row.snippet !== undefined && (
                  <span className="palette-row-snippet">
                    <HighlightedText text={row.snippet} ranges={row.snippetRanges} />
                  </span>
                )}
              </span>
              <span className="palette-row-date">{searchDateLabel(row.updatedAt)}</span>
            </button>
          ))}
        </div>
      </div>
    </div>
  )
}
