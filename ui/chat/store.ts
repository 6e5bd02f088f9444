// The conversation store: every chat with its messages, which one is
// open, titles, pins and order. Kept in the app-data folder, one file per
// conversation plus an index (historyFiles.ts), not in local storage: the
// web view's storage is capped at 5 MiB per origin and commits lazily.
//
// Rules that keep the user's history safe:
// - nothing is written until the history has been read, so a failed read
//   can never be followed by a save that wipes it;
// - a file that cannot be read (an I/O or permission error) is neither
//   moved nor written over: when it is the index or the earlier single
//   file, nothing is written in this run; when it is one conversation's
//   file, it stays named in the index; the user is told either way;
// - only a file that reads but does not parse is renamed aside
//   ("<name>.corrupt-<ms>"), and the notice names the kept copy;
// - a save writes only what changed: the files of the changed
//   conversations, then the index when the set of stored conversations
//   changed, then removes the files of deleted ones;
// - a save that fails keeps everything in memory, is retried with
//   back-off, and shows a notice naming the reason until a save succeeds;
// - while a reply streams (saves held), piece updates are written at most
//   once per `coalesceMs`, and a large conversation once per
//   `coalesceMs` for each `COALESCE_BYTES` of its last written file (at
//   most `MAX_COALESCE_MS`), since each write takes the whole conversation
//   through the page; the rest is flushed when the reply ends and when
//   the page is hidden (the window closing); every other change is written
//   at once.
//
// The list in local storage ("kelo:conversations:v1") of the first
// versions is imported once; a marker key records it, so the copy that the
// legacy-key migration puts back at every load never brings deleted
// conversations back.

import { errorText } from '../shell/bridge'
import { createIdGenerator, isPlainObject, removeKey, writePlain, type KeyValueStorage } from '../shell/storage'
import { NEW_CHAT_TITLE, firstTitle, normaliseConversation, normaliseList, sortConversations } from './conversations'
import {
  CONVERSATIONS_FOLDER,
  INDEX_FILE,
  SINGLE_FILE,
  conversationBytes,
  conversationFileName,
  diskReason,
  folderPath,
  indexText,
  isConversationFile,
  isUnfinishedWrite,
  parseIndex,
  shellConversationFiles,
  type ConversationFiles,
  type DiskReason,
  type IndexEntry,
} from './historyFiles'
import type { ChatMessage, Conversation } from './types'
import { collapseSpace, cutText } from './text'

/** Past this much text, a streaming conversation is written less often. */
export const COALESCE_BYTES = 1024 * 1024
/** The longest wait between writes of a streaming reply, however large its conversation. */
export const MAX_COALESCE_MS = 5000

/** The wait before writing a streaming reply in a conversation whose file last ran to `size` bytes. */
export function coalesceDelay(coalesceMs: number, size: number): number {
  return Math.max(coalesceMs, Math.min(MAX_COALESCE_MS, Math.round((coalesceMs * size) / COALESCE_BYTES)))
}

export { CONVERSATIONS_FOLDER, INDEX_FILE, SINGLE_FILE, shellConversationFiles, type ConversationFiles }

/** The local-storage key of the first versions, imported once. */
export const LEGACY_CONVERSATIONS_KEY = 'kelo:conversations:v1'
/** The same list under the product's earlier name, which the key migration copies. */
export const EARLIER_NAME_CONVERSATIONS_KEY = 'stillwater:conversations:v1'
/** Set once the local-storage list has been imported (or a history on disk made it moot). */
export const IMPORTED_KEY = 'kelo:conversations-imported:v1'
const RENAME_LIMIT = 80
/** Conversation files read at once while loading. */
const READ_AHEAD = 16
const RETRY_FIRST_MS = 1000
const RETRY_LAST_MS = 30_000

/** The attachment files of the documents folder. */
export interface DocumentFiles {
  /** Deletes every stored document whose id is not kept. */
  prune(keep: Set<string>): Promise<unknown>
  /** Deletes one document's files; never fails. */
  remove(id: string): Promise<unknown>
}

export interface StoreDeps {
  files: ConversationFiles
  documents: DocumentFiles
  now: () => number
  /** Longest wait between writes while a reply streams. */
  coalesceMs: number
  log: (...args: unknown[]) => void
  /** The page's local storage, for the first versions' list and its import marker. */
  storage: KeyValueStorage | null
}

