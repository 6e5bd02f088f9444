// Test helper: the scoped file access over an in-memory folder, with
// switches for the failures the native side reports, in its own words.

import { folderPath, INDEX_FILE, parseIndex, type ConversationFiles } from './historyFiles'
import type { DocumentFiles } from './store'
import type { Conversation } from './types'

export class FakeFiles implements ConversationFiles {
  readonly files = new Map<string, string>()
  readonly writes: Array<{ path: string; contents: string }> = []
  readonly removed: string[] = []
  /** Paths (or all, with '*') whose reads fail with an I/O error. */
  readonly unreadable = new Set<string>()
  /** The error every write gives while set, as the native side words it. */
  writeError: string | null = null
  failRename = false
  failList = false
  /** While set, writes wait for `releaseWrites`. */
  private held: Array<() => void> | null = null

  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.files.set(k, v)
  }

  holdWrites(): void {
    this.held = []
  }

  releaseWrites(): void {
    const held = this.held ?? []
    this.held = null
    for (const go of held) go()
  }

  async readText(path: string): Promise<string | null> {
    if (this.unreadable.has(path) || this.unreadable.has('*')) throw `read ${path}: Input/output error`
    return this.files.get(path) ?? null
  }

  async writeText(path: string, written: string | Uint8Array): Promise<void> {
    const contents = typeof written === 'string' ? written : new TextDecoder().decode(written)
    if (this.held) await new Promise<void>((go) => this.held!.push(go))
    if (this.writeError) throw `write ${path}: ${this.writeError}`
    this.files.set(path, contents)
    this.writes.push({ path, contents })
  }

  async remove(path: string): Promise<void> {
    if (!this.files.delete(path)) throw `remove ${path}: No such file or directory`
    this.removed.push(path)
  }

  async mkdir(): Promise<void> {}

  async list(folder: string): Promise<string[]> {
    if (this.failList) throw `read folder ${folder}: Permission denied`
    const prefix = folder + '/'
    return [...this.files.keys()].filter((p) => p.startsWith(prefix) && !p.slice(prefix.length).includes('/')).map((p) => p.slice(prefix.length))
  }

  async rename(from: string, to: string): Promise<void> {
    if (this.failRename) throw `rename ${from}: Permission denied`
    const text = this.files.get(from)
    if (text === undefined) throw `rename ${from}: No such file or directory`
    this.files.delete(from)
    this.files.set(to, text)
  }

  json(path: string): unknown {
    const text = this.files.get(path)
    return text === undefined ? undefined : JSON.parse(text)
  }

  /** The stored conversations as a fresh start reads them: those the index names, in its order. */
  stored(): Conversation[] {
    const index = this.json('conversations/index.json') as { conversations: Array<{ file: string }> } | undefined
    return (index?.conversations ?? []).map(({ file }) => this.json(`conversations/${file}`) as Conversation)
  }

  /** The paths below a folder, sorted. */
  paths(folder = 'conversations'): string[] {
    return [...this.files.keys()].filter((p) => p.startsWith(folder + '/')).sort()
  }
}

/** The history as saved: the conversations the index lists, in its order. */
export function savedHistory(files: FakeFiles): Conversation[] {
  const index = parseIndex(files.files.get(INDEX_FILE) ?? '') ?? []
  return index.map((entry) => JSON.parse(files.files.get(folderPath(entry.file))!) as Conversation)
}

export class FakeDocuments implements DocumentFiles {
  readonly pruned: Array<Set<string>> = []
  readonly removed: string[] = []

  async prune(keep: Set<string>): Promise<number> {
    this.pruned.push(new Set(keep))
    return 0
  }

  async remove(id: string): Promise<void> {
    this.removed.push(id)
  }
}
