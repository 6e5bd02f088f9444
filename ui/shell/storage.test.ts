import { describe, expect, it } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import {
  createIdGenerator,
  migrateLegacyStorage,
  pageStorage,
  readFlag,
  readList,
  readNumber,
  readObject,
  readPlain,
  removeKey,
  storageKey,
  writeFlag,
  writeJson,
  writeNumber,
  writePlain,
} from './storage'

const KEY = 'kelo:test-value:v1'

function withStored(text: string | null): MemoryStorage {
  return new MemoryStorage(text === null ? {} : { [KEY]: text })
}

describe('storageKey', () => {
  it('forms "kelo:<name>:v<N>"', () => {
    expect(storageKey('network-consent', 2)).toBe('kelo:network-consent:v2')
    expect(storageKey('onboarded', 1)).toBe('kelo:onboarded:v1')
  })
  it.each([['Network'], ['two words'], ['-lead'], ['trail-'], ['']])('refuses the name %j', (name) => {
    expect(() => storageKey(name, 1)).toThrow()
  })
})

describe('readers fall back to the default on missing or malformed values', () => {
  const fallbackObject = { d: true }
  const fallbackList = ['d']
  // stored text | readObject | readList | readNumber | readFlag
  const cases: [string | null, unknown, unknown, number, boolean][] = [
    [null, fallbackObject, fallbackList, 7, true],
    ['', fallbackObject, fallbackList, 7, true],
    ['not json', fallbackObject, fallbackList, 7, true],
    ['{"a":1', fallbackObject, fallbackList, 7, true],
    ['null', fallbackObject, fallbackList, 7, true],
    ['{"a":1}', { a: 1 }, fallbackList, 7, true],
    ['[1,2]', fallbackObject, [1, 2], 7, true],
    ['"text"', fallbackObject, fallbackList, 7, true],
    ['42', fallbackObject, fallbackList, 42, true],
    ['-3.5', fallbackObject, fallbackList, -3.5, true],
    ['  12  ', fallbackObject, fallbackList, 12, true],
    ['   ', fallbackObject, fallbackList, 7, true],
    ['NaN', fallbackObject, fallbackList, 7, true],
    ['Infinity', fallbackObject, fallbackList, 7, true],
    ['1e400', fallbackObject, fallbackList, 7, true],
    ['12px', fallbackObject, fallbackList, 7, true],
    ['1', fallbackObject, fallbackList, 1, true],
    ['0', fallbackObject, fallbackList, 0, false],
    ['true', fallbackObject, fallbackList, 7, true],
  ]
  it.each(cases)('stored %j', (text, object, list, number, flag) => {
    const storage = withStored(text)
    expect(readObject(KEY, fallbackObject, storage)).toEqual(object)
    expect(readList(KEY, fallbackList, storage)).toEqual(list)
    expect(readNumber(KEY, 7, storage)).toBe(number)
    expect(readFlag(KEY, true, storage)).toBe(flag)
  })

  it('a flag reads its default for anything but "1" and "0"', () => {
    let storage = withStored('0')
    expect(readFlag(KEY, true, storage)).toBe(false)
    storage = withStored('yes')
    expect(readFlag(KEY, false, storage)).toBe(false)
    expect(readFlag(KEY, true, storage)).toBe(true)
  })

  it('a plain id reads its default when missing or empty', () => {
    let storage = withStored(null)
    expect(readPlain(KEY, 'base.en', storage)).toBe('base.en')
    storage = withStored('')
    expect(readPlain(KEY, 'base.en', storage)).toBe('base.en')
    storage = withStored('small.en')
    expect(readPlain(KEY, 'base.en', storage)).toBe('small.en')
  })

  it('storage that refuses to be read gives every default and never throws', () => {
    const storage = withStored('{"a":1}')
    storage.failReads = true
    expect(readObject(KEY, fallbackObject, storage)).toBe(fallbackObject)
    expect(readList(KEY, fallbackList, storage)).toBe(fallbackList)
    expect(readNumber(KEY, 7, storage)).toBe(7)
    expect(readFlag(KEY, true, storage)).toBe(true)
  })

  it('a malformed value is replaced at the next write', () => {
    const storage = withStored('{broken')
    expect(readObject(KEY, {}, storage)).toEqual({})
    writeJson(KEY, { fixed: true }, storage)
    expect(storage.getItem(KEY)).toBe('{"fixed":true}')
  })
})