export type MessagesUpdate = ChatMessage[] | ((current: ChatMessage[]) => ChatMessage[])
export type SetMessages = (update: MessagesUpdate, modelId?: string | null) => void

/** What `useConversations` gives its callers. */
export interface ConversationsValue {
  /** Those with at least one message, in the store's order. */
  conversations: Conversation[]
  /**
   * The same conversations for drawing the history's rows: the array stays
   * the same while only the open chat's messages change within a day, so a
   * streamed piece does not redraw the list. Its entries may be earlier
   * versions of a conversation; their ids, titles, pins and days are current.
   */
  rows: Conversation[]
  active: Conversation | null
  activeId: string | null
  messages: ChatMessage[]
  /** Bound to the conversation open when this value was taken. */
  setMessages: SetMessages
  startNew: (modelId?: string | null) => void
  select: (id: string) => void
  rename: (id: string, text: string) => void
  suggestTitle: (id: string, title: string) => void
  togglePin: (id: string) => void
  remove: (id: string) => void
  removeMessage: (messageId: string) => void
  /** Holds piece-by-piece saves while a reply streams; the returned release flushes. */
  holdSaves: () => () => void
  /** A short notice for the chat view when the history cannot be read or saved; null when all is well. */
  notice: string | null
}

/**
 * How the load went: the index read ("loaded"); nothing stored yet
 * ("absent"); the earlier single file moved over ("moved"); the old
 * local-storage list imported ("imported"); the conversations rebuilt from
 * their files after the index was lost or damaged ("rebuilt"); an old
 * local-storage list that cannot be read ("legacy-unreadable": kept where
 * it is); or a history that cannot be read ("unreadable": nothing is
 * written in this run).
 */
export type LoadOutcome = 'loaded' | 'absent' | 'moved' | 'imported' | 'rebuilt' | 'legacy-unreadable' | 'unreadable'

const REASON_TEXT: Record<DiskReason, string> = {
  full: 'the disk is full',
  'read-only': 'its folder is read-only',
  permission: 'Kelo may not write to its folder',
  other: 'the disk refused the write',
}

export function saveFailedNotice(reason: DiskReason): string {
  return `Your chats could not be saved: ${REASON_TEXT[reason]}. They stay open here, and Kelo keeps trying.`
}

export function unreadableNotice(error: unknown): string {
  return `Your chat history could not be read (${errorText(error)}). It is left as it is on disk, and nothing is saved over it until Kelo can read it.`
}

export function unreadableChatNotice(count: number): string {
  return count === 1
    ? 'One saved chat could not be read. Its file is left as it is on disk.'
    : `${count} saved chats could not be read. Their files are left as they are on disk.`
}

export function setAsideNotice(kept: string[]): string {
  return kept.length === 1
    ? `A damaged chat file could not be opened; it was kept as ${kept[0]}.`
    : `${kept.length} damaged chat files could not be opened; they were kept as ${kept.join(', ')}.`
}

/** The local calendar day of a time: rows are grouped by it. */
function dayOf(ms: number): number {
  const d = new Date(ms)
  return d.getFullYear() * 400 + d.getMonth() * 32 + d.getDate()
}

function storedForm(list: Conversation[]): Conversation[] {
  return list.filter((c) => c.messages.length > 0)
}

function attachmentIds(list: Conversation[]): Set<string> {
  const ids = new Set<string>()
  for (const c of list) for (const m of c.messages) for (const a of m.attachments ?? []) ids.add(a.id)
  return ids
}

/** Runs fn over the items, at most `limit` at a time, keeping their order in the results. */
async function eachLimited<T, R>(items: T[], limit: number, fn: (item: T) => Promise<R>): Promise<R[]> {
  const out: R[] = new Array(items.length)
  let next = 0
  const worker = async () => {
    while (next < items.length) {
      const i = next++
      out[i] = await fn(items[i])
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker))
  return out
}

export class ConversationStore {
  private list: Conversation[] = []
  private activeId: string | null = null
  private readonly nextId: () => string
  private readonly listeners = new Set<() => void>()
  private value: ConversationsValue | null = null
  /** The rows last given, and whether a change since then shows in them. */
  private rows: Conversation[] = []
  private rowsStale = true
  private rowsDay = -1
  /** The stored conversations of the current state, made when first asked for. */
  private stored: Conversation[] | null = null
  /** Where the conversation last looked up was: a reply asks for the same one every piece. */
  private lastIndex = 0

