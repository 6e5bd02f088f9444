// The conversation store: every chat with its messages, which one is
// open, titles, pins and order. Kept in "conversations/conversations.json"
// in the app-data folder (the whole list as JSON, written atomically by
// the native side), not in local storage: the web view's storage is
// capped at 5 MiB per origin and commits lazily, so a long history would
// be lost silently and a quit right after a reply could drop it.
//
// Rules that keep the user's history safe:
// - nothing is written until the file has been read (or found absent), so
//   a failed read can never be followed by a save that wipes it;
// - a file that cannot be read or parsed is renamed aside
//   ("conversations.json.corrupt-<ms>") and the documents folder is not
//   pruned in that run, since the set of referenced files is unknown;
// - while a reply streams (saves held), piece updates are written at most
//   once per `coalesceMs`; the rest is flushed when the reply ends and
//   when the page is hidden; every other change is written at once, so a
//   deleted conversation leaves the file at once.

import { invokePlugin, errorText } from '../shell/bridge'
import { createIdGenerator, isPlainObject, removeKey, currentStorage } from '../shell/storage'
import { NEW_CHAT_TITLE, firstTitle, normaliseList, sortConversations } from './conversations'
import type { ChatMessage, Conversation } from './types'
import { collapseSpace, cutText } from './text'

export const CONVERSATIONS_FOLDER = 'conversations'
export const CONVERSATIONS_FILE = 'conversations/conversations.json'
/** The local-storage key of earlier versions, imported once. */
export const LEGACY_CONVERSATIONS_KEY = 'kelo:conversations:v1'
const RENAME_LIMIT = 80

/** The scoped file access the store uses (paths relative to the app-data folder). */
export interface ConversationFiles {
  exists(path: string): Promise<boolean>
  readText(path: string): Promise<string>
  /** Atomic: a temporary file, then a rename. */
  writeText(path: string, contents: string): Promise<void>
  mkdir(path: string): Promise<void>
  rename(from: string, to: string): Promise<void>
}

export const shellConversationFiles: ConversationFiles = {
  exists: async (path) => (await invokePlugin('fs', 'exists', { path })) === true,
  readText: async (path) => {
    const text = await invokePlugin('fs', 'read-text-file', { path })
    if (typeof text !== 'string') throw new Error(`read ${path}: not a text`)
    return text
  },
  writeText: async (path, contents) => {
    await invokePlugin('fs', 'write-text-file', { path, contents })
  },
  mkdir: async (path) => {
    await invokePlugin('fs', 'mkdir', { path })
  },
  rename: async (from, to) => {
    await invokePlugin('fs', 'rename', { from, to })
  },
}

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
}

export type MessagesUpdate = ChatMessage[] | ((current: ChatMessage[]) => ChatMessage[])
export type SetMessages = (update: MessagesUpdate, modelId?: string | null) => void

/** What `useConversations` gives its callers. */
export interface ConversationsValue {
  /** Those with at least one message, in the store's order. */
  conversations: Conversation[]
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
}

/**
 * How the load went: the file read ("loaded"); no file and nothing to
 * import ("absent"); the old local-storage list imported ("imported");
 * no file and an old list that cannot be read ("legacy-unreadable": kept
 * where it is, documents not pruned); an unreadable file renamed aside
 * ("set-aside"); or nothing known ("unreadable": nothing is ever written).
 */
export type LoadOutcome = 'loaded' | 'absent' | 'imported' | 'legacy-unreadable' | 'set-aside' | 'unreadable'

function storedForm(list: Conversation[]): Conversation[] {
  return list.filter((c) => c.messages.length > 0)
}

function attachmentIds(list: Conversation[]): Set<string> {
  const ids = new Set<string>()
  for (const c of list) for (const m of c.messages) for (const a of m.attachments ?? []) ids.add(a.id)
  return ids
}

export class ConversationStore {
  private list: Conversation[] = []
  private activeId: string | null = null
  private readonly nextId: () => string
  private readonly listeners = new Set<() => void>()
  private value: ConversationsValue | null = null

