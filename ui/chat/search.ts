// Searching the stored conversations as the user types: the words of a
// query, where they occur in a text (merged into marked ranges), the
// ranked results with a snippet of the first message that matched, and
// the short date shown beside each result. There is no index: a search
// reads the titles and messages themselves, in a lower-cased form of each
// conversation kept for the life of the page (read ahead in idle time,
// see searchReadAhead.ts, and brought up to date as conversations change:
// a streamed piece re-reads only the reply it changed). Typing on narrows
// the last answer: a conversation that lacked a word is not searched for
// a longer one, and a word found at few places is looked for only there.
// Once the answer is full, a conversation further down that cannot rank
// among it is passed over on its title alone. Between keystrokes, the
// places of the word being typed are listed ahead (`listPlaces`), so that
// the next letter is looked for only there.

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

/** A message's searchable text: thinking and leading white space removed. */
function visibleText(message: ChatMessage): string {
  return stripThinking(message.content)
}

/**
 * A conversation read for searching: its title lower-cased, and the
 * lower-cased text of its messages joined by line breaks (a query word
 * holds no white space, so no match spans two messages), with which
 * message each part is and where it starts. Most conversations hold no
 * thinking and no letter that lower-cases longer: their contents are
 * lower-cased as one text, and every message is a part, position for
 * position (an empty message, or leading white space, holds no word and
 * changes nothing about what matches). The others are read message by
 * message through their visible text.
 *
 * Kept per conversation for the life of the page and brought up to date
 * when the store replaces the conversation (it does on every change): a
 * new title is lower-cased alone, and of the messages only those from the
 * first one that changed are read again (a streamed reply changes the
 * last one).
 */
interface ConversationText {
  /** The conversation this was read from. */
  conversation: Conversation
  title: Folded
  joined: string
  /** For each part: the index of its message, and where it starts in `joined`. */
  message: Int32Array
  start: Int32Array
}

/** The last reading of each conversation, by id. */
const readings = new Map<string, ConversationText>()

/** How many times a conversation was read (or read again after a change). */
let readsDone = 0

/** Both tags of a thinking block end so; a text without it holds no thinking. */
const THINK_TAG_END = 'think>'

function lowerPart(message: ChatMessage): string {
  const lower = message.content.toLowerCase()
  return lower.includes(THINK_TAG_END) ? fold(visibleText(message)).lower : lower
}

/**
 * The contents of `messages` from `from` on, joined by line breaks and
 * lower-cased as one text; null when lower-casing moved a position or
 * some message may hold thinking.
 */
function lowerWhole(messages: readonly ChatMessage[], from: number): string | null {
  const raw = messages.length - from === 1 ? messages[from].content : messages.slice(from).map((m) => m.content).join('\n')
  const lower = raw.toLowerCase()
  return lower.length === raw.length && !lower.includes(THINK_TAG_END) ? lower : null
}

/** Where part `p` of a reading ends in its `joined`. */
function partEnd(text: ConversationText, p: number): number {
  return p + 1 < text.start.length ? text.start[p + 1] - 1 : text.joined.length
}