  private started: Promise<LoadOutcome> | null = null
  private loaded = false
  /** False when the history could not be read: nothing is written. */
  private writable = false
  /** The file of every conversation whose file is on disk and named by the index. */
  private readonly onDisk = new Map<string, string>()
  /** Index entries whose files could not be read: named in every index written, never touched. */
  private held: IndexEntry[] = []
  /** Conversations whose files must be written. */
  private readonly dirty = new Set<string>()
  /** Files to remove once the index no longer names them. */
  private readonly removals = new Set<string>()
  private indexDirty = false
  private writing: Promise<void> | null = null
  /** The length of each conversation's text as last written. */
  private writtenSize = new Map<string, number>()
  private holds = 0
  private timer: ReturnType<typeof setTimeout> | null = null
  private failures = 0
  private saveNotice: string | null = null
  private loadNotices: string[] = []
  private setAsideCount = 0

  constructor(private readonly deps: StoreDeps) {
    this.nextId = createIdGenerator(deps.now)
    this.startNew()
  }

  // ---- React subscription --------------------------------------------------

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  readonly snapshot = (): ConversationsValue => {
    if (this.value) return this.value
    const active = this.activeId === null ? null : (this.list[this.indexOf(this.activeId)] ?? null)
    const notices = [...this.loadNotices, ...(this.saveNotice ? [this.saveNotice] : [])]
    const day = dayOf(this.deps.now())
    if (this.rowsStale || day !== this.rowsDay) {
      this.rows = this.storedList()
      this.rowsStale = false
      this.rowsDay = day
    }
    // The full list is filtered only when read: while a reply streams
    // nothing drawn reads it, and the history's size costs no piece.
    const storedList = () => this.storedList()
    const value: ConversationsValue = {
      get conversations() {
        return storedList()
      },
      rows: this.rows,
      active,
      activeId: active?.id ?? null,
      messages: active?.messages ?? [],
      setMessages: this.messagesSetter(active?.id ?? null),
      startNew: this.startNew,
      select: this.select,
      rename: this.rename,
      suggestTitle: this.suggestTitle,
      togglePin: this.togglePin,
      remove: this.remove,
      removeMessage: this.removeMessage,
      holdSaves: this.holdSaves,
      notice: notices.length > 0 ? notices.join(' ') : null,
    }
    this.value = value
    return value
  }

  private notify(): void {
    this.value = null
    this.stored = null
    for (const listener of [...this.listeners]) listener()
  }

  /**
   * After a change of conversation `id` (null: none to write), saves as
   * told; `rows` false when the change does not show in the history's rows.
   */
  private changed(id: string | null, save: 'now' | 'coalesce' | 'none' = 'now', rows = true): void {
    if (rows) this.rowsStale = true
    this.notify()
    if (id !== null) this.markDirty(id)
    if (save !== 'none') this.scheduleSave(save === 'now')
  }

  private storedList(): Conversation[] {
    this.stored ??= storedForm(this.list)
    return this.stored
  }

  /** The position of conversation `id` in the list, -1 when it is not there. */
  private indexOf(id: string): number {
    if (this.list[this.lastIndex]?.id === id) return this.lastIndex
    const index = this.list.findIndex((c) => c.id === id)
    if (index >= 0) this.lastIndex = index
    return index
  }

  private find(id: string): Conversation | undefined {
    const index = this.indexOf(id)
    return index < 0 ? undefined : this.list[index]
  }

  private markDirty(id: string): void {
    const conversation = this.find(id)
    const file = this.onDisk.get(id)
    if (conversation && conversation.messages.length > 0) {
      this.dirty.add(id)
      if (file) this.removals.delete(file)
      return
    }
    // Gone, or left without messages: no longer stored.
    this.dirty.delete(id)
    this.writtenSize.delete(id)
    if (file) {
      this.onDisk.delete(id)
      this.removals.add(file)
      this.indexDirty = true
    }
  }

  // ---- Loading ---------------------------------------------------------------

  /** Loads the history (once), then prunes unreferenced documents when all of it was read. */
  start(): Promise<LoadOutcome> {
    this.started ??= this.load()
    return this.started
  }

