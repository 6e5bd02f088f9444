// Where the conversations live on disk, and the file access the store uses
// to reach them. One file per conversation ("conversations/c-<id>.json",
// the whole `Conversation`) plus a small index ("conversations/index.json")
// that names the files of the stored conversations; every file is written
// atomically by the native side (a temporary file, then a rename). The
// index is the truth about which conversations exist: a file that it does
// not name is a leftover (of a delete or a crash) and is removed.

import { errorText, invokeFs } from '../shell/bridge'
import type { Conversation } from './types'

export const CONVERSATIONS_FOLDER = 'conversations'
export const INDEX_FILE = `${CONVERSATIONS_FOLDER}/index.json`
/** The whole history in one file, as earlier versions kept it; moved over once. */
export const SINGLE_FILE = `${CONVERSATIONS_FOLDER}/conversations.json`
export const INDEX_VERSION = 1

/** One stored conversation in the index. */
export interface IndexEntry {
  id: string
  /** The file's name inside the conversations folder. */
  file: string
}

export interface IndexFile {
  version: number
  conversations: IndexEntry[]
}

/** A conversation file's name: "c-" and the id, made safe; unique among `taken`. */
export function conversationFileName(id: string, taken: (name: string) => boolean): string {
  const safe = id.replace(/[^A-Za-z0-9_-]/g, '_').slice(0, 80) || 'x'
  let name = `c-${safe}.json`
  for (let n = 1; taken(name); n++) name = `c-${safe}~${n}.json`
  return name
}

/** Names that the store writes into the folder: conversation files and the index. */
export function isConversationFile(name: string): boolean {
  return /^c-[A-Za-z0-9_~-]+\.json$/.test(name)
}

/**
 * A temporary file left by a write that never finished (the process was
 * killed): the atomic write names it ".<leaf>.<pid>.writing".
 */
export function isUnfinishedWrite(name: string): boolean {
  return /^\.(c-[A-Za-z0-9_~-]+|index)\.json\.\d+\.writing$/.test(name)
}

export function folderPath(name: string): string {
  return `${CONVERSATIONS_FOLDER}/${name}`
}

/** The index as read, or null when it is not an index. */
export function parseIndex(text: string): IndexEntry[] | null {
  let value: unknown
  try {
    value = JSON.parse(text)
  } catch {
    return null
  }
  if (typeof value !== 'object' || value === null || !Array.isArray((value as IndexFile).conversations)) return null
  const out: IndexEntry[] = []
  const seen = new Set<string>()
  for (const entry of (value as IndexFile).conversations) {
    if (typeof entry !== 'object' || entry === null) continue
    const { id, file } = entry as Partial<IndexEntry>
    if (typeof id !== 'string' || typeof file !== 'string' || !isConversationFile(file) || seen.has(file)) continue
    seen.add(file)
    out.push({ id, file })
  }
  return out
}

export function indexText(entries: IndexEntry[]): string {
  const index: IndexFile = { version: INDEX_VERSION, conversations: entries }
  return JSON.stringify(index)
}

/**
 * A conversation as its file holds it: the UTF-8 bytes of
 * `JSON.stringify(conversation)`, byte for byte. They are made from each
 * message's bytes; in a conversation of at least `keepFrom` bytes those are
 * kept (for as long as the message object lives, which the store replaces
 * on every change), so that writing a long conversation again encodes only
 * the messages that changed, not megabytes of text on the page's thread.
 */