function conversationText(conversation: Conversation): ConversationText {
  const old = readings.get(conversation.id)
  if (old?.conversation === conversation) return old
  const { messages } = conversation
  const title = old && old.conversation.title === conversation.title ? old.title : fold(conversation.title)
  if (old && old.conversation.messages === messages) {
    const text = { ...old, conversation, title }
    readings.set(conversation.id, text)
    return text
  }
  // The messages unchanged from the start keep their parts (the same
  // text serves, also in a new message object).
  let same = 0
  if (old) {
    const before = old.conversation.messages
    const most = Math.min(before.length, messages.length)
    while (same < most && (before[same] === messages[same] || before[same].content === messages[same].content)) same++
  }
  readsDone++
  let keptParts = 0
  if (old) while (keptParts < old.message.length && old.message[keptParts] < same) keptParts++
  const message: number[] = []
  const start: number[] = []
  const pieces: string[] = []
  let at = 0
  if (old && keptParts > 0) {
    for (let p = 0; p < keptParts; p++) {
      message.push(old.message[p])
      start.push(old.start[p])
    }
    const end = partEnd(old, keptParts - 1)
    pieces.push(old.joined.slice(0, end))
    at = end + 1
  }
  if (same < messages.length) {
    const whole = lowerWhole(messages, same)
    if (whole !== null) {
      for (let i = same; i < messages.length; i++) {
        message.push(i)
        start.push(at)
        at += messages[i].content.length + 1
      }
      pieces.push(whole)
    } else {
      for (let i = same; i < messages.length; i++) {
        const part = lowerPart(messages[i]).trimStart()
        if (part === '') continue
        message.push(i)
        start.push(at)
        at += part.length + 1
        pieces.push(part)
      }
    }
  }
  const text: ConversationText = {
    conversation,
    title,
    joined: pieces.length === 1 ? pieces[0] : pieces.join('\n'),
    message: Int32Array.from(message),
    start: Int32Array.from(start),
  }
  readings.set(conversation.id, text)
  return text
}

/** Reads a conversation ahead of a search, or brings its reading up to date. */
export function readForSearch(conversation: Conversation): void {
  conversationText(conversation)
}

/** Whether the conversation has been read for searching (perhaps before its latest change). */
export function hasReading(conversation: Conversation): boolean {
  return readings.has(conversation.id)
}

/** Whether the reading kept for the conversation is of this very object. */
export function readingIsCurrent(conversation: Conversation): boolean {
  return readings.get(conversation.id)?.conversation === conversation
}

/** The characters held by what searching keeps (the lower-cased titles and texts). */
export function readCharacters(): number {
  let n = 0
  for (const text of readings.values()) n += text.joined.length + text.title.lower.length
  return n
}

/** How many times a conversation was read, first or after a change. */
export function readsSoFar(): number {
  return readsDone
}

/** Forgets the readings of conversations no longer listed. */
export function forgetUnlisted(conversations: readonly Conversation[]): void {
  if (readings.size <= conversations.length) return
  const listed = new Set(conversations.map((c) => c.id))
  for (const id of readings.keys()) if (!listed.has(id)) readings.delete(id)
}