  private async load(): Promise<LoadOutcome> {
    const { files } = this.deps
    let outcome: LoadOutcome
    let stored: Conversation[] = []
    let fromLocalStorage = false
    try {
      await files.mkdir(CONVERSATIONS_FOLDER).catch(() => {})
      const index = await files.readText(INDEX_FILE)
      if (index !== null) {
        const entries = parseIndex(index)
        if (entries) {
          stored = await this.readConversations(entries)
          await this.clearLeftovers(entries)
          outcome = 'loaded'
        } else {
          await this.setAside(INDEX_FILE)
          stored = await this.rebuild()
          outcome = 'rebuilt'
        }
      } else {
        const single = await files.readText(SINGLE_FILE)
        if (single !== null) {
          const parsed = this.parseSingle(single)
          if (parsed === null) {
            await this.setAside(SINGLE_FILE)
            outcome = 'absent'
          } else {
            stored = parsed
            outcome = 'moved'
            await this.clearLeftovers(null)
          }
        } else {
          stored = await this.rebuild()
          if (stored.length > 0) outcome = 'rebuilt'
          else {
            const legacy = this.readLegacy()
            stored = legacy ?? []
            fromLocalStorage = stored.length > 0
            outcome = legacy === null ? 'legacy-unreadable' : fromLocalStorage ? 'imported' : 'absent'
          }
        }
      }
    } catch (error) {
      this.deps.log('conversations: the history cannot be read:', errorText(error))
      this.loadNotices.push(unreadableNotice(error))
      outcome = 'unreadable'
    }
    if (outcome !== 'unreadable' && outcome !== 'legacy-unreadable' && !fromLocalStorage) this.forgetLocalCopies()

    this.loaded = true
    this.writable = outcome !== 'unreadable'
    if (stored.length > 0) {
      // Chats begun while the history was read stay at the front.
      const fresh = this.list.filter((c) => !stored.some((s) => s.id === c.id))
      this.list = [...fresh, ...stored]
    }
    if (outcome === 'moved' || outcome === 'imported' || outcome === 'rebuilt') {
      for (const c of stored) if (!this.onDisk.has(c.id)) this.dirty.add(c.id)
      this.indexDirty = true
    }
    this.rowsStale = true
    this.notify()

    if (this.held.length > 0) this.loadNotices.push(unreadableChatNotice(this.held.length))
    // Files held or set aside may name documents: the set to keep is unknown then.
    const complete = this.held.length === 0 && this.setAsideCount === 0
    if (complete && outcome !== 'unreadable' && outcome !== 'legacy-unreadable') {
      this.deps.documents.prune(attachmentIds(this.list)).catch((error) => {
        this.deps.log('conversations: pruning documents failed:', errorText(error))
      })
    }

    if (this.writable && (this.dirty.size > 0 || this.indexDirty)) {
      await this.flush()
      const done = this.dirty.size === 0 && !this.indexDirty && this.failures === 0
      // The earlier forms go only once the new layout holds everything.
      if (done && outcome === 'moved') await files.remove(SINGLE_FILE).catch((e) => this.deps.log('conversations: the single file stays:', errorText(e)))
      if (done && fromLocalStorage) this.forgetLocalCopies()
    }
    if (this.loadNotices.length > 0) this.notify()
    return outcome
  }

  /** The conversations that the entries name, in the store's order. */
  private async readConversations(entries: IndexEntry[]): Promise<Conversation[]> {
    const read = await eachLimited(entries, READ_AHEAD, (entry) => this.readConversation(entry))
    const list: Conversation[] = []
    for (const c of read) if (c && !list.some((x) => x.id === c.id)) list.push(c)
    return sortConversations(list)
  }

  /** One conversation file: null when it is missing, damaged (set aside) or unreadable (held). */
  private async readConversation(entry: IndexEntry): Promise<Conversation | null> {
    const path = folderPath(entry.file)
    let text: string | null
    try {
      text = await this.deps.files.readText(path)
    } catch (error) {
      this.deps.log(`conversations: ${path} cannot be read; it stays as it is:`, errorText(error))
      this.held.push(entry)
      return null
    }
    if (text === null) {
      this.indexDirty = true
      return null
    }
    let conversation: Conversation | null = null
    try {
      conversation = normaliseConversation(JSON.parse(text))
    } catch {
      conversation = null
    }
    if (!conversation) {
      // A conversation without usable messages is not stored either.
      const aside = await this.setAside(path).catch(() => null)
      if (aside === null) this.held.push(entry)
      else this.indexDirty = true
      return null
    }
    if (this.onDisk.has(conversation.id)) {
      this.indexDirty = true
      return null
    }
    this.onDisk.set(conversation.id, entry.file)
    return conversation
  }

