// The documents folder in memory, for tests of what reads and writes it.

import type { DocumentFs } from './store'

/** The documents folder in memory; folders are names ending in "/". */
export class MemoryFs implements DocumentFs {
  files = new Map<string, Uint8Array>()
  folders = new Set<string>()
  writes: string[] = []
  async exists(path: string) {
    return this.files.has(path) || this.folders.has(path)
  }
  async mkdir(path: string) {
    this.folders.add(path)
  }
  async list(path: string) {
    if (!this.folders.has(path)) throw `read folder ${path}: No such file or directory`
    const out = [...this.files.keys()].filter((p) => p.startsWith(path + '/')).map((p) => ({ name: p.slice(path.length + 1), isFile: true }))
    for (const f of this.folders) if (f.startsWith(path + '/')) out.push({ name: f.slice(path.length + 1), isFile: false })
    return out
  }
  async read(path: string) {
    const bytes = this.files.get(path)
    if (!bytes) throw `read ${path}: No such file or directory`
    return bytes
  }
  async write(path: string, bytes: Uint8Array) {
    this.writes.push(path)
    this.files.set(path, bytes)
  }
  async remove(path: string) {
    if (!this.files.delete(path)) throw `remove ${path}: No such file or directory`
  }
  async size(path: string) {
    return this.files.get(path)?.length ?? 0
  }
}