/** The part of `joined` that holds position `at`. */
function partAt(text: ConversationText, at: number): number {
  let low = 0
  let high = text.start.length - 1
  while (low < high) {
    const mid = (low + high + 1) >> 1
    if (text.start[mid] <= at) low = mid
    else high = mid - 1
  }
  return low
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

/** A conversation that qualified, ranked; its hit is completed only when listed. */
interface Scored {
  conversation: Conversation
  words: readonly string[]
  titleRanges: Range[]
  score: number
  /** The index of the first matching message, or -1. */
  first: number
  hit?: SearchHit
}

/**
 * A word found in a conversation no more often than this has all its
 * places listed by the search: a longer word typed after it, holding it,
 * is then looked for only at those places instead of through the whole
 * text. A word found more often is counted the usual way.
 */
const KEPT_PLACES = 16
/** Shorter words are found nearly everywhere: their places are not listed. */
const PLACED_LENGTH = 3

/** Every place of `word` in `joined` (overlapping ones too), or null past `most`. */
function allPlaces(joined: string, word: string, most: number = KEPT_PLACES): Int32Array | null {
  const found: number[] = []
  for (let p = joined.indexOf(word); p >= 0; p = joined.indexOf(word, p + 1)) {
    if (found.length === most) return null
    found.push(p)
  }
  return Int32Array.from(found)
}

/**
 * Every place of `word`, from the listed places of an earlier word inside
 * it: each place of the word holds the earlier word at the same offset.
 * Null when no earlier word lies inside it.
 */
function placesWithin(joined: string, word: string, earlier: Outcome): Int32Array | null {
  let inner: string | null = null
  let innerPlaces: Int32Array | null = null
  for (let e = 0; e < earlier.places.length; e++) {
    const places = earlier.places[e]
    if (places && word.includes(earlier.words[e]) && (innerPlaces === null || places.length < innerPlaces.length)) {
      inner = earlier.words[e]
      innerPlaces = places
    }
  }
  return inner === null || innerPlaces === null ? null : placesHolding(joined, word, inner, innerPlaces)
}

/**
 * Every place of `word`, from every place of `inner`, which it holds: at
 * each, only the letters around the inner word are compared (one, typing
 * on), a letter at a time (far cheaper than comparing a piece of text).
 */
function placesHolding(joined: string, word: string, inner: string, innerPlaces: Int32Array): Int32Array {
  const offset = word.indexOf(inner)
  const after = offset + inner.length
  const last = joined.length - word.length
  const found: number[] = []
  for (let i = 0; i < innerPlaces.length; i++) {
    const at = innerPlaces[i] - offset
    if (at >= 0 && at <= last && lettersAt(joined, at, word, 0, offset) && lettersAt(joined, at, word, after, word.length)) found.push(at)
  }
  return Int32Array.from(found)
}

/** Whether `text` holds the letters `from`..`to` of `word` where the word would start at `at`. */
function lettersAt(text: string, at: number, word: string, from: number, to: number): boolean {
  for (let k = from; k < to; k++) if (text.charCodeAt(at + k) !== word.charCodeAt(k)) return false
  return true
}

/**
 * The most places of a word listed ahead in one conversation: a word found
 * more often (a common short one) is so likely found anyway that listing
 * it would cost more than it saves.
 */
const LISTED_PLACES = 1024

/**
 * Every place of one word in a conversation, listed between keystrokes
 * for the word being typed (`listPlaces`), by conversation id: for that
 * very conversation object only. Kept while the palette is shown. The
 * places are also kept grouped by the letter that follows them, so that
 * the next letter typed takes its group instead of checking every place.
 */
const listedPlaces = new Map<string, { conversation: Conversation; word: string; places: Int32Array; byNext: Map<number, Int32Array> }>()

/** No places (shared: never changed). */
const NONE_FOUND = new Int32Array(0)

/** The places of `word` grouped by the letter after them, in order within each group; a place at the very end is in none. */
function byNextLetter(joined: string, word: string, places: Int32Array): Map<number, Int32Array> {
  const groups = new Map<number, number[]>()
  for (let i = 0; i < places.length; i++) {
    const next = joined.charCodeAt(places[i] + word.length)
    if (Number.isNaN(next)) continue // the end of the text
    const group = groups.get(next)
    if (group) group.push(places[i])
    else groups.set(next, [places[i]])
  }
  const grouped = new Map<number, Int32Array>()
  for (const [next, group] of groups) grouped.set(next, Int32Array.from(group))
  return grouped
}

/** The places of `word` from those listed ahead for the conversation, when a word it holds was listed. */
function listedWithin(conversation: Conversation, joined: string, word: string): Int32Array | null {
  const listed = listedPlaces.get(conversation.id)
  if (!listed || listed.conversation !== conversation || !word.includes(listed.word)) return null
  if (listed.word === word) return listed.places
  if (!word.startsWith(listed.word)) return placesHolding(joined, word, listed.word, listed.places)
  // Typing on: the group of the next letter holds every place of the word.
  const typed = listed.word.length
  const group = listed.byNext.get(word.charCodeAt(typed)) ?? NONE_FOUND
  return word.length === typed + 1 ? group : placesHolding(joined, word, word.slice(0, typed + 1), group)
}

/** The word whose places are listed ahead for this very conversation object, if any. */
export function listedWord(conversation: Conversation): string | null {
  const listed = listedPlaces.get(conversation.id)
  return listed && listed.conversation === conversation ? listed.word : null
}

/**
 * Lists every place of the query's last word in the conversation, ahead
 * of the next keystroke: typing on, that word grows, and the longer word
 * is then looked for only at those places. `words` are the query's words
 * in the order typed (`queryTokens`). Nothing is done for a word shorter
 * than three letters, for a conversation not read for searching as it
 * stands, nor for one known to lack a word of the query; a word found
 * more than a thousand times in it is not kept.
 */
export function listPlaces(conversation: Conversation, words: readonly string[]): void {
  const word = words[words.length - 1]
  if (word === undefined || word.length < PLACED_LENGTH || !readingIsCurrent(conversation)) return
  if (lacksAWord(lastOutcome.get(conversation), words)) return
  const { joined } = conversationText(conversation)
  const places = listedWithin(conversation, joined, word) ?? allPlaces(joined, word, LISTED_PLACES)
  if (places === null) listedPlaces.delete(conversation.id)
  else listedPlaces.set(conversation.id, { conversation, word, places, byNext: byNextLetter(joined, word, places) })
}

/**
 * What a search answered for one conversation object, and the places it
 * listed: for each word, all its places, or null.
 */
interface Outcome {
  key: string
  words: readonly string[]
  hit: Scored | null
  places: readonly (Int32Array | null)[]
}

/** The places of a search that listed none. */
const NO_PLACES: readonly (Int32Array | null)[] = []

function searchOne(conversation: Conversation, words: readonly string[], key: string, lacking: Outcome, earlier?: Outcome): Outcome {
  const text = conversationText(conversation)
  const { joined } = text
  let places = NO_PLACES as (Int32Array | null)[]
  // Every word in the title or in some message.
  for (let w = 0; w < words.length; w++) {
    const word = words[w]
    let found: Int32Array | null = null
    if (word.length >= PLACED_LENGTH) {
      found =
        (earlier && earlier.places.length > 0 && placesWithin(joined, word, earlier)) ||
        listedWithin(conversation, joined, word) ||
        allPlaces(joined, word)
      if (found) {
        if (places === NO_PLACES) places = new Array<Int32Array | null>(words.length).fill(null)
        places[w] = found
      }
    }
    const inMessages = found ? found.length > 0 : joined.includes(word)
    if (!inMessages && !text.title.lower.includes(word)) return lacking
  }
  const titleRanges = words.some((word) => text.title.lower.includes(word)) ? rangesIn(text.title, words) : NO_RANGES
  const score = 100 * titleRanges.length + countMatching(text, words, places)
  return { key, words, places, hit: { conversation, words, titleRanges, score, first: firstMatching < 0 ? -1 : text.message[firstMatching] } }
}

/** No ranges (shared: never changed). */
const NO_RANGES: Range[] = []

// What `countMatching` uses as it goes, kept between calls.
const nextAt: number[] = []
const takenAt: number[] = []
/** The part of the first matching message of the last `countMatching`, or -1. */
let firstMatching = -1

/**
 * The matching messages in order (up to those that count), each found as
 * the earliest next occurrence of any word from the start of the message
 * after the last: a word's next occurrence from its listed places when
 * it has them, else from the text. Leaves the first in `firstMatching`.
 */
function countMatching(text: ConversationText, words: readonly string[], places: readonly (Int32Array | null)[]): number {
  const { joined } = text
  const next = nextAt
  const taken = takenAt
  for (let w = 0; w < words.length; w++) {
    const list = places.length > 0 ? places[w] : null
    next[w] = list ? (list.length > 0 ? list[0] : -1) : joined.indexOf(words[w])
    taken[w] = 0
  }
  let matching = 0
  let first = -1
  let from = 0
  while (matching < MESSAGE_SCORE_CAP) {
    let earliest = -1
    for (let w = 0; w < words.length; w++) {
      if (next[w] >= 0 && next[w] < from) {
        const list = places.length > 0 ? places[w] : null
        if (list) {
          let i = taken[w]
          while (i < list.length && list[i] < from) i++
          taken[w] = i
          next[w] = i < list.length ? list[i] : -1
        } else next[w] = joined.indexOf(words[w], from)
      }
      if (next[w] >= 0 && (earliest < 0 || next[w] < earliest)) earliest = next[w]
    }
    if (earliest < 0) break
    const part = partAt(text, earliest)
    if (first < 0) first = part
    matching++
    from = part + 1 < text.start.length ? text.start[part + 1] : joined.length
  }
  firstMatching = first
  return matching
}

/** The listed form of a result, with the snippet of its first matching message. */
function completed(scored: Scored): SearchHit {
  if (scored.hit) return scored.hit
  const { conversation, words } = scored
  const hit: SearchHit = {
    conversationId: conversation.id,
    title: conversation.title,
    titleRanges: scored.titleRanges === NO_RANGES ? [] : scored.titleRanges,
    updatedAt: conversation.updatedAt,
    score: scored.score,
  }
  if (scored.first >= 0) {
    const message = conversation.messages[scored.first]
    const visible = visibleText(message)
    // Lower-cased letter by letter (a text with a letter that lengthens)
    // a final sigma reads as a plain one: start at the top if nothing lines up.
    const match = rangesIn(fold(visible), words)[0]
    const snippet = snippetOf(visible, match ? match[0] : 0)
    hit.snippet = snippet
    hit.snippetRanges = matchRanges(snippet, words)
    hit.messageId = message.id
  }
  scored.hit = hit
  return hit
}

/** The last answer for each conversation object. */
const lastOutcome = new WeakMap<Conversation, Outcome>()

/** Whether an earlier answer found the conversation lacking a word that lies inside one of `words`: it lacks them too. */
function lacksAWord(earlier: Outcome | undefined, words: readonly string[]): boolean {
  return earlier !== undefined && earlier.hit === null && narrows(earlier.words, words)
}

/** Each earlier word lies inside some word of the new query: what lacked one lacks the other. */
function narrows(earlier: readonly string[], words: readonly string[]): boolean {
  return earlier.every((e) => words.some((w) => w.includes(e)))
}

/**
 * The ranked answers of the last few queries, for a list that has not
 * changed since: all of the first `limit` (conversations that could not
 * be among them were passed over).
 */
const recentAnswers = new Map<string, { list: readonly Conversation[]; limit: number; hits: Scored[] }>()
const RECENT_ANSWERS = 24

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
  return search(conversations, query, limit, false)
}

