// Test helper: the scoped file access over an in-memory folder tree, with
// switches for the failures the native side can report.

import type { ConversationFiles, DocumentFiles } from './store'

export class FakeFiles implements ConversationFiles {
  readonly files = new Map<string, string>()
  readonly writes: Array<{ path: string; contents: string }> = []
  failExists = false
  failReads = false
  failWrites = false
  failRename = false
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

  async exists(path: string): Promise<boolean> {
    if (this.failExists) throw 'fs exists refused: bridge not ready'
    return this.files.has(path)
  }

  async readText(path: string): Promise<string> {
    if (this.failReads) throw 'read conversations/conversations.json: Input/output error'
    const text = this.files.get(path)
    if (text === undefined) throw `open ${path}: No such file or directory`
    return text
  }

  async writeText(path: string, contents: string): Promise<void> {
    if (this.held) await new Promise<void>((go) => this.held!.push(go))
    if (this.failWrites) throw 'write conversations/conversations.json: No space left on device'
    this.files.set(path, contents)
    this.writes.push({ path, contents })
  }

  async mkdir(): Promise<void> {}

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
