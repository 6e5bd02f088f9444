// Searching the stored conversations as the user types: the words of a
// query, where they occur in a text (merged into marked ranges), the
// ranked results with a snippet of the first message that matched, and
// the short date shown beside each result. There is no index: every
// search scans every title and message, so the lower-cased form of each
// message is kept per message object (the store replaces a message when
// it changes), and a streamed piece re-reads only the reply it changed.

import { stripThinking } from './thinking'
import type { ChatMessage, Conversation } from './types'
import { cutText } from './text'

/** Characters of context kept before the first match in a snippet. */
export const SNIPPET_LEAD = 32
/** Characters of message text taken for a snippet. */
export const SNIPPET_LENGTH = 150
/** The most results listed. */
export const MAX_SEARCH_HITS = 40
/** The conversations listed while the query is empty. */
export const RECENT_CHATS = 12

/** [start, end) in UTF-16 code units. */
export type Range = [number, number]

export interface SearchHit {
  conversationId: string
  title: string
  titleRanges: Range[]
  /** A piece of the first message holding a query word; absent when only the title matched. */
  snippet?: string
  snippetRanges?: Range[]
  messageId?: string
  updatedAt: number
  score: number
}

const SPACE = /\s+/

/** The query's words, lower-cased; none for a blank query. */
export function queryTokens(query: string): string[] {
  return query
    .toLowerCase()
    .split(SPACE)
    .filter((word) => word !== '')
}

/**
 * A text lower-cased for matching. Lower-casing lengthens a few letters
 * (the capital I with a dot becomes two code units); for such a text,
 * `from` and `to` give, for each position of the lower-cased form, where
 * the letter it came from starts and ends in the text as written.
 */
interface Folded {
  lower: string
  from: Int32Array | null
  to: Int32Array | null
}

function fold(text: string): Folded {
  const lower = text.toLowerCase()
  // No letter lower-cases to fewer code units, so an equal length means
  // every position lines up.
  if (lower.length === text.length) return { lower, from: null, to: null }
  const from = new Int32Array(lower.length)
  const to = new Int32Array(lower.length)
  const parts: string[] = []
  let at = 0
  for (let i = 0; i < text.length; ) {
    const code = text.codePointAt(i)!
    const width = code > 0xffff ? 2 : 1
    const piece = text.slice(i, i + width).toLowerCase()
    for (let k = 0; k < piece.length; k++) {
      from[at + k] = i
      to[at + k] = i + width
    }
    parts.push(piece)
    at += piece.length
    i += width
  }
  // Per letter and whole-text lower-casing differ only for the final
  // sigma, which keeps its length either way: the joined letters serve.
  return { lower: parts.join(''), from, to }
}

function rangesIn(folded: Folded, words: readonly string[]): Range[] {
  const { lower, from, to } = folded
  const found: Range[] = []
  for (const word of words) {
    if (word === '') continue
    for (let p = lower.indexOf(word); p >= 0; p = lower.indexOf(word, p + word.length)) {
      const end = p + word.length
      found.push(from && to ? [from[p], to[end - 1]] : [p, end])
    }
  }
  if (found.length === 0) return []
  // Stable: ranges with the same start keep their order.
  found.sort((a, b) => a[0] - b[0])
  const merged: Range[] = [[found[0][0], found[0][1]]]
  for (let i = 1; i < found.length; i++) {
    const last = merged[merged.length - 1]
    const [start, end] = found[i]
    if (start <= last[1]) last[1] = Math.max(last[1], end)
    else merged.push([start, end])
  }
  return merged
}

/** Where the words occur in the text, as sorted ranges that neither overlap nor touch. */
export function matchRanges(text: string, words: readonly string[]): Range[] {
  return rangesIn(fold(text), words)
}

/** A message's searchable text (thinking and leading white space removed) and its lower-cased form. */
interface SearchText {
  content: string
  text: string
  folded: Folded
}

const searchTexts = new WeakMap<ChatMessage, SearchText>()

function searchText(message: ChatMessage): SearchText {
  const kept = searchTexts.get(message)
  if (kept && kept.content === message.content) return kept
  const text = stripThinking(message.content)
  const made = { content: message.content, text, folded: fold(text) }
  searchTexts.set(message, made)
  return made
}

const WHITE_RUN = /\s+/g