/**
 * The same answer among only the listed conversations read so far (a
 * reading from before their latest change serves, it is brought up to
 * date): what can be shown at once while the history is still being read.
 */
export function searchReadSoFar(
  conversations: readonly Conversation[],
  query: string,
  limit: number = MAX_SEARCH_HITS,
): SearchHit[] {
  return search(conversations, query, limit, true)
}

function search(conversations: readonly Conversation[], query: string, limit: number, readOnly: boolean): SearchHit[] {
  const words = [...new Set(queryTokens(query))]
  if (words.length === 0 || limit <= 0) return []
  const key = words.join('\u0000')
  if (!readOnly) {
    // Erasing back to an earlier query over the same list.
    const known = recentAnswers.get(key)
    if (known?.list === conversations && known.limit >= limit) {
      recentAnswers.delete(key)
      recentAnswers.set(key, known)
      return known.hits.slice(0, limit).map(completed)
    }
    forgetUnlisted(conversations)
  }
  const hits: Scored[] = []
  const best = new Leaders(limit)
  // The answer for every conversation that lacks a word (most, once a query is long).
  const lacking: Outcome = { key, words, hit: null, places: NO_PLACES }
  for (const conversation of conversations) {
    if (readOnly && !readings.has(conversation.id)) continue
    // The store replaces a conversation when it changes: one unchanged
    // since the last search gives the same answer, one that lacked a
    // word lacks every longer word holding it (typing on), and one whose
    // words were found at few places holds a longer word only there.
    let kept = lastOutcome.get(conversation)
    if (!kept || kept.key !== key) {
      if (lacksAWord(kept, words)) kept = lacking
      else if (best.shuts(conversation, highestScore(conversation, words))) continue
      else kept = searchOne(conversation, words, key, lacking, kept)
      lastOutcome.set(conversation, kept)
    }
    if (kept.hit) {
      hits.push(kept.hit)
      best.add(kept.hit)
    }
  }
  // Stable: equal in both keep the given order.
  hits.sort((a, b) => b.score - a.score || b.conversation.updatedAt - a.conversation.updatedAt)
  if (!readOnly) {
    recentAnswers.set(key, { list: conversations, limit, hits })
    if (recentAnswers.size > RECENT_ANSWERS) recentAnswers.delete(recentAnswers.keys().next().value!)
  }
  return hits.slice(0, limit).map(completed)
}