describe('writers', () => {
  it('write JSON, decimal numbers, flags and plain text in one call each', () => {
    const storage = withStored(null)
    writeJson('kelo:a:v1', [{ id: '1-0' }], storage)
    writeNumber('kelo:b:v1', 8, storage)
    writeFlag('kelo:c:v1', true, storage)
    writeFlag('kelo:d:v1', false, storage)
    writePlain('kelo:e:v1', 'base.en', storage)
    expect(storage.snapshot()).toEqual({
      'kelo:a:v1': '[{"id":"1-0"}]',
      'kelo:b:v1': '8',
      'kelo:c:v1': '1',
      'kelo:d:v1': '0',
      'kelo:e:v1': 'base.en',
    })
    removeKey('kelo:a:v1', storage)
    expect(storage.getItem('kelo:a:v1')).toBeNull()
  })

  it('full storage: writes are dropped silently and the key keeps its last value written', () => {
    const storage = withStored(null)
    storage.quota = 40
    writeJson(KEY, [1], storage)
    expect(() => writeJson(KEY, Array.from({ length: 50 }, (_, i) => i), storage)).not.toThrow()
    expect(storage.getItem(KEY)).toBe('[1]')
    // After a "restart", the reader sees the last successful value.
    expect(readList(KEY, [], storage)).toEqual([1])
  })

  it('storage that refuses writes and removals never throws', () => {
    const storage = withStored('1')
    storage.failWrites = true
    expect(() => {
      writeJson(KEY, {}, storage)
      writeNumber(KEY, 2, storage)
      writeFlag(KEY, false, storage)
      writePlain(KEY, 'x', storage)
      removeKey(KEY, storage)
    }).not.toThrow()
    expect(storage.getItem(KEY)).toBe('1')
  })

  it('a value that cannot be serialised is not written and does not throw', () => {
    const storage = withStored('"old"')
    const cyclic: Record<string, unknown> = {}
    cyclic.self = cyclic
    expect(() => writeJson(KEY, cyclic, storage)).not.toThrow()
    expect(storage.getItem(KEY)).toBe('"old"')
  })
})

