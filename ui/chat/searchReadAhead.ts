// Reading the history for the chat search ahead of the palette, so that
// the first key typed finds every conversation already lower-cased. The
// reading runs in small slices while the page is idle, from the moment the
// store has listed the history, and follows the list as it changes: a
// conversation the store replaced (a streamed reply, a rename) is read
// again from its first changed message, one no longer listed is forgotten.
// Nothing is read while a reply streams: the engine shares the CPU with
// the page, and every slice would be taken from its tokens. The reading
// resumes a moment after the reply ends.

import { useEffect } from 'react'
import { forgetUnlisted, hasReading, listPlaces, prepareDateLabels, queryTokens, readCharacters, readForSearch, readingIsCurrent, readsSoFar, searchReadSoFar } from './search'
import type { Conversation } from './types'

/** The most a slice reads for, in milliseconds. */
export const SLICE_MS = 10
/** Between slices when the page has no idle callbacks (WebKitGTK has none): each slice is its own task, so input and frames come between. */
const SLICE_GAP_MS = 2
/** After a reply ends, before reading resumes. */
export const RESUME_AFTER_MS = 1500

/** A common letter: the warm-up search finds many conversations quickly. */
const WARM_UP_QUERY = 'e'

/** Runs a slice later; answers a function that calls it off. */
export interface SliceScheduler {
  /** `slice` is given the milliseconds it may take; it runs no sooner than `delayMs` from now. */
  schedule(slice: (budgetMs: number) => void, delayMs: number): () => void
}

type IdleWindow = typeof globalThis & {
  requestIdleCallback?: (run: (deadline: { timeRemaining(): number }) => void) => number
  cancelIdleCallback?: (id: number) => void
}

/** The page's idle callbacks where it has them, else a timer with room between slices. */
export const idleScheduler: SliceScheduler = {
  schedule(slice, delayMs) {
    const page = globalThis as IdleWindow
    const { requestIdleCallback, cancelIdleCallback } = page
    if (!requestIdleCallback || !cancelIdleCallback) {
      const timer = setTimeout(() => slice(SLICE_MS), Math.max(delayMs, SLICE_GAP_MS))
      return () => clearTimeout(timer)
    }
    let idle = -1
    const wait = () => {
      idle = requestIdleCallback.call(page, (deadline) => {
        idle = -1
        slice(Math.min(SLICE_MS, deadline.timeRemaining()))
      })
    }
    const timer = delayMs > 0 ? setTimeout(wait, delayMs) : null
    if (timer === null) wait()
    return () => {
      if (timer !== null) clearTimeout(timer)
      if (idle >= 0) cancelIdleCallback.call(page, idle)
    }
  },
}

export class SearchReadAhead {
  private list: readonly Conversation[] = []
  /** The next conversation of the list to look at in this pass. */
  private next = 0
  /** The pass over the list has ended and what it no longer lists is forgotten. */
  private swept = true
  private streaming = false
  private cancel: (() => void) | null = null
  /** Milliseconds spent reading, all slices together. */
  busyMs = 0
  /** When the first pass began and when the last one ended (the page's clock), for the bench. */
  firstPassAt: number | null = null
  lastPassEndedAt: number | null = null

  constructor(private readonly scheduler: SliceScheduler = idleScheduler) {}

  /** The listed conversations changed: a new pass looks at every one (the unchanged are passed quickly). */
  follow(list: readonly Conversation[]): void {
    if (list !== this.list) {
      this.list = list
      this.next = 0
      this.swept = false
    }
    this.plan(0)
  }

  /** A reply started or ended streaming. */
  setStreaming(streaming: boolean): void {
    if (streaming === this.streaming) return
    this.streaming = streaming
    if (streaming) this.stop()
    else this.plan(RESUME_AFTER_MS)
  }

  /** Whether the pass over the list as it stands has ended. */
  get done(): boolean {
    return this.swept
  }

  /** Calls off the slice planned, if any. */
  stop(): void {
    this.cancel?.()
    this.cancel = null
  }

  private plan(delayMs: number): void {
    if (this.streaming || this.swept || this.cancel) return
    this.cancel = this.scheduler.schedule((budget) => this.slice(budget), delayMs)
  }