/**
 * The most a conversation can score for the words, from its title alone:
 * its title's matches, and every message counted (at most 10 count).
 */
function highestScore(conversation: Conversation, words: readonly string[]): number {
  const { title } = conversationText(conversation)
  const inTitle = words.some((word) => title.lower.includes(word)) ? rangesIn(title, words).length : 0
  return 100 * inTitle + MESSAGE_SCORE_CAP
}

/**
 * The best results found so far, as many as are answered: once there are
 * that many, a conversation further down the list that could at most tie
 * the last of them on score, and is no newer, comes after all of them
 * whatever its messages hold (a tie in both keeps the list's order), and
 * its messages need not be searched. With a common word the first few
 * dozen conversations fill the answer, and the rest cost only their title.
 * (Which of two leaders that tie in both is on top changes nothing.)
 */
class Leaders {
  /** A heap, the last of the leaders on top. */
  private readonly heap: Scored[] = []

  constructor(private readonly size: number) {}

  /** Whether a conversation after all those added, scoring at most `highest`, cannot be among them. */
  shuts(conversation: Conversation, highest: number): boolean {
    if (this.heap.length < this.size) return false
    const last = this.heap[0]
    return highest < last.score || (highest === last.score && conversation.updatedAt <= last.conversation.updatedAt)
  }

