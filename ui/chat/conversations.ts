// The conversation store's small text functions and the reading of
// stored conversations: titles from a first message, the transcript for
// naming with AI, the sidebar's age groups, and the normalising of what
// comes back from disk.

import { isPlainObject } from '../shell/storage'
import type { Attachment, ChatMessage, Conversation, DocumentKind } from './types'
import { collapseSpace, cutText } from './text'

export const NEW_CHAT_TITLE = 'New chat'

const FIRST_TITLE_LENGTH = 42
const FILLER =
  /^(?:hey|hi|hello|ok|okay|so|please|could you|can you|would you|i want to|i'd like to|help me)\b[\s,]*/i

/** A title from the first user message's text. */
export function firstTitle(text: string): string {
  const collapsed = collapseSpace(text)
  let title = collapsed.replace(FILLER, '').trim()
  if (title === '') title = collapsed
  if (title === '') return NEW_CHAT_TITLE
  if (title.length <= FIRST_TITLE_LENGTH) return title
  let cut = cutText(title, FIRST_TITLE_LENGTH)
  const space = cut.lastIndexOf(' ')
  if (space > 20) cut = cut.slice(0, space)
  return cut.trimEnd() + '…'
}

function transcriptLine(message: ChatMessage, limit: number): string {
  const who = message.role === 'user' ? 'User' : 'Assistant'
  let line = `${who}: ${cutText(collapseSpace(message.content), limit)}`
  if (message.attachments && message.attachments.length > 0)
    line += ` [attached: ${message.attachments.map((a) => a.name).join(', ')}]`
  return line
}

/** A short transcript (first question, first answer, last question) for naming with AI. */
export function namingTranscript(messages: ChatMessage[]): string {
  const first = messages.find((m) => m.role === 'user')
  const reply = messages.find((m) => m.role === 'assistant' && m.content.trim() !== '')
  let last: ChatMessage | undefined
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]
    if (m.role === 'user' && m !== first && m.content.trim() !== '') {
      last = m
      break
    }
  }
  const lines: string[] = []
  if (first) lines.push(transcriptLine(first, 400))
  if (reply) lines.push(transcriptLine(reply, 300))
  if (last) lines.push(transcriptLine(last, 200))
  return lines.join('\n')
}

/** The sidebar's age group of a conversation, by calendar days in local time. */
export function historyGroup(updatedAt: number, now: number = Date.now(), locale?: string | string[]): string {
  return historyGrouper(now, locale)(updatedAt)
}

/** `historyGroup` for many conversations at one time `now`: today is worked out once. */
export function historyGrouper(now: number = Date.now(), locale?: string | string[]): (updatedAt: number) => string {
  const today = new Date(now)
  today.setHours(0, 0, 0, 0)
  const todayMs = today.getTime()
  // Many conversations share a day: each day is named once.
  const byDay = new Map<number, string>()
  return (updatedAt) => {
    if (updatedAt >= todayMs) return 'Today'
    const then = new Date(updatedAt)
    const day = then.setHours(0, 0, 0, 0)
    let label = byDay.get(day)
    if (label === undefined) {
      label = dayGroup(Math.round((todayMs - day) / 86_400_000), updatedAt, locale)
      byDay.set(day, label)
    }
    return label
  }
}

// A day across a daylight-saving change is 23 or 25 hours: `days` is the
// rounded calendar count.
function dayGroup(days: number, updatedAt: number, locale: string | string[] | undefined): string {
  if (days <= 0) return 'Today'
  if (days === 1) return 'Yesterday'
  if (days <= 6) return 'Previous 7 days'
  if (days <= 29) return 'Previous 30 days'
  return monthFormat(locale).format(updatedAt)
}

// Making a date format is far dearer than using one, and a long history
// names a month for most of its rows.
const monthFormats = new Map<string, Intl.DateTimeFormat>()

