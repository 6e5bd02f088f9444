import type { KeyValueStorage } from '../shell/storage'

/**
 * An in-memory Web Storage with the failures the web view's storage can
 * show: a quota (in UTF-16 units of keys and values, like WebKit's) past
 * which setItem throws QuotaExceededError, and switches that make every
 * call of one kind throw.
 */
export class MemoryStorage implements KeyValueStorage {
  private items = new Map<string, string>()
  quota = Infinity
  failReads = false
  failWrites = false
  /** setItem throws once this many more writes have succeeded (then keeps throwing). */
  writesBeforeFailure = Infinity
  writes = 0

  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.items.set(k, v)
  }

  get length(): number {
    return this.items.size
  }

  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null
  }

  getItem(key: string): string | null {
    if (this.failReads) throw new DOMException('storage refused', 'SecurityError')
    return this.items.has(key) ? this.items.get(key)! : null
  }

  setItem(key: string, value: string): void {
    if (this.failWrites || this.writes >= this.writesBeforeFailure)
      throw new DOMException('storage refused', 'QuotaExceededError')
    const used = this.used() - (this.items.has(key) ? key.length + this.items.get(key)!.length : 0)
    if (used + key.length + value.length > this.quota)
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError')
    this.items.set(key, String(value))
    this.writes++
  }

  removeItem(key: string): void {
    if (this.failWrites) throw new DOMException('storage refused', 'SecurityError')
    this.items.delete(key)
  }

  snapshot(): Record<string, string> {
    return Object.fromEntries(this.items)
  }

  private used(): number {
    let n = 0
    for (const [k, v] of this.items) n += k.length + v.length
    return n
  }
}
