import { beforeEach, describe, expect, it } from 'vitest'
import { deleteModelFiles, diskState, downloadFile, DownloadCancelled, fileSize, isDownloadCancelled } from './files'
import { flush, TestApp } from '../test/app'
import type { CatalogueEntry, DownloadProgress } from './types'

const model: CatalogueEntry = {
  id: 'acme/seer-GGUF/seer.gguf',
  name: 'Seer',
  publisher: 'acme',
  released: '2025-03-01',
  params: '1B',
  quant: 'Q4',
  license: 'MIT',
  blurb: 'Sees.',
  sizeBytes: 1000,
  maxContextTokens: 8192,
  cache: { globalLayers: 1, numKvHeads: 1, headDim: 1 },
}
const vision: CatalogueEntry = { ...model, projectorFile: 'mmproj.gguf', projectorBytes: 200 }

let app: TestApp
beforeEach(() => {
  app = new TestApp()
})

describe('diskState', () => {
  it.each<[string, CatalogueEntry, Record<string, number>, object, string[]]>([
    ['nothing on disk', model, {}, { status: 'absent' }, []],
    ['the model complete', model, { 'seer.gguf': 1000 }, { status: 'ready' }, ['seer.gguf']],
    ['a partial file', model, { 'seer.gguf.part': 400 }, { status: 'partial', downloadedBytes: 400 }, ['seer.gguf.part']],
    ['a partial file as large as expected', model, { 'seer.gguf.part': 1000 }, { status: 'absent' }, ['seer.gguf.part']],
    ['a partial file larger than expected', model, { 'seer.gguf.part': 5000 }, { status: 'absent' }, ['seer.gguf.part']],
    ['a stale final file is deleted', model, { 'seer.gguf': 900 }, { status: 'absent' }, []],
    [
      'a stale final file beside a partial one',
      model,
      { 'seer.gguf': 900, 'seer.gguf.part': 300 },
      { status: 'partial', downloadedBytes: 300 },
      ['seer.gguf.part'],
    ],
    ['vision, both complete', vision, { 'seer.gguf': 1000, 'seer.mmproj.gguf': 200 }, { status: 'ready' }, ['seer.gguf', 'seer.mmproj.gguf']],
    [
      'vision, model complete and projector half fetched',
      vision,
      { 'seer.gguf': 1000, 'seer.mmproj.gguf.part': 100 },
      { status: 'partial', downloadedBytes: 1100 },
      ['seer.gguf', 'seer.mmproj.gguf.part'],
    ],
    ['vision, only the projector', vision, { 'seer.mmproj.gguf': 200 }, { status: 'partial', downloadedBytes: 200 }, ['seer.mmproj.gguf']],
  ])('%s', async (_name, entry, files, state, left) => {
    for (const [name, size] of Object.entries(files)) app.files.set(`models/${name}`, size)
    expect(await diskState(app.io, entry)).toEqual(state)
    expect([...app.files.keys()].map((p) => p.slice('models/'.length)).sort()).toEqual(left.sort())
  })

  it('reads a failing or odd file-access answer as no bytes', async () => {
    app.bridge.on('plugin:fs|exists', () => Promise.reject('fs exists refused'))
    expect(await fileSize(app.io, 'models/seer.gguf')).toBe(0)
    app.bridge.on('plugin:fs|exists', () => true)
    app.bridge.on('plugin:fs|stat', () => ({ isFile: true }))
    expect(await fileSize(app.io, 'models/seer.gguf')).toBe(0)
  })
})

describe('deleteModelFiles', () => {
  it('deletes the model, the projector and both partial files, whatever is missing', async () => {
    app.files.set('models/seer.gguf', 1000)
    app.files.set('models/seer.mmproj.gguf.part', 50)
    app.files.set('models/other.gguf', 7)
    await deleteModelFiles(app.io, vision)
    expect([...app.files.keys()]).toEqual(['models/other.gguf'])
    expect(app.bridge.callsOf('plugin:fs|remove').map((c) => c.args.path)).toEqual([
      'models/seer.gguf',
      'models/seer.gguf.part',
      'models/seer.mmproj.gguf',
      'models/seer.mmproj.gguf.part',
    ])
  })
})