  /**
   * Unfinished writes are never read: they go at every start. After a good
   * index, the files it does not name are leftovers of deletes or crashes too.
   */
  private async clearLeftovers(entries: IndexEntry[] | null): Promise<void> {
    const named = entries && new Set(entries.map((e) => e.file))
    let names: string[]
    try {
      names = await this.deps.files.list(CONVERSATIONS_FOLDER)
    } catch (error) {
      this.deps.log('conversations: the folder cannot be listed:', errorText(error))
      return
    }
    const leftovers = names.filter(
      (n) => isUnfinishedWrite(n) || (named !== null && ((isConversationFile(n) && !named.has(n)) || n === 'conversations.json')),
    )
    await this.removeAll(leftovers)
  }

  private async removeAll(names: string[]): Promise<void> {
    for (const name of names) await this.deps.files.remove(folderPath(name)).catch(() => {})
  }

  /** Without an index: the conversations from the files in the folder (unfinished writes go). */
  private async rebuild(): Promise<Conversation[]> {
    const listed = await this.deps.files.list(CONVERSATIONS_FOLDER)
    await this.removeAll(listed.filter(isUnfinishedWrite))
    const names = listed.filter(isConversationFile).sort()
    if (names.length === 0) return []
    this.indexDirty = true
    return this.readConversations(names.map((file) => ({ id: '', file })))
  }

  /** The earlier single file's list, or null when it does not parse. */
  private parseSingle(text: string): Conversation[] | null {
    try {
      const value: unknown = JSON.parse(text)
      return Array.isArray(value) ? normaliseList(value) : null
    } catch {
      return null
    }
  }

  /** Renames a file that reads but does not parse; answers the kept name. */
  private async setAside(path: string): Promise<string> {
    const aside = `${path}.corrupt-${Math.floor(this.deps.now())}`
    try {
      await this.deps.files.rename(path, aside)
    } catch (error) {
      // Left where it is and treated as unreadable: never written over.
      this.deps.log(`conversations: ${path} could not be set aside:`, errorText(error))
      throw error
    }
    this.setAsideCount++
    this.deps.log(`conversations: damaged file kept as ${aside}`)
    this.loadNotices.push(setAsideNotice([aside]))
    return aside
  }

  /** The old list; empty when there is none, null when it is there but unreadable. */
  private readLegacy(): Conversation[] | null {
    try {
      const storage = this.deps.storage
      if (storage?.getItem(IMPORTED_KEY) === '1') return []
      const text = storage?.getItem(LEGACY_CONVERSATIONS_KEY)
      if (text == null) return []
      const value: unknown = JSON.parse(text)
      return Array.isArray(value) ? normaliseList(value.filter(isPlainObject)) : null
    } catch {
      return null
    }
  }

  /**
   * Once the history lives on disk, the local-storage lists are stale
   * copies (the key migration puts the first one back at every load from
   * the earlier name's key): both go, and the marker stays.
   */
  private forgetLocalCopies(): void {
    const storage = this.deps.storage
    writePlain(IMPORTED_KEY, '1', storage)
    removeKey(LEGACY_CONVERSATIONS_KEY, storage)
    removeKey(EARLIER_NAME_CONVERSATIONS_KEY, storage)
  }

  // ---- Saving ------------------------------------------------------------------

  private scheduleSave(urgent: boolean): void {
    if (!this.loaded || !this.writable) return
    // While saves fail, the retry timer decides when to try again.
    if (this.failures > 0 && this.timer) return
    if (urgent || this.holds === 0) {
      void this.flush()
      return
    }
    this.timer ??= setTimeout(() => {
      this.timer = null
      void this.flush()
    }, this.streamingWriteDelay())
  }

  private streamingWriteDelay(): number {
    let size = 0
    for (const id of this.dirty) size = Math.max(size, this.writtenSize.get(id) ?? 0)
    return coalesceDelay(this.deps.coalesceMs, size)
  }