  private started: Promise<LoadOutcome> | null = null
  private loaded = false
  /** False when the file could not be read and not set aside: never overwrite it. */
  private writable = false
  private dirty = false
  private writing: Promise<void> | null = null
  private holds = 0
  private failedWrites = 0
  private timer: ReturnType<typeof setTimeout> | null = null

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
    const active = this.list.find((c) => c.id === this.activeId) ?? null
    const value: ConversationsValue = {
      conversations: storedForm(this.list),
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
    }
    this.value = value
    return value
  }

  private changed(save: 'now' | 'coalesce' | 'none' = 'now'): void {
    this.value = null
    for (const listener of [...this.listeners]) listener()
    if (save !== 'none') this.scheduleSave(save === 'now')
  }

  // ---- Loading ---------------------------------------------------------------

  /** Loads the file (once), then prunes unreferenced documents unless the load failed. */
  start(): Promise<LoadOutcome> {
    this.started ??= this.load()
    return this.started
  }

  private async load(): Promise<LoadOutcome> {
    const { files } = this.deps
    let outcome: LoadOutcome
    let stored: Conversation[] = []
    try {
      await files.mkdir(CONVERSATIONS_FOLDER).catch(() => {})
      if (await files.exists(CONVERSATIONS_FILE)) {
        const parsed = await this.readFile()
        if (parsed) {
          stored = parsed
          outcome = 'loaded'
        } else outcome = await this.setAside()
      } else {
        const legacy = this.readLegacy()
        stored = legacy ?? []
        outcome = legacy === null ? 'legacy-unreadable' : legacy.length > 0 ? 'imported' : 'absent'
      }
    } catch (error) {
      this.deps.log('conversations: cannot tell whether the file exists:', errorText(error))
      outcome = 'unreadable'
    }

    this.loaded = true
    this.writable = outcome !== 'unreadable'
    if (stored.length > 0) {
      // Chats begun while the file was read stay at the front.
      const fresh = this.list.filter((c) => !stored.some((s) => s.id === c.id))
      this.list = [...fresh, ...stored]
      this.changed('none')
    }

    if (outcome === 'loaded' || outcome === 'imported' || outcome === 'absent') {
      this.deps.documents.prune(attachmentIds(this.list)).catch((error) => {
        this.deps.log('conversations: pruning documents failed:', errorText(error))
      })
    }

    if (outcome === 'imported') {
      this.dirty = true
      const failures = this.failedWrites
      await this.flush()
      // Once the file holds them, the old copy goes: a conversation deleted
      // later must leave no trace behind.
      if (this.failedWrites === failures) removeKey(LEGACY_CONVERSATIONS_KEY)
    } else if (this.dirty || (outcome === 'set-aside' && storedForm(this.list).length > 0)) {
      await this.flush()
    }
    return outcome
  }

  /** The parsed file, or null when it cannot be read or is not a list. */
  private async readFile(): Promise<Conversation[] | null> {
    let text: string
    try {
      text = await this.deps.files.readText(CONVERSATIONS_FILE)
    } catch (error) {
      this.deps.log('conversations: cannot read the file:', errorText(error))
      return null
    }
    try {
      const value: unknown = JSON.parse(text)
      return Array.isArray(value) ? normaliseList(value) : null
    } catch {
      return null
    }
  }

  private async setAside(): Promise<LoadOutcome> {
    const aside = `${CONVERSATIONS_FILE}.corrupt-${Math.floor(this.deps.now())}`
    try {
      await this.deps.files.rename(CONVERSATIONS_FILE, aside)
      this.deps.log(`conversations: unreadable file kept as ${aside}`)
      return 'set-aside'
    } catch (error) {
      this.deps.log('conversations: unreadable file could not be set aside; it will not be written:', errorText(error))
      return 'unreadable'
    }
  }

  /** The old list; empty when there is none, null when it is there but unreadable. */
  private readLegacy(): Conversation[] | null {
    try {
      const text = currentStorage()?.getItem(LEGACY_CONVERSATIONS_KEY)
      if (text == null) return []
      const value: unknown = JSON.parse(text)
      return Array.isArray(value) ? normaliseList(value.filter(isPlainObject)) : null
    } catch {
      return null
    }
  }

  // ---- Saving ------------------------------------------------------------------

  private scheduleSave(urgent: boolean): void {
    this.dirty = true
    if (!this.loaded || !this.writable) return
    if (urgent || this.holds === 0) {
      void this.flush()
      return
    }
    this.timer ??= setTimeout(() => {
      this.timer = null
      void this.flush()
    }, this.deps.coalesceMs)
  }

  /** Writes the list now when it has changed; resolves once the file holds it. */
  async flush(): Promise<void> {
    if (this.timer) {
      clearTimeout(this.timer)
      this.timer = null
    }
    while (this.writing) await this.writing
    if (!this.dirty || !this.loaded || !this.writable) return
    this.dirty = false
    const contents = JSON.stringify(storedForm(this.list))
    this.writing = this.deps.files.writeText(CONVERSATIONS_FILE, contents).catch((error) => {
      // Kept in memory; the next change writes again.
      this.dirty = true
      this.failedWrites++
      this.deps.log('conversations: saving failed:', errorText(error))
    })
    try {
      await this.writing
    } finally {
      this.writing = null
    }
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

  /** Flushes when the page is hidden or left; returns the remover. */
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
    const index = this.list.findIndex((c) => c.id === id)
    if (index < 0) return
    const current = this.list[index]
    const messages = typeof update === 'function' ? update(current.messages) : update
    const next: Conversation = { ...current, messages, updatedAt: this.deps.now() }
    if (modelId) next.modelId = modelId
    if (next.title === NEW_CHAT_TITLE) {
      const first = messages.find((m) => m.role === 'user')
      if (first) next.title = firstTitle(first.content)
    }
    this.list = this.list.slice()
    this.list[index] = next
    this.changed('coalesce')
  }

  readonly startNew = (modelId?: string | null): void => {
    const empty = this.list.find((c) => c.messages.length === 0)
    if (empty) {
      if (this.activeId !== empty.id) {
        this.activeId = empty.id
        this.changed('none')
      }
      return
    }
    const now = this.deps.now()
    const conversation: Conversation = { id: this.nextId(), title: NEW_CHAT_TITLE, messages: [], createdAt: now, updatedAt: now }
    if (modelId) conversation.modelId = modelId
    this.list = [conversation, ...this.list]
    this.activeId = conversation.id
    this.changed('none')
  }

  readonly select = (id: string): void => {
    if (this.activeId === id || !this.list.some((c) => c.id === id)) return
    this.activeId = id
    this.changed('none')
  }

  private update(id: string, fn: (c: Conversation) => Conversation | null): void {
    const index = this.list.findIndex((c) => c.id === id)
    if (index < 0) return
    const next = fn(this.list[index])
    if (!next) return
    this.list = this.list.slice()
    this.list[index] = next
    this.changed()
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
    this.changed()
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
    this.changed()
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

export function defaultStoreDeps(documents: DocumentFiles): StoreDeps {
  return {
    files: shellConversationFiles,
    documents,
    now: () => Date.now(),
    coalesceMs: 1000,
    log: (...args) => console.warn(...args),
  }
}
