// The first-run introduction's stored flag and its key handling.

import { readNumber, storageKey, writeNumber, type KeyValueStorage } from './storage'

/** The introduction's version; a user who finished an older one sees it again. */
export const ONBOARDING_VERSION = 1

export const ONBOARDED_KEY = storageKey('onboarded', 1)

/** The version the user finished: 0 when missing, empty, not a finite number, or unreadable. */
export function readOnboarded(storage: KeyValueStorage | null): number {
  return readNumber(ONBOARDED_KEY, 0, storage)
}

/** Stores the finished version; a storage error is ignored (the slides then show at the next start). */
export function markOnboarded(storage: KeyValueStorage | null, version: number = ONBOARDING_VERSION): void {
  writeNumber(ONBOARDED_KEY, version, storage)
}

/** What a key does on slide `index` of `count`: another slide, done, or nothing (null). */
export function slideAfterKey(index: number, key: string, count: number): number | 'done' | null {
  const last = count - 1
  switch (key) {
    case 'ArrowRight':
      return Math.min(last, index + 1)
    case 'ArrowLeft':
      return Math.max(0, index - 1)
    case 'Enter':
      return index >= last ? 'done' : index + 1
    case 'Escape':
      return 'done'
    default:
      return null
  }
}