  /** Writes what changed now; resolves once the disk holds it or the try failed. */
  async flush(): Promise<void> {
    if (this.timer) {
      clearTimeout(this.timer)
      this.timer = null
    }
    while (this.writing) await this.writing
    if (!this.loaded || !this.writable) return
    if (this.dirty.size === 0 && !this.indexDirty && this.removals.size === 0) return
    this.writing = this.save().finally(() => {
      this.writing = null
    })
    await this.writing
  }

  private fileFor(id: string): string {
    const known = this.onDisk.get(id)
    if (known) return known
    const taken = new Set([...this.onDisk.values(), ...this.held.map((h) => h.file), ...this.removals])
    return conversationFileName(id, (name) => taken.has(name))
  }

  private indexEntries(): IndexEntry[] {
    const entries: IndexEntry[] = []
    for (const c of this.list) {
      const file = this.onDisk.get(c.id)
      if (file && c.messages.length > 0) entries.push({ id: c.id, file })
    }
    return [...entries, ...this.held]
  }

  private async save(): Promise<void> {
    const { files } = this.deps
    try {
      // Files first, then the index that names them, then what it no
      // longer names: a crash between any two steps leaves a complete
      // history behind.
      for (const id of [...this.dirty]) {
        const conversation = this.find(id)
        if (!conversation || conversation.messages.length === 0) {
          this.dirty.delete(id)
          continue
        }
        const file = this.fileFor(id)
        const bytes = conversationBytes(conversation)
        this.writtenSize.set(id, bytes.length)
        // A change while this file is written marks it dirty again.
        this.dirty.delete(id)
        try {
          await files.writeText(folderPath(file), bytes)
        } catch (error) {
          this.dirty.add(id)
          throw error
        }
        // Deleted or emptied while its file was written: the file goes too.
        const still = this.find(id)
        if (!still || still.messages.length === 0 || this.removals.has(file)) {
          if (this.onDisk.get(id) !== file) this.removals.add(file)
          continue
        }
        if (!this.onDisk.has(id)) {
          this.onDisk.set(id, file)
          this.indexDirty = true
        }
      }
      if (this.indexDirty) {
        this.indexDirty = false
        try {
          await files.writeText(INDEX_FILE, indexText(this.indexEntries()))
        } catch (error) {
          this.indexDirty = true
          throw error
        }
      }
      for (const file of [...this.removals]) {
        if ([...this.onDisk.values()].includes(file)) {
          this.removals.delete(file)
          continue
        }
        await files.remove(folderPath(file)).catch((error) => {
          // Named by no index, so the next start clears it anyway.
          this.deps.log(`conversations: ${file} stays until the next start:`, errorText(error))
        })
        this.removals.delete(file)
      }
      this.saved()
    } catch (error) {
      this.failed(error)
    }
  }

  private saved(): void {
    if (this.failures === 0 && this.saveNotice === null) return
    this.failures = 0
    this.saveNotice = null
    this.notify()
  }

  private failed(error: unknown): void {
    this.failures++
    this.deps.log('conversations: saving failed; it is tried again:', errorText(error))
    const notice = saveFailedNotice(diskReason(error))
    if (notice !== this.saveNotice) {
      this.saveNotice = notice
      this.notify()
    }
    const delay = Math.min(RETRY_LAST_MS, RETRY_FIRST_MS * 2 ** (this.failures - 1))
    if (this.timer) clearTimeout(this.timer)
    this.timer = setTimeout(() => {
      this.timer = null
      void this.flush()
    }, delay)
  }

  readonly holdSaves = (): (() => void) => {
    this.holds++
    let released = false
    return () => {
      if (released) return
      released = true
      this.holds--
      if (this.holds === 0) void this.flush()
    }
  }

  /** Flushes when the page is hidden or left (the window closing); returns the remover. */
  watchPage(win: Window): () => void {
    const onHide = () => void this.flush()
    const onVisibility = () => {
      if (win.document.visibilityState === 'hidden') void this.flush()
    }
    win.addEventListener('pagehide', onHide)
    win.document.addEventListener('visibilitychange', onVisibility)
    return () => {
      win.removeEventListener('pagehide', onHide)
      win.document.removeEventListener('visibilitychange', onVisibility)
    }
  }