  add(hit: Scored): void {
    const heap = this.heap
    if (heap.length < this.size) {
      heap.push(hit)
      for (let i = heap.length - 1; i > 0; ) {
        const up = (i - 1) >> 1
        if (!behind(heap[i], heap[up])) break
        ;[heap[i], heap[up]] = [heap[up], heap[i]]
        i = up
      }
      return
    }
    // Added in the list's order: on a tie in both the new one is behind.
    if (behind(hit, heap[0])) return
    heap[0] = hit
    for (let i = 0; ; ) {
      const left = 2 * i + 1
      const right = left + 1
      let last = i
      if (left < heap.length && behind(heap[left], heap[last])) last = left
      if (right < heap.length && behind(heap[right], heap[last])) last = right
      if (last === i) break
      ;[heap[i], heap[last]] = [heap[last], heap[i]]
      i = last
    }
  }
}

/** Whether `a` ranks after `b`, `a` having been added later on a tie in both. */
function behind(a: Scored, b: Scored): boolean {
  return a.score < b.score || (a.score === b.score && a.conversation.updatedAt <= b.conversation.updatedAt)
}

/** Lets go of the answers kept between searches (the palette closed); the readings stay. */
export function forgetAnswers(): void {
  recentAnswers.clear()
  listedPlaces.clear()
}

/** Lets go of everything searching has read and answered. */
export function forgetSearch(): void {
  readings.clear()
  recentAnswers.clear()
  listedPlaces.clear()
}

const DAY_MS = 86_400_000

// Making a date format is slow (about half a millisecond): one per locale
// and form, made again when the time zone's offset changes.
const dateFormats = new Map<string, Intl.DateTimeFormat>()

function dateFormat(locale: string | string[] | undefined, withYear: boolean): Intl.DateTimeFormat {
  const key = `${String(locale)}|${withYear}|${new Date().getTimezoneOffset()}`
  let format = dateFormats.get(key)
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric', ...(withYear ? { year: 'numeric' } : {}) })
    dateFormats.set(key, format)
  }
  return format
}

/**
 * Makes the date forms the rows use ahead of them: the first made costs
 * the page the locale's set-up (12 ms here), which would otherwise fall on
 * the first keystroke whose results reach back past yesterday.
 */
export function prepareDateLabels(locale?: string | string[]): void {
  dateFormat(locale, false)
  dateFormat(locale, true)
}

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
  return dateFormat(locale, then.getFullYear() !== today.getFullYear()).format(time)
}
