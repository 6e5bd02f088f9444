// The interface's settings and records in the web view's local storage.
// Keys are "kelo:<name>:v<N>"; each key has one owning module. Readers
// never throw (a missing or malformed value gives the default) and
// writers never throw (a storage error is dropped; the running page keeps
// its in-memory value). Nothing here holds a storage: the page takes the
// web view's once at start-up and hands it to each module that keeps
// something in it.

/** The part of the Web Storage interface the page uses. */
export type KeyValueStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem' | 'key' | 'length'>

/** The web view's local storage, or null when the page may not reach it. */
export function pageStorage(): KeyValueStorage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage
  } catch {
    // Reaching localStorage itself can throw (storage disabled).
    return null
  }
}

const KEY_NAME = /^[a-z0-9]+(-[a-z0-9]+)*$/

/** "kelo:<name>:v<version>". */
export function storageKey(name: string, version: number): string {
  if (!KEY_NAME.test(name) || !Number.isInteger(version) || version < 0)
    throw new Error(`bad storage key: ${name} v${version}`)
  return `kelo:${name}:v${version}`
}

// Each reader and writer works on the storage given; null (no storage)
// reads as missing and takes no writes.

function readText(key: string, storage: KeyValueStorage | null): string | null {
  try {
    return storage?.getItem(key) ?? null
  } catch {
    return null
  }
}

function parse(key: string, storage: KeyValueStorage | null): unknown {
  const text = readText(key, storage)
  if (text === null) return undefined
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** A JSON object, or the default when missing, unreadable or not an object. */
export function readObject<T extends object>(key: string, fallback: T, storage: KeyValueStorage | null): T {
  const value = parse(key, storage)
  return isPlainObject(value) ? (value as T) : fallback
}

/** A JSON list, or the default when missing, unreadable or not a list. */
export function readList<T>(key: string, fallback: T[], storage: KeyValueStorage | null): T[] {
  const value = parse(key, storage)
  return Array.isArray(value) ? (value as T[]) : fallback
}

/** A number kept as decimal text, or the default unless it is finite. */
export function readNumber(key: string, fallback: number, storage: KeyValueStorage | null): number {
  const text = readText(key, storage)
  // Number('') and Number(' ') are 0: an empty text is not a number here.
  if (text === null || text.trim() === '') return fallback
  const value = Number(text)
  return Number.isFinite(value) ? value : fallback
}

/** A flag kept as "1" or "0", or the default for anything else. */
export function readFlag(key: string, fallback: boolean, storage: KeyValueStorage | null): boolean {
  const text = readText(key, storage)
  if (text === '1') return true
  if (text === '0') return false
  return fallback
}

/** A plain text value (an id), or the default when missing or empty. */
export function readPlain(key: string, fallback: string, storage: KeyValueStorage | null): string {
  const text = readText(key, storage)
  return text === null || text === '' ? fallback : text
}

/** True when the storage took the value. */
function write(key: string, text: string, storage: KeyValueStorage | null): boolean {
  if (!storage) return false
  try {
    storage.setItem(key, text)
    return true
  } catch {
    // Full or refusing storage: the key keeps its last value written.
    return false
  }
}

export function writeJson(key: string, value: unknown, storage: KeyValueStorage | null): boolean {
  let text: string
  try {
    text = JSON.stringify(value)
  } catch {
    return false
  }
  return write(key, text, storage)
}

export function writeNumber(key: string, value: number, storage: KeyValueStorage | null): boolean {
  return write(key, String(value), storage)
}

export function writeFlag(key: string, on: boolean, storage: KeyValueStorage | null): void {
  write(key, on ? '1' : '0', storage)
}

export function writePlain(key: string, text: string, storage: KeyValueStorage | null): void {
  write(key, text, storage)
}

export function removeKey(key: string, storage: KeyValueStorage | null): void {
  try {
    storage?.removeItem(key)
  } catch {
    // Dropped like every storage error.
  }
}

export const LEGACY_PREFIX = 'stillwater:'
export const CURRENT_PREFIX = 'kelo:'

/**
 * Copies every key left under the product's earlier name ("stillwater:")
 * to the same name under "kelo:" when that key is absent. Runs at every
 * page load, before the first render. Legacy keys stay. Never throws: the
 * first storage error ends the copy, keeping what was copied before it.
 */
export function migrateLegacyStorage(storage: KeyValueStorage | null): void {
  if (!storage) return
  try {
    // Collect first: writing new keys may reorder the storage's index.
    const legacy: string[] = []
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i)
      if (key !== null && key.startsWith(LEGACY_PREFIX)) legacy.push(key)
    }
    for (const key of legacy) {
      const current = CURRENT_PREFIX + key.slice(LEGACY_PREFIX.length)
      if (storage.getItem(current) !== null) continue
      const value = storage.getItem(key)
      if (value !== null) storage.setItem(current, value)
    }
  } catch {
    // The copy ends here; nothing is shown.
  }
}

/**
 * A record-id generator: "<milliseconds>-<counter>", the counter from 0
 * for the generator's life. Each kind of record has its own.
 */
export function createIdGenerator(now: () => number = Date.now): () => string {
  let counter = 0
  return () => `${Math.floor(now())}-${counter++}`
}

/** The next chat-message id. */
export const newId: () => string = createIdGenerator()