/** The piece of a message around its first match, white space runs collapsed. */
function snippetOf(text: string, firstMatch: number): string {
  let start = Math.max(0, firstMatch - SNIPPET_LEAD)
  // Never begin on the second half of a surrogate pair.
  if (start > 0 && isLowSurrogate(text.charCodeAt(start)) && isHighSurrogate(text.charCodeAt(start - 1))) start--
  const piece = cutText(text.slice(start), SNIPPET_LENGTH).replace(WHITE_RUN, ' ').trim()
  return (start > 0 ? '…' : '') + piece + (start + SNIPPET_LENGTH < text.length ? '…' : '')
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff
}

function isLowSurrogate(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff
}

/** The most matching messages that count towards a score. */
const MESSAGE_SCORE_CAP = 10

function searchOne(conversation: Conversation, words: readonly string[]): SearchHit | null {
  const titleFolded = fold(conversation.title)
  const titleRanges = rangesIn(titleFolded, words)
  const missing = new Set(words.filter((word) => !titleFolded.lower.includes(word)))
  let matching = 0
  let first: { message: ChatMessage; text: SearchText } | null = null
  for (const message of conversation.messages) {
    // Nothing further can change the result: every word is found, the
    // snippet is taken and the count is at its cap.
    if (matching >= MESSAGE_SCORE_CAP && missing.size === 0) break
    const text = searchText(message)
    if (text.text === '') continue
    const lower = text.folded.lower
    let matched = false
    for (const word of words) {
      if (!lower.includes(word)) continue
      matched = true
      missing.delete(word)
    }
    if (!matched) continue
    matching++
    first ??= { message, text }
  }
  if (missing.size > 0) return null
  const hit: SearchHit = {
    conversationId: conversation.id,
    title: conversation.title,
    titleRanges,
    updatedAt: conversation.updatedAt,
    score: 100 * titleRanges.length + Math.min(matching, MESSAGE_SCORE_CAP),
  }
  if (first) {
    const snippet = snippetOf(first.text.text, rangesIn(first.text.folded, words)[0][0])
    hit.snippet = snippet
    hit.snippetRanges = matchRanges(snippet, words)
    hit.messageId = first.message.id
  }
  return hit
}

const lastOutcome = new WeakMap<Conversation, { key: string; hit: SearchHit | null }>()

/**
 * The conversations holding every word of the query (in the title or in
 * any message), best first: title matches weigh 100 each, matching
 * messages 1 each up to 10; ties go to the most recently updated.
 */
export function searchConversations(
  conversations: readonly Conversation[],
  query: string,
  limit: number = MAX_SEARCH_HITS,
): SearchHit[] {
  const words = [...new Set(queryTokens(query))]
  if (words.length === 0) return []
  const key = words.join('\u0000')
  const hits: SearchHit[] = []
  for (const conversation of conversations) {
    // A conversation unchanged since the last search with the same words
    // (the store replaces one when it changes) gives the same answer.
    let kept = lastOutcome.get(conversation)
    if (!kept || kept.key !== key) {
      kept = { key, hit: searchOne(conversation, words) }
      lastOutcome.set(conversation, kept)
    }
    if (kept.hit) hits.push(kept.hit)
  }
  // Stable: equal in both keep the given order.
  hits.sort((a, b) => b.score - a.score || b.updatedAt - a.updatedAt)
  return hits.slice(0, Math.max(0, limit))
}

const DAY_MS = 86_400_000

function localMidnight(time: number): Date {
  const day = new Date(time)
  day.setHours(0, 0, 0, 0)
  return day
}

/** "Today", "Yesterday", else the short month and day (and the year when it is not this one). */
export function searchDateLabel(time: number, now: number = Date.now(), locale?: string | string[]): string {
  const then = localMidnight(time)
  const today = localMidnight(now)
  // A day across a daylight-saving change is 23 or 25 hours: rounding
  // gives the calendar count.
  const days = Math.round((today.getTime() - then.getTime()) / DAY_MS)
  if (days <= 0) return 'Today'
  if (days === 1) return 'Yesterday'
  if (then.getFullYear() === today.getFullYear())
    return new Date(time).toLocaleDateString(locale, { month: 'short', day: 'numeric' })
  return new Date(time).toLocaleDateString(locale, { month: 'short', day: 'numeric', year: 'numeric' })
}