function monthFormat(locale: string | string[] | undefined): Intl.DateTimeFormat {
  const key = locale === undefined ? '' : String(locale)
  let format = monthFormats.get(key)
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { month: 'long', year: 'numeric' })
    monthFormats.set(key, format)
  }
  return format
}

/** Pinned first, then the most recently changed. */
export function sortConversations(list: Conversation[]): Conversation[] {
  return [...list].sort((a, b) => Number(b.pinned === true) - Number(a.pinned === true) || b.updatedAt - a.updatedAt)
}

const KINDS = new Set<DocumentKind>(['pdf', 'docx', 'epub', 'text', 'image'])

function finite(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value)
}

function normaliseAttachment(raw: unknown): Attachment | null {
  if (!isPlainObject(raw)) return null
  const { id, name, kind, bytes, tokens, sectionCount } = raw
  if (typeof id !== 'string' || id === '' || typeof name !== 'string' || !KINDS.has(kind as DocumentKind)) return null
  return {
    id,
    name,
    kind: kind as DocumentKind,
    bytes: finite(bytes) ? bytes : 0,
    tokens: finite(tokens) ? tokens : 0,
    sectionCount: finite(sectionCount) ? sectionCount : 1,
  }
}

function normaliseMessage(raw: unknown, fallbackId: string): ChatMessage | null {
  if (!isPlainObject(raw)) return null
  if (raw.role !== 'user' && raw.role !== 'assistant') return null
  const message: ChatMessage = {
    id: typeof raw.id === 'string' && raw.id !== '' ? raw.id : fallbackId,
    role: raw.role,
    content: typeof raw.content === 'string' ? raw.content : '',
  }
  if (Array.isArray(raw.attachments)) {
    const attachments = raw.attachments.map(normaliseAttachment).filter((a): a is Attachment => a !== null)
    if (attachments.length > 0) message.attachments = attachments
  }
  for (const key of ['tokensPerSec', 'seconds', 'thinkSeconds'] as const) {
    const value = raw[key]
    if (finite(value) && value >= 0) message[key] = value
  }
  return message
}

/**
 * A stored conversation made safe to use: an entry needs a text id and a
 * list of messages; every message needs a known role; other fields that
 * are missing or of the wrong kind take their defaults or are left out.
 * Null for an entry that cannot be used or holds no usable message.
 */
export function normaliseConversation(raw: unknown): Conversation | null {
  if (!isPlainObject(raw) || typeof raw.id !== 'string' || raw.id === '' || !Array.isArray(raw.messages)) return null
  const id = raw.id
  const seen = new Set<string>()
  const messages: ChatMessage[] = []
  raw.messages.forEach((m, i) => {
    const message = normaliseMessage(m, `${id}-m${i}`)
    if (!message) return
    if (seen.has(message.id)) message.id = `${id}-m${i}`
    if (seen.has(message.id)) return
    seen.add(message.id)
    messages.push(message)
  })
  if (messages.length === 0) return null
  const createdAt = finite(raw.createdAt) ? raw.createdAt : finite(raw.updatedAt) ? raw.updatedAt : 0
  const conversation: Conversation = {
    id,
    title: typeof raw.title === 'string' ? raw.title : NEW_CHAT_TITLE,
    messages,
    createdAt,
    updatedAt: finite(raw.updatedAt) ? raw.updatedAt : createdAt,
  }
  if (typeof raw.modelId === 'string') conversation.modelId = raw.modelId
  if (typeof raw.pinned === 'boolean') conversation.pinned = raw.pinned
  if (raw.renamed === true) conversation.renamed = true
  return conversation
}

/** The usable conversations of a stored list, each id once, sorted. */
export function normaliseList(raw: unknown[]): Conversation[] {
  const seen = new Set<string>()
  const out: Conversation[] = []
  for (const entry of raw) {
    const conversation = normaliseConversation(entry)
    if (!conversation || seen.has(conversation.id)) continue
    seen.add(conversation.id)
    out.push(conversation)
  }
  return sortConversations(out)
}
