import { beforeEach, describe, expect, it } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import {
  CATALOG_KEY,
  dedupeByFile,
  fetchCatalogue,
  isValidEntry,
  loadCatalogueSnapshot,
  loadRetained,
  mergeCatalogue,
  modelFileName,
  modelFilePath,
  modelFileUrl,
  modelPageUrl,
  projectorFileName,
  projectorFilePath,
  projectorFileUrl,
  repoId,
  RETAINED_KEY,
  saveRetained,
  SHAPE_TEXT,
  statusText,
  unreachableText,
} from './catalog'
import type { CatalogueEntry } from './types'

const base: CatalogueEntry = {
  id: 'acme/tiny-GGUF/tiny-q4.gguf',
  name: 'Tiny',
  publisher: 'acme',
  released: '2025-03-01',
  params: '1B',
  quant: 'Q4_K_M',
  license: 'MIT',
  blurb: 'A tiny model.',
  sizeBytes: 1_000_000,
  maxContextTokens: 8192,
  cache: { globalLayers: 4, numKvHeads: 2, headDim: 64 },
}

const vision: CatalogueEntry = {
  ...base,
  id: 'acme/seer-GGUF/seer.gguf',
  projectorFile: 'mmproj-seer-f16.gguf',
  projectorBytes: 500_000,
}

function without(key: string, from: object = base): Record<string, unknown> {
  const copy: Record<string, unknown> = { ...from }
  delete copy[key]
  return copy
}

let storage: MemoryStorage
beforeEach(() => {
  storage = new MemoryStorage()
})

describe('isValidEntry', () => {
  it.each<[string, unknown]>([
    ['a plain entry', base],
    ['an entry with a projector', vision],
    ['a sliding-window cache', { ...base, cache: { ...base.cache, localLayers: 10, window: 512 } }],
    ['the shortest context', { ...base, maxContextTokens: 4096 }],
    ['a release date with a time', { ...base, released: '2025-03-01T12:00:00Z' }],
    ['extra keys', { ...base, activeParams: '3B', recommended: true, extra: { x: 1 } }],
  ])('accepts %s', (_name, value) => {
    expect(isValidEntry(value)).toBe(true)
  })

  it.each<[string, unknown]>([
    ['null', null],
    ['a list', [base]],
    ['a text', 'acme/tiny/tiny.gguf'],
    ['an id of four parts', { ...base, id: 'acme/tiny/sub/tiny.gguf' }],
    ['an id of two parts', { ...base, id: 'acme/tiny.gguf' }],
    ['an id with ".."', { ...base, id: 'acme/../tiny.gguf' }],
    ['an id with "."', { ...base, id: './tiny/tiny.gguf' }],
    ['an id whose file is ".."', { ...base, id: 'acme/tiny/..' }],
    ['an id with an empty part', { ...base, id: 'acme//tiny.gguf' }],
    ['an id ending in ".GGUF"', { ...base, id: 'acme/tiny/TINY.GGUF' }],
    ['an id that is not a text', { ...base, id: 42 }],
    ['an empty name', { ...base, name: '' }],
    ['a missing blurb', without('blurb')],
    ['a licence that is a number', { ...base, license: 3 }],
    ['a release that is not a date', { ...base, released: 'last spring' }],
    ['a release with an impossible month', { ...base, released: '2025-13-01' }],
    ['a context of 4095', { ...base, maxContextTokens: 4095 }],
    ['a size of 0', { ...base, sizeBytes: 0 }],
    ['a negative size', { ...base, sizeBytes: -1_000_000 }],
    ['a fractional size', { ...base, sizeBytes: 1_000_000.5 }],
    ['a size given as text', { ...base, sizeBytes: '1000000' }],
    ['a size past 2^53', { ...base, sizeBytes: 2 ** 60 }],
    ['an infinite context', { ...base, maxContextTokens: Infinity }],
    ['a projector file that is null', { ...vision, projectorFile: null }],
    ['a projector file with "/"', { ...vision, projectorFile: '../../etc/mmproj.gguf' }],
    ['a projector file of ".."', { ...vision, projectorFile: '..' }],
    ['a projector file without bytes', without('projectorBytes', vision)],
    ['projector bytes without a file', without('projectorFile', vision)],
    ['projector bytes of 0', { ...vision, projectorBytes: 0 }],
    ['a cache that is a list', { ...base, cache: [4, 2, 64] }],
    ['a cache without heads', { ...base, cache: { globalLayers: 4, headDim: 64 } }],
    ['a fractional head count', { ...base, cache: { ...base.cache, numKvHeads: 1.5 } }],
    ['local layers without a window', { ...base, cache: { ...base.cache, localLayers: 10 } }],
    ['a window of 0', { ...base, cache: { ...base.cache, localLayers: 10, window: 0 } }],
  ])('refuses %s', (_name, value) => {
    expect(isValidEntry(value)).toBe(false)
  })
})