describe('downloadFile', () => {
  const item = { id: 'voice:base.en', url: 'https://huggingface.co/x/y/resolve/main/b.bin?download=true', filename: 'b.bin', size: 500, dir: 'voice' }

  it('listens before it starts, offsets progress, ignores other ids and removes its listeners', async () => {
    const seen: DownloadProgress[] = []
    const done = downloadFile(app.io, item, 1500, 1000, (p) => seen.push(p))
    await flush()
    expect(app.bridge.calls.map((c) => c.name)).toEqual(['download_start'])
    expect(app.bridge.callsOf('download_start')[0].args).toEqual({
      id: item.id,
      url: item.url,
      filename: 'b.bin',
      expectedSize: 500,
      dir: 'voice',
    })
    app.bridge.emit('download://progress', { id: 'other', received: 1, total: 2, bytesPerSec: 3 })
    app.downloads.chunk(item.id, 250, 9000)
    app.downloads.finish(item.id, { ok: true, cancelled: false, error: null })
    await done
    expect(seen).toEqual([{ received: 1250, total: 1500, bytesPerSec: 9000 }])
    await flush()
    expect(app.bridge.listenerCount('download://progress')).toBe(0)
    expect(app.bridge.listenerCount('download://finished')).toBe(0)
  })

  it('leaves no timer behind when the command answers well after its finished event', async () => {
    let answer!: () => void
    app.bridge.on('download_start', () => new Promise<null>((resolve) => (answer = () => resolve(null))))
    const done = downloadFile(app.io, item, 500, 0, () => {})
    await flush()
    app.bridge.emit('download://finished', { id: item.id, ok: true, cancelled: false, error: null })
    await done
    answer()
    await flush()
    expect(app.clock.pending()).toBe(0)
  })

  it.each<[string, { ok: boolean; cancelled: boolean; error: string | null }, string]>([
    ['a cancelled finish', { ok: false, cancelled: true, error: null }, 'Download cancelled'],
    ['a failure with a text', { ok: false, cancelled: false, error: 'Download failed with HTTP 403' }, 'Download failed with HTTP 403'],
    ['a failure without one', { ok: false, cancelled: false, error: null }, 'Download failed'],
  ])('fails on %s', async (_name, outcome, text) => {
    const done = downloadFile(app.io, item, 500, 0, () => {})
    await flush()
    app.downloads.finish(item.id, outcome)
    const error = await done.catch((e: unknown) => e)
    expect((error as Error).message).toBe(text)
    expect(isDownloadCancelled(error)).toBe(outcome.cancelled)
    expect(app.bridge.listenerCount('download://finished')).toBe(0)
  })

  it('fails with the command’s own text and sends no event', async () => {
    app.bridge.on('download_start', () => Promise.reject('Already downloading'))
    await expect(downloadFile(app.io, item, 500, 0, () => {})).rejects.toThrow('Already downloading')
    await flush()
    expect(app.bridge.listenerCount('download://progress')).toBe(0)
  })

  it('leaves dir out for the models folder', async () => {
    const done = downloadFile(app.io, { ...item, dir: undefined }, 500, 0, () => {})
    await flush()
    expect('dir' in app.bridge.callsOf('download_start')[0].args).toBe(false)
    app.downloads.complete(item.id)
    await done
  })

  it('does not wait for ever when the finished event never comes', async () => {
    app.bridge.on('download_start', () => null)
    const done = downloadFile(app.io, item, 500, 0, () => {}).catch((e: Error) => e.message)
    await app.clock.advance(30_000)
    expect(await done).toBe('Download failed')
  })

  it('DownloadCancelled is named and worded for callers that recognise it', () => {
    const error = new DownloadCancelled()
    expect([error.name, error.message]).toEqual(['DownloadCancelled', 'Download cancelled'])
  })
})
