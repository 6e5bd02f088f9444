import { describe, expect, it } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import { markOnboarded, ONBOARDED_KEY, ONBOARDING_VERSION, readOnboarded, slideAfterKey } from './onboarding'

describe('the onboarded flag', () => {
  it.each([
    [null, 0],
    ['', 0],
    ['abc', 0],
    ['0.5', 0.5],
    ['-1', -1],
    ['1', 1],
    ['2', 2],
  ])('stored %j reads %d', (stored, version) => {
    const storage = new MemoryStorage(stored === null ? {} : { [ONBOARDED_KEY]: stored })
    expect(readOnboarded(storage)).toBe(version)
    expect(readOnboarded(storage) < ONBOARDING_VERSION).toBe(version < 1)
  })

  it('is stored as decimal text under its key; storage errors count as 0 and are ignored', () => {
    const storage = new MemoryStorage()
    markOnboarded(storage)
    expect(storage.getItem('kelo:onboarded:v1')).toBe('1')
    markOnboarded(storage, 3)
    expect(readOnboarded(storage)).toBe(3)
    storage.failWrites = true
    expect(() => markOnboarded(storage)).not.toThrow()
    storage.failReads = true
    expect(readOnboarded(storage)).toBe(0)
  })
})

describe('slide keys', () => {
  it.each([
    [0, 'ArrowRight', 1],
    [4, 'ArrowRight', 4],
    [2, 'ArrowLeft', 1],
    [0, 'ArrowLeft', 0],
    [0, 'Enter', 1],
    [3, 'Enter', 4],
    [4, 'Enter', 'done'],
    [0, 'Escape', 'done'],
    [3, 'Escape', 'done'],
    [1, 'a', null],
    [1, 'Tab', null],
  ] as const)('slide %d, %s → %s', (index, key, next) => {
    expect(slideAfterKey(index, key, 5)).toBe(next)
  })
})