describe('names, paths and addresses', () => {
  it('derives every name from the id', () => {
    expect(modelFileName(vision)).toBe('seer.gguf')
    expect(projectorFileName(vision)).toBe('seer.mmproj.gguf')
    expect(repoId(vision)).toBe('acme/seer-GGUF')
    expect(modelPageUrl(vision)).toBe('https://huggingface.co/acme/seer-GGUF')
    expect(modelFileUrl(vision)).toBe('https://huggingface.co/acme/seer-GGUF/resolve/main/seer.gguf?download=true')
    expect(projectorFileUrl(vision)).toBe(
      'https://huggingface.co/acme/seer-GGUF/resolve/main/mmproj-seer-f16.gguf?download=true',
    )
    expect(projectorFileUrl(base)).toBeNull()
    expect(modelFilePath(vision, '/home/u/.local/share/ai.trykelo.desktop/')).toBe(
      '/home/u/.local/share/ai.trykelo.desktop/models/seer.gguf',
    )
    expect(projectorFilePath(vision, '/data')).toBe('/data/models/seer.mmproj.gguf')
    expect(projectorFilePath(base, '/data')).toBeNull()
  })

  it('percent-encodes each path segment of a hub address', () => {
    const odd: CatalogueEntry = { ...base, id: 'a b/r?x=1/f#1.gguf', projectorFile: 'p q.gguf', projectorBytes: 1 }
    expect(modelFileUrl(odd)).toBe('https://huggingface.co/a%20b/r%3Fx%3D1/resolve/main/f%231.gguf?download=true')
    expect(projectorFileUrl(odd)).toBe('https://huggingface.co/a%20b/r%3Fx%3D1/resolve/main/p%20q.gguf?download=true')
  })
})

describe('mergeCatalogue', () => {
  const other = { ...base, id: 'other/tiny-copy/tiny-q4.gguf', name: 'Copy' }

  it.each<[string, unknown, string[]]>([
    ['no document', null, []],
    ['a list as document', [base], []],
    ['no desktop list', { models: {} }, []],
    ['desktop that is an object', { models: {}, desktop: { a: base } }, []],
    ['invalid entries dropped, order kept', { models: {}, desktop: [vision, { ...base, id: 'x' }, base] }, [vision.id, base.id]],
    ['same file name in two repositories: the first wins', { models: {}, desktop: [base, other] }, [base.id]],
    ['an invalid first entry does not hide a valid second', { models: {}, desktop: [{ ...base, name: '' }, other] }, [other.id]],
    [
      'a model file that is another entry’s projector file',
      { models: {}, desktop: [vision, { ...base, id: 'z/y/seer.mmproj.gguf' }] },
      [vision.id],
    ],
    [
      'a projector file that is an earlier entry’s model file',
      { models: {}, desktop: [{ ...base, id: 'z/y/seer.mmproj.gguf' }, vision] },
      ['z/y/seer.mmproj.gguf'],
    ],
  ])('%s', (_name, document, ids) => {
    expect(mergeCatalogue(document).map((e) => e.id)).toEqual(ids)
  })

  it.each<[string, unknown, number, number | undefined]>([
    ['no stats', undefined, 1_000_000, 500_000],
    ['newer sizes', { sizeBytes: 2_000_000, projectorBytes: 700_000 }, 2_000_000, 700_000],
    ['a size of 0 leaves the own size', { sizeBytes: 0, projectorBytes: 0 }, 1_000_000, 500_000],
    ['negative and fractional sizes are ignored', { sizeBytes: -5, projectorBytes: 1.5 }, 1_000_000, 500_000],
    ['a size past 2^53 is ignored', { sizeBytes: 2 ** 60 }, 1_000_000, 500_000],
    ['stats that are not an object', 'big', 1_000_000, 500_000],
  ])('vision entry with %s', (_name, stats, size, projector) => {
    const document = { models: stats === undefined ? {} : { [vision.id]: stats }, desktop: [vision] }
    const [merged] = mergeCatalogue(document)
    expect(merged.sizeBytes).toBe(size)
    expect(merged.projectorBytes).toBe(projector)
    expect(merged.name).toBe(vision.name)
  })

  it('leaves an entry without a projector without one, whatever its stats say', () => {
    const [merged] = mergeCatalogue({ models: { [base.id]: { projectorBytes: 9_000 } }, desktop: [base] })
    expect('projectorBytes' in merged).toBe(false)
  })

  it('dedupes after validation only', () => {
    expect(dedupeByFile([base, other, vision]).map((e) => e.id)).toEqual([base.id, vision.id])
  })

  it('keeps every local file inside the models folder for a hostile catalogue', () => {
    const hostile = {
      models: { [base.id]: { sizeBytes: -1 } },
      desktop: [
        { ...base, id: '../../.ssh/authorized_keys.gguf' },
        { ...base, id: 'a/b/../../x.gguf' },
        { ...base, id: 'a/b/c\u0000.gguf' },
        { ...vision, projectorFile: '/etc/passwd' },
        { ...base, sizeBytes: 1e300 },
        { ...base, sizeBytes: -1 },
        base,
      ],
    }
    const merged = mergeCatalogue(hostile)
    expect(merged.map((e) => e.id)).toEqual([base.id])
    expect(merged[0].sizeBytes).toBe(1_000_000)
  })
})