  private slice(budgetMs: number): void {
    this.cancel = null
    if (this.streaming) return
    const list = this.list
    const began = performance.now()
    this.firstPassAt ??= began
    const end = began + budgetMs
    // At least one conversation a slice, so that the pass always ends.
    do {
      const conversation = list[this.next]
      if (conversation === undefined) break
      this.next++
      if (!readingIsCurrent(conversation)) readForSearch(conversation)
    } while (performance.now() < end)
    this.busyMs += performance.now() - began
    if (this.next < list.length) {
      this.plan(0)
      return
    }
    forgetUnlisted(list)
    // One search over what was read, answered to no one, the first time:
    // the page compiles the search's code now rather than on the first key.
    // As many results as the palette asks for: with room for one, nearly
    // every conversation was passed over on its title, and the first key
    // still ran the scoring and the snippets cold (over 1,000 stored
    // conversations: 20-28 ms to its rows, 17-19 ms after this search).
    // The date forms of the result rows are made with it.
    if (this.lastPassEndedAt === null && list.length > 0) {
      searchReadSoFar(list, WARM_UP_QUERY)
      prepareDateLabels()
    }
    this.swept = true
    this.lastPassEndedAt = performance.now()
  }
}

/** The one read-ahead of the page, shared by the shell and the palette. */
export const searchReadAhead = new SearchReadAhead()

/** Keeps the read-ahead on the listed conversations, paused while a reply streams. */
export function useSearchReadAhead(history: { readonly conversations: readonly Conversation[] }, streaming: boolean): void {
  useEffect(() => searchReadAhead.setStreaming(streaming), [streaming])
  // The list is asked for only when it can be read: while a reply streams
  // the store's snapshot changes every piece, and listing the history for
  // each would cost in proportion to its size. The stream's end follows
  // the list as it stands then.
  useEffect(() => {
    if (!streaming) searchReadAhead.follow(history.conversations)
  }, [history, streaming])
  useEffect(() => {
    // Under WebDriver only: the search bench reads how far the reading is
    // and what it keeps.
    if (navigator.webdriver) (window as unknown as { __keloSearch?: object }).__keloSearch = { readAhead: searchReadAhead, readCharacters, readsSoFar }
    return () => searchReadAhead.stop()
  }, [])
}

/**
 * Reads the listed conversations never read yet, about `budget` characters
 * of them (at least one conversation); answers whether every one has a
 * reading now. The palette calls it when a query finds the read-ahead
 * unfinished. Counted in characters, not time, so that an answer reads
 * as much on a slow machine as on a fast one.
 */
export function readListed(conversations: readonly Conversation[], budget: number): boolean {
  let read = 0
  for (const conversation of conversations) {
    if (hasReading(conversation)) continue
    if (read > 0 && read >= budget) return false
    readForSearch(conversation)
    read += conversation.title.length + 1
    for (const message of conversation.messages) read += message.content.length + 1
  }
  return true
}

/**
 * The most a slice listing places takes, in milliseconds: it runs between
 * keystrokes, and a key pressed meanwhile waits for it. The page holds a
 * chain of timers back 4 ms a turn, so slices of 4 ms worked half the
 * time they took, and the listing of a common word over 1,000
 * conversations (about 120 ms of work) was often not over by the next
 * keystroke of a quick typist.
 */
export const LIST_SLICE_MS = 8

/**
 * Lists, a slice at a time, the places of the query's last word in each
 * conversation (see `listPlaces`), so that the next keystroke, typing on,
 * looks for the longer word only there. Answers a function that stops it;
 * the palette stops it at the next keystroke.
 */
export function listPlacesAhead(
  conversations: readonly Conversation[],
  query: string,
  scheduler: SliceScheduler = idleScheduler,
): () => void {
  const words = queryTokens(query)
  let next = 0
  let cancel: (() => void) | null = null
  const slice = (budgetMs: number) => {
    cancel = null
    const end = performance.now() + Math.min(budgetMs, LIST_SLICE_MS)
    do {
      const conversation = conversations[next]
      if (conversation === undefined) return
      next++
      listPlaces(conversation, words)
    } while (performance.now() < end)
    if (next < conversations.length) cancel = scheduler.schedule(slice, 0)
  }
  cancel = scheduler.schedule(slice, 0)
  return () => cancel?.()
}