export function conversationBytes(conversation: Conversation, keepFrom = KEEP_MESSAGE_BYTES_FROM): Uint8Array {
  // The conversation with its messages stood in for by a mark, cut around it.
  const frame = JSON.stringify(conversation, function (this: unknown, key: string, value: unknown) {
    return this === conversation && key === 'messages' ? MESSAGES_MARK : value
  })
  const at = frame.indexOf(MESSAGES_SLOT)
  if (!Array.isArray(conversation.messages) || at < 0 || frame.indexOf(MESSAGES_SLOT, at + 1) >= 0)
    return encoder.encode(JSON.stringify(conversation))
  const parts: Uint8Array[] = [encoder.encode(frame.slice(0, at) + '"messages":[')]
  const fresh: Array<[object, Uint8Array]> = []
  conversation.messages.forEach((message: unknown, i) => {
    if (i > 0) parts.push(COMMA)
    const object = typeof message === 'object' && message !== null ? message : null
    let bytes = object ? keptBytes.get(object) : undefined
    if (bytes === undefined) {
      bytes = encoder.encode(JSON.stringify(message) ?? 'null')
      if (object) fresh.push([object, bytes])
    }
    parts.push(bytes)
  })
  parts.push(encoder.encode(']' + frame.slice(at + MESSAGES_SLOT.length)))
  const size = parts.reduce((sum, part) => sum + part.length, 0)
  if (size >= keepFrom) for (const [object, bytes] of fresh) keptBytes.set(object, bytes)
  const out = new Uint8Array(size)
  let offset = 0
  for (const part of parts) {
    out.set(part, offset)
    offset += part.length
  }
  return out
}

/** Below this size a conversation is encoded whole each time (it is quick), and keeps nothing. */
export const KEEP_MESSAGE_BYTES_FROM = 256 * 1024

const encoder = new TextEncoder()
const COMMA = encoder.encode(',')
const keptBytes = new WeakMap<object, Uint8Array>()
// A string no message list is: stringified, its NULs come out escaped, and a
// title's text cannot hold the unescaped quotes around the key.
const MESSAGES_MARK = '\u0000messages\u0000'
const MESSAGES_SLOT = `"messages":${JSON.stringify(MESSAGES_MARK)}`

/** Why the disk refused: the user is told which. */
export type DiskReason = 'full' | 'read-only' | 'permission' | 'other'

export function diskReason(error: unknown): DiskReason {
  const text = errorText(error)
  if (/No space left|Disk quota exceeded|File too large/i.test(text)) return 'full'
  if (/Read-only file system/i.test(text)) return 'read-only'
  if (/Permission denied|Operation not permitted/i.test(text)) return 'permission'
  return 'other'
}

/** A read that failed because the file is not there (not because it cannot be read). */
export function isMissing(error: unknown): boolean {
  return /No such file or directory/i.test(errorText(error))
}

/** The scoped file access the store uses (paths relative to the app-data folder). */
export interface ConversationFiles {
  /** The file's text; null when there is no such file; fails when it cannot be read. */
  readText(path: string): Promise<string | null>
  /** Atomic: a temporary file, then a rename; bytes are written as they are. */
  writeText(path: string, contents: string | Uint8Array): Promise<void>
  remove(path: string): Promise<void>
  rename(from: string, to: string): Promise<void>
  mkdir(path: string): Promise<void>
  /** The names in a folder. */
  list(path: string): Promise<string[]>
}

/**
 * Through the shell's file plug-in, as raw bytes both ways: the bridge's
 * limit on JSON arguments does not apply to them, and the text is not
 * escaped twice. A file that is not valid UTF-8 reads as a text that does
 * not parse.
 */
export const shellConversationFiles: ConversationFiles = {
  readText: async (path) => {
    let bytes: unknown
    try {
      bytes = await invokeFs('read-file', { path })
    } catch (error) {
      if (isMissing(error)) return null
      throw error
    }
    // By its tag: a buffer made in another realm is no instance of this one's.
    if (Object.prototype.toString.call(bytes) !== '[object ArrayBuffer]') throw `read ${path}: the answer holds no bytes`
    try {
      return new TextDecoder('utf-8', { fatal: true }).decode(bytes as ArrayBuffer)
    } catch {
      return '\u0000 not UTF-8'
    }
  },
  writeText: async (path, contents) => {
    await invokeFs('write-file', { path }, typeof contents === 'string' ? encoder.encode(contents) : contents)
  },
  remove: async (path) => {
    await invokeFs('remove', { path })
  },
  rename: async (from, to) => {
    await invokeFs('rename', { from, to })
  },
  mkdir: async (path) => {
    await invokeFs('mkdir', { path })
  },
  list: async (path) => {
    const entries = await invokeFs('read-dir', { path })
    if (!Array.isArray(entries)) throw `read folder ${path}: not a list`
    return entries.flatMap((e) => (typeof e?.name === 'string' ? [e.name as string] : []))
  },
}