function respond(status: number, body: string): typeof fetch {
  return async () => new Response(body, { status })
}

describe('fetchCatalogue', () => {
  const document = { generatedAt: '2025-05-01T00:00:00Z', models: { [base.id]: { downloads: 5 } }, desktop: [base] }

  it('asks for JSON without credentials, stores and returns the snapshot', async () => {
    let seen: { url: string; init?: RequestInit } | null = null
    const fetcher: typeof fetch = async (url, init) => {
      seen = { url: String(url), init }
      return new Response(JSON.stringify(document), { status: 200 })
    }
    const snapshot = await fetchCatalogue({ fetch: fetcher, now: () => 1234, storage })
    expect(seen!.url).toBe('https://api.trykelo.ai/api/catalog')
    expect(seen!.init?.headers).toEqual({ accept: 'application/json' })
    expect(seen!.init?.credentials).toBe('omit')
    expect(snapshot).toEqual({ catalog: document, checkedAt: 1234 })
    expect(JSON.parse(storage.getItem(CATALOG_KEY)!)).toEqual(snapshot)
    expect(loadCatalogueSnapshot(storage)).toEqual(snapshot)
  })

  it.each<[string, typeof fetch, string]>([
    [
      'the network fails',
      async () => {
        throw new TypeError('Load failed')
      },
      unreachableText(),
    ],
    ['a server error', respond(500, 'oops'), statusText(500)],
    ['not found', respond(404, '{}'), statusText(404)],
    ['a JSON null', respond(200, 'null'), SHAPE_TEXT],
    ['a JSON list', respond(200, '[]'), SHAPE_TEXT],
    ['no models', respond(200, '{"desktop": []}'), SHAPE_TEXT],
    ['models as a list', respond(200, '{"models": [], "desktop": []}'), SHAPE_TEXT],
  ])('fails with its text when %s, storing nothing', async (_name, fetcher, text) => {
    await expect(fetchCatalogue({ fetch: fetcher, now: () => 1, storage })).rejects.toThrow(text)
    expect(storage.getItem(CATALOG_KEY)).toBeNull()
  })

  it('fails with the JSON reader’s text for an HTML page', async () => {
    let readerText = ''
    try {
      JSON.parse('<html>')
    } catch (error) {
      readerText = (error as Error).message
    }
    await expect(fetchCatalogue({ fetch: respond(200, '<html>'), now: () => 1, storage })).rejects.toThrow(readerText)
  })

  it('names the service domain in the offline text', () => {
    expect(unreachableText()).toBe(
      'Could not reach trykelo.ai. Your models are unaffected. This only checks whether anything about them has changed. Try again when you are back online.',
    )
  })

  it('keeps a stored snapshot when a storage write fails, and still answers', async () => {
    storage.failWrites = true
    const snapshot = await fetchCatalogue({ fetch: respond(200, JSON.stringify(document)), now: () => 7, storage })
    expect(snapshot.checkedAt).toBe(7)
  })
})

describe('stored snapshot and retained list', () => {
  it.each<[string, string | null, boolean]>([
    ['a good snapshot', JSON.stringify({ catalog: { models: {} }, checkedAt: 5 }), true],
    ['nothing stored', null, false],
    ['checkedAt as text', JSON.stringify({ catalog: { models: {} }, checkedAt: '5' }), false],
    ['no models', JSON.stringify({ catalog: { desktop: [] }, checkedAt: 5 }), false],
    ['catalog null', JSON.stringify({ catalog: null, checkedAt: 5 }), false],
    ['not JSON', '{', false],
  ])('%s', (_name, stored, present) => {
    if (stored !== null) storage.setItem(CATALOG_KEY, stored)
    expect(loadCatalogueSnapshot(storage) !== null).toBe(present)
  })

  it.each<[string, string, string[]]>([
    ['a list with one invalid entry', JSON.stringify([base, { id: 'bad' }, vision]), [base.id, vision.id]],
    ['an object', JSON.stringify({ 0: base }), []],
    ['not JSON', 'nope', []],
  ])('retained: %s', (_name, stored, ids) => {
    storage.setItem(RETAINED_KEY, stored)
    expect(loadRetained(storage).map((e) => e.id)).toEqual(ids)
  })

  it('writes the retained list whole and removes the key when it empties', () => {
    saveRetained([base], storage)
    expect(JSON.parse(storage.getItem(RETAINED_KEY)!)).toEqual([base])
    saveRetained([], storage)
    expect(storage.getItem(RETAINED_KEY)).toBeNull()
  })
})