  // ---- Operations ----------------------------------------------------------------

  /** The setMessages of one conversation, whatever is opened later. */
  messagesSetter(id: string | null): SetMessages {
    return (update, modelId) => {
      if (id !== null) this.setMessagesOf(id, update, modelId)
    }
  }

  setMessagesOf(id: string, update: MessagesUpdate, modelId?: string | null): void {
    const index = this.indexOf(id)
    if (index < 0) return
    const current = this.list[index]
    const messages = typeof update === 'function' ? update(current.messages) : update
    const next: Conversation = { ...current, messages, updatedAt: this.deps.now() }
    if (modelId) next.modelId = modelId
    if (next.title === NEW_CHAT_TITLE) {
      const first = messages.find((m) => m.role === 'user')
      if (first) next.title = firstTitle(first.content)
    }
    // In place: the list is the store's own, and copying it for every
    // piece would cost in proportion to the history.
    this.list[index] = next
    const sameRow =
      next.title === current.title &&
      next.messages.length > 0 === current.messages.length > 0 &&
      dayOf(next.updatedAt) === dayOf(current.updatedAt)
    this.changed(id, 'coalesce', !sameRow)
  }

  readonly startNew = (modelId?: string | null): void => {
    const empty = this.list.find((c) => c.messages.length === 0)
    if (empty) {
      if (this.activeId !== empty.id) {
        this.activeId = empty.id
        this.changed(null, 'none')
      }
      return
    }
    const now = this.deps.now()
    const conversation: Conversation = { id: this.nextId(), title: NEW_CHAT_TITLE, messages: [], createdAt: now, updatedAt: now }
    if (modelId) conversation.modelId = modelId
    this.list = [conversation, ...this.list]
    this.activeId = conversation.id
    this.changed(null, 'none')
  }

  readonly select = (id: string): void => {
    if (this.activeId === id || !this.list.some((c) => c.id === id)) return
    this.activeId = id
    this.changed(null, 'none')
  }

  private update(id: string, fn: (c: Conversation) => Conversation | null): void {
    const index = this.list.findIndex((c) => c.id === id)
    if (index < 0) return
    const next = fn(this.list[index])
    if (!next) return
    this.list = this.list.slice()
    this.list[index] = next
    this.changed(id)
  }

  readonly rename = (id: string, text: string): void => {
    const title = cutText(collapseSpace(text), RENAME_LIMIT)
    if (title === '') return
    this.update(id, (c) => ({ ...c, title, renamed: true }))
  }

  readonly suggestTitle = (id: string, title: string): void => {
    this.update(id, (c) => (c.renamed === true ? null : { ...c, title }))
  }

  readonly togglePin = (id: string): void => {
    if (!this.list.some((c) => c.id === id)) return
    this.list = sortConversations(this.list.map((c) => (c.id === id ? { ...c, pinned: !(c.pinned === true) } : c)))
    this.changed(id)
  }

  private deleteFiles(messages: ChatMessage[]): void {
    for (const m of messages)
      for (const a of m.attachments ?? []) this.deps.documents.remove(a.id).catch(() => {})
  }

  readonly remove = (id: string): void => {
    const gone = this.list.find((c) => c.id === id)
    if (!gone) return
    this.deleteFiles(gone.messages)
    this.list = this.list.filter((c) => c.id !== id)
    if (this.activeId === id) this.activeId = this.list[0]?.id ?? null
    this.changed(id)
    if (this.activeId === null) this.startNew()
  }

  readonly removeMessage = (messageId: string): void => {
    const id = this.activeId
    if (id === null) return
    const conversation = this.list.find((c) => c.id === id)
    const message = conversation?.messages.find((m) => m.id === messageId)
    if (!conversation || !message) return
    this.deleteFiles([message])
    this.update(id, (c) => ({ ...c, messages: c.messages.filter((m) => m.id !== messageId), updatedAt: this.deps.now() }))
  }
}

export const noDocumentFiles: DocumentFiles = {
  prune: async () => 0,
  remove: async () => {},
}

export function defaultStoreDeps(documents: DocumentFiles, storage: KeyValueStorage | null): StoreDeps {
  return {
    files: shellConversationFiles,
    documents,
    now: () => Date.now(),
    coalesceMs: 1000,
    log: (...args) => console.warn(...args),
    storage,
  }
}