describe('migrateLegacyStorage', () => {
  type Case = {
    name: string
    before: Record<string, string>
    after: Record<string, string>
  }
  const cases: Case[] = [
    { name: 'empty storage: nothing happens', before: {}, after: {} },
    {
      name: 'a legacy key without a current key is copied, the legacy key stays',
      before: { 'stillwater:conversations:v1': '[{"id":"1"}]' },
      after: { 'stillwater:conversations:v1': '[{"id":"1"}]', 'kelo:conversations:v1': '[{"id":"1"}]' },
    },
    {
      name: 'the current value wins over the legacy one',
      before: { 'stillwater:onboarded:v1': '1', 'kelo:onboarded:v1': '2' },
      after: { 'stillwater:onboarded:v1': '1', 'kelo:onboarded:v1': '2' },
    },
    {
      name: 'an empty current value counts as a value',
      before: { 'stillwater:voice-model:v1': 'small.en', 'kelo:voice-model:v1': '' },
      after: { 'stillwater:voice-model:v1': 'small.en', 'kelo:voice-model:v1': '' },
    },
    {
      name: 'an empty legacy value is copied unchanged',
      before: { 'stillwater:voice-model:v1': '' },
      after: { 'stillwater:voice-model:v1': '', 'kelo:voice-model:v1': '' },
    },
    {
      name: 'values are copied byte for byte, malformed or not',
      before: { 'stillwater:account:v1': '{not json', 'stillwater:think-seconds:v1': ' 8 ' },
      after: {
        'stillwater:account:v1': '{not json',
        'kelo:account:v1': '{not json',
        'stillwater:think-seconds:v1': ' 8 ',
        'kelo:think-seconds:v1': ' 8 ',
      },
    },
    {
      name: 'every version is copied to the same version, no conversion',
      before: { 'stillwater:network-consent:v1': '{"a.b":true}', 'stillwater:network-consent:v2': '{"c.d":true}' },
      after: {
        'stillwater:network-consent:v1': '{"a.b":true}',
        'stillwater:network-consent:v2': '{"c.d":true}',
        'kelo:network-consent:v1': '{"a.b":true}',
        'kelo:network-consent:v2': '{"c.d":true}',
      },
    },
    {
      name: 'only keys that begin with "stillwater:" exactly are legacy keys',
      before: {
        'Stillwater:a:v1': 'x',
        'stillwater-a:v1': 'x',
        'xstillwater:a:v1': 'x',
        'other:a:v1': 'x',
      },
      after: {
        'Stillwater:a:v1': 'x',
        'stillwater-a:v1': 'x',
        'xstillwater:a:v1': 'x',
        'other:a:v1': 'x',
      },
    },
    {
      name: 'the rest after the prefix is kept as it is, whatever it holds',
      before: { 'stillwater:': 'bare', 'stillwater:Odd Key': 'y' },
      after: { 'stillwater:': 'bare', 'kelo:': 'bare', 'stillwater:Odd Key': 'y', 'kelo:Odd Key': 'y' },
    },
  ]
  it.each(cases)('$name', ({ before, after }) => {
    const storage = new MemoryStorage(before)
    migrateLegacyStorage(storage)
    expect(storage.snapshot()).toEqual(after)
  })

  it('copies a removed current key again at the next load', () => {
    const storage = new MemoryStorage({ 'stillwater:network-consent:v2': '{"huggingface.co":true}' })
    migrateLegacyStorage(storage)
    storage.removeItem('kelo:network-consent:v2') // as `forget` does
    migrateLegacyStorage(storage)
    expect(storage.getItem('kelo:network-consent:v2')).toBe('{"huggingface.co":true}')
  })

  it('running twice changes nothing more', () => {
    const storage = new MemoryStorage({ 'stillwater:a:v1': '1', 'kelo:b:v1': '2' })
    migrateLegacyStorage(storage)
    const once = storage.snapshot()
    migrateLegacyStorage(storage)
    expect(storage.snapshot()).toEqual(once)
  })

  it('the first storage error ends the copy; what was copied before stays', () => {
    const storage = new MemoryStorage({ 'stillwater:a:v1': '1', 'stillwater:b:v1': '2', 'stillwater:c:v1': '3' })
    storage.writesBeforeFailure = 1
    expect(() => migrateLegacyStorage(storage)).not.toThrow()
    expect(storage.snapshot()).toEqual({
      'stillwater:a:v1': '1',
      'stillwater:b:v1': '2',
      'stillwater:c:v1': '3',
      'kelo:a:v1': '1',
    })
  })

  it('full storage: the copy stops silently', () => {
    const storage = new MemoryStorage({ 'stillwater:a:v1': 'x'.repeat(30) })
    storage.quota = 50
    expect(() => migrateLegacyStorage(storage)).not.toThrow()
    expect(storage.getItem('kelo:a:v1')).toBeNull()
  })

  it('unreadable storage never throws', () => {
    const storage = new MemoryStorage({ 'stillwater:a:v1': '1' })
    storage.failReads = true
    expect(() => migrateLegacyStorage(storage)).not.toThrow()
    expect(() => migrateLegacyStorage(null)).not.toThrow()
  })

  it('works on the web view\'s real Storage object', () => {
    window.localStorage.setItem('stillwater:sidebar-collapsed:v1', '1')
    migrateLegacyStorage(pageStorage())
    expect(window.localStorage.getItem('kelo:sidebar-collapsed:v1')).toBe('1')
    expect(window.localStorage.getItem('stillwater:sidebar-collapsed:v1')).toBe('1')
  })
})

describe('record ids', () => {
  it('two ids in the same millisecond differ in their counter, which never restarts', () => {
    let now = 1_700_000_000_000
    const next = createIdGenerator(() => now)
    expect(next()).toBe('1700000000000-0')
    expect(next()).toBe('1700000000000-1')
    now += 5
    expect(next()).toBe('1700000000005-2')
  })

  it('each kind has its own counter from 0', () => {
    const messages = createIdGenerator(() => 1)
    const logs = createIdGenerator(() => 1)
    messages()
    messages()
    expect(logs()).toBe('1-0')
  })
})
