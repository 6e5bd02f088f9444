import { beforeEach, describe, expect, it } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import { CATALOG_KEY, RETAINED_KEY } from './catalog'
import { LOAD_TIMEOUT_MS, STAGE_LOADING, STAGE_STARTING, TOO_LONG_TEXT } from './engine'
import { DOWNLOAD_SPEED_KEY } from './settings'
import { installStage, MEMORY_POLL_MS } from './store'
import { APP_DATA, flush, TestApp } from '../test/app'
import type { CatalogueEntry } from './types'

const tiny: CatalogueEntry = {
  id: 'acme/tiny-GGUF/tiny.gguf',
  name: 'Tiny',
  publisher: 'acme',
  released: '2025-03-01',
  params: '260K',
  quant: 'F32',
  license: 'MIT',
  blurb: 'A tiny model.',
  sizeBytes: 1_000_000,
  maxContextTokens: 8192,
  cache: { globalLayers: 4, numKvHeads: 2, headDim: 64 },
}

const seer: CatalogueEntry = {
  ...tiny,
  id: 'acme/seer-GGUF/seer.gguf',
  name: 'Seer',
  sizeBytes: 2_000_000,
  projectorFile: 'mmproj-seer.gguf',
  projectorBytes: 400_000,
}

const gone: CatalogueEntry = { ...tiny, id: 'old/gone-GGUF/gone.gguf', name: 'Gone' }

function snapshotOf(desktop: CatalogueEntry[], checkedAt = 1000) {
  return JSON.stringify({ catalog: { generatedAt: '2025-05-01', models: {}, desktop }, checkedAt })
}

let storage: MemoryStorage
let app: TestApp

beforeEach(() => {
  storage = new MemoryStorage()
  app = new TestApp({ storage })
})

describe('start', () => {
  it('first start with nothing stored: empty list, memory measured, the junk retained value removed after the scan', async () => {
    storage.setItem(RETAINED_KEY, '"junk"')
    await app.start()
    expect(app.value.entries).toEqual([])
    expect(app.value.ramGb).toBe(16)
    expect(app.value.checkedAt).toBeNull()
    expect(app.value.upstream).toEqual({})
    expect(app.value.active).toBeNull()
    expect(storage.getItem(RETAINED_KEY)).toBeNull()
  })

  it('saves nothing before the first scan has finished', async () => {
    storage.setItem(RETAINED_KEY, JSON.stringify([gone]))
    let release!: () => void
    const held = new Promise<void>((resolve) => (release = resolve))
    app.bridge.on('plugin:fs|exists', async () => {
      await held
      return false
    })
    await app.start()
    expect(app.entry(gone.id)?.state.status).toBe('absent')
    expect(JSON.parse(storage.getItem(RETAINED_KEY)!)).toEqual([gone])
    release()
    await flush()
    expect(storage.getItem(RETAINED_KEY)).toBeNull()
  })

  it('lists a retained entry the catalogue dropped after the catalogue, until its files are gone', async () => {
    storage.setItem(CATALOG_KEY, snapshotOf([tiny, seer]))
    storage.setItem(RETAINED_KEY, JSON.stringify([gone]))
    app.files.set('models/gone.gguf', gone.sizeBytes)
    await app.start()
    expect(app.value.entries.map((e) => [e.model.id, e.state.status])).toEqual([
      [tiny.id, 'absent'],
      [seer.id, 'absent'],
      [gone.id, 'ready'],
    ])
    expect(app.value.ready.map((e) => e.model.id)).toEqual([gone.id])
    expect(JSON.parse(storage.getItem(RETAINED_KEY)!)).toEqual([gone])

    // Deleted outside the application: the next scan makes it absent and
    // it leaves the retained list; the next catalogue change drops it.
    app.files.delete('models/gone.gguf')
    await app.models.refresh()
    expect(app.entry(gone.id)?.state.status).toBe('absent')
    expect(storage.getItem(RETAINED_KEY)).toBeNull()
    app.catalogueResponse = () => new Response(snapshotOf([tiny]).replace(/^.*"catalog":(.*),"checkedAt".*$/, '$1'))
    await app.models.check()
    await flush()
    expect(app.value.entries.map((e) => e.model.id)).toEqual([tiny.id])
  })

  it('adopts a running engine whose model file is listed', async () => {
    storage.setItem(CATALOG_KEY, snapshotOf([tiny, seer]))
    app.files.set('models/seer.gguf', seer.sizeBytes)
    Object.assign(app.engine, { running: true, port: 41234, model: `${APP_DATA}/models/seer.gguf`, context: 4096, key: 7 })
    await app.start()
    expect(app.value.active?.id).toBe(seer.id)
    expect(app.value.port).toBe(41234)
    expect(app.value.activeContext).toBe(4096)
    expect(app.value.apiKey).toBe('key-7')
    expect(app.value.memoryBytes).toBe(app.engine.memory)
    expect(app.value.engineContext).toBe(4096)
  })

  it.each<[string, number | null, number, number]>([
    ['a model trained on less than the chosen window', 512, 8192, 512],
    ['a model trained on more', 32768, 8192, 8192],
    ['no cap', null, 4096, 4096],
  ])('reads the context the engine really runs at after a load: %s', async (_name, trained, chosen, actual) => {
    app.engine.trainedContext = trained
    app.files.set('models/tiny.gguf', tiny.sizeBytes)
    await app.start()
    expect(await app.models.use(tiny, chosen)).toBe(true)
    expect(app.value).toMatchObject({ activeContext: chosen, engineContext: actual })
    // Asked with the engine's key, before the load answered.
    expect(app.fetched.filter((u) => u.endsWith('/props'))).toHaveLength(1)
    await app.models.unload()
    expect(app.value.engineContext).toBe(0)
  })

  it('an engine that does not tell its context leaves it unknown', async () => {
    app.files.set('models/tiny.gguf', tiny.sizeBytes)
    await app.start()
    const fetchBefore = app.io.fetch
    app.io.fetch = (input, init) =>
      String(input).endsWith('/props') ? Promise.resolve(new Response('{}', { status: 200 })) : fetchBefore(input, init)
    expect(await app.models.use(tiny, 4096)).toBe(true)
    expect(app.value).toMatchObject({ activeContext: 4096, engineContext: 0 })
  })

  it('adopts a running engine with the context it really runs at', async () => {
    storage.setItem(CATALOG_KEY, snapshotOf([tiny]))
    Object.assign(app.engine, { running: true, port: 41234, model: `${APP_DATA}/models/tiny.gguf`, context: 4096, key: 7, trainedContext: 512 })
    await app.start()
    expect(app.value).toMatchObject({ port: 41234, activeContext: 4096, engineContext: 512 })
  })
})

describe('check', () => {
  const document = { generatedAt: '2025-06-01T00:00:00Z', models: { [tiny.id]: { downloads: 10 } }, desktop: [tiny] }

  it('refused consent fetches nothing and sets nothing', async () => {
    await app.start()
    app.gate.answers.catalog = false
    await app.models.check()
    expect(app.gate.asked).toEqual(['catalog'])
    expect(app.fetched).toEqual([])
    expect(app.gate.tracked).toEqual([])
    expect(app.value.checking).toBe(false)
    expect(app.value.catalogError).toBeNull()
    expect(storage.getItem(CATALOG_KEY)).toBeNull()
  })

  it('a successful check lists the catalogue, stores it and rescans', async () => {
    await app.start()
    app.files.set('models/tiny.gguf', tiny.sizeBytes)
    app.catalogueResponse = () => new Response(JSON.stringify(document))
    await app.models.check()
    await flush()
    expect(app.gate.tracked).toEqual([{ purpose: 'catalog', outcome: 'ok' }])
    expect(app.value.entries.map((e) => [e.model.id, e.state.status])).toEqual([[tiny.id, 'ready']])
    expect(app.value.generatedAt).toBe('2025-06-01T00:00:00Z')
    expect(app.value.upstream).toEqual(document.models)
    expect(app.value.checkedAt).toBe(app.clock.now())
    expect(JSON.parse(storage.getItem(CATALOG_KEY)!).catalog).toEqual(document)
  })

  it.each([
    ['a server error', () => new Response('', { status: 503 }), /\(503\)/],
    ['models as a list', () => new Response('{"models": []}'), /shape this version cannot read/],
  ])('a failed check (%s) keeps the old list and shows the text', async (_name, response, text) => {
    storage.setItem(CATALOG_KEY, snapshotOf([seer]))
    await app.start()
    app.catalogueResponse = response
    await app.models.check()
    expect(app.value.catalogError).toMatch(text)
    expect(app.value.entries.map((e) => e.model.id)).toEqual([seer.id])
    expect(app.gate.tracked).toEqual([{ purpose: 'catalog', outcome: 'failed' }])
  })

  it('a second check while the first waits for consent does nothing', async () => {
    await app.start()
    app.gate.hold = true
    const first = app.models.check()
    void app.models.check()
    expect(app.gate.asked).toEqual(['catalog'])
    app.gate.answer(false)
    await first
  })
})

describe('downloads', () => {
  beforeEach(() => {
    storage.setItem(CATALOG_KEY, snapshotOf([tiny, seer]))
  })

  it('fetches the model then the projector, counting progress across both', async () => {
    await app.start()
    const done = app.models.download(seer)
    await flush()
    expect(app.value.isDownloading(seer.id)).toBe(true)
    expect(app.bridge.callsOf('download_start').map((c) => c.args)).toEqual([
      {
        id: seer.id,
        url: 'https://huggingface.co/acme/seer-GGUF/resolve/main/seer.gguf?download=true',
        filename: 'seer.gguf',
        expectedSize: 2_000_000,
      },
    ])
    app.downloads.chunk(seer.id, 500_000, 2_000_000)
    expect(app.entry(seer.id)?.progress).toEqual({ received: 500_000, total: 2_400_000, bytesPerSec: 2_000_000 })
    app.downloads.complete(seer.id)
    await flush()
    expect(app.bridge.callsOf('download_start')[1].args).toEqual({
      id: `${seer.id}#mmproj`,
      url: 'https://huggingface.co/acme/seer-GGUF/resolve/main/mmproj-seer.gguf?download=true',
      filename: 'seer.mmproj.gguf',
      expectedSize: 400_000,
    })
    app.downloads.chunk(`${seer.id}#mmproj`, 100_000, 1_500_000)
    expect(app.entry(seer.id)?.progress?.received).toBe(2_100_000)
    app.downloads.complete(`${seer.id}#mmproj`)
    await done
    expect(app.entry(seer.id)).toEqual({ model: seer, state: { status: 'ready' } })
    expect(app.value.isDownloading(seer.id)).toBe(false)
    expect(app.gate.tracked).toEqual([{ purpose: 'model-download', outcome: 'ok' }])
    // The last progress of the download gives the speed sample.
    expect(storage.getItem(DOWNLOAD_SPEED_KEY)).toBe('1000000')
    expect(JSON.parse(storage.getItem(RETAINED_KEY)!).map((e: CatalogueEntry) => e.id)).toEqual([seer.id])
    expect(app.bridge.listenerCount('download://progress')).toBe(0)
    expect(app.bridge.listenerCount('download://finished')).toBe(0)
  })

  it('pause during the projector cancels "<id>#mmproj" and leaves the entry partial without an error', async () => {
    await app.start()
    const done = app.models.download(seer)
    await flush()
    app.downloads.complete(seer.id)
    await flush()
    app.downloads.chunk(`${seer.id}#mmproj`, 150_000)
    app.models.pause(seer)
    await flush()
    expect(app.bridge.callsOf('download_cancel').map((c) => c.args.id)).toContain(`${seer.id}#mmproj`)
    app.downloads.chunk(`${seer.id}#mmproj`, 200_000)
    await done
    expect(app.entry(seer.id)).toEqual({ model: seer, state: { status: 'partial', downloadedBytes: 2_150_000 } })
    expect(app.gate.tracked).toEqual([{ purpose: 'model-download', outcome: 'failed' }])
  })

  it('resume asks for the complete model file first, then goes on with the projector', async () => {
    app.files.set('models/seer.gguf', seer.sizeBytes)
    app.files.set('models/seer.mmproj.gguf.part', 100_000)
    await app.start()
    expect(app.entry(seer.id)?.state).toEqual({ status: 'partial', downloadedBytes: 2_100_000 })
    const done = app.models.download(seer)
    await flush()
    expect(app.bridge.callsOf('download_start').map((c) => c.args.id)).toEqual([seer.id, `${seer.id}#mmproj`])
    app.downloads.chunk(`${seer.id}#mmproj`, 300_000)
    expect(app.entry(seer.id)?.progress?.received).toBe(2_300_000)
    app.downloads.complete(`${seer.id}#mmproj`)
    await done
    expect(app.entry(seer.id)?.state.status).toBe('ready')
  })

  it('still cancels when the cancel came before the native side registered the transfer', async () => {
    app.downloads.registerAtOnce = false
    await app.start()
    const done = app.models.download(tiny)
    await flush()
    app.models.pause(tiny)
    await flush()
    // The first cancel found nothing to stop; the transfer registers later.
    app.downloads.register(tiny.id)
    await app.clock.advance(300)
    app.downloads.chunk(tiny.id, 10_000)
    await done
    expect(app.downloads.transfers.size).toBe(0)
    expect(app.entry(tiny.id)?.state.status).toBe('absent')
    expect(app.entry(tiny.id)?.error).toBeUndefined()
    expect(app.clock.pending()).toBe(0)
  })

  it('download pressed twice starts one transfer, also while consent is still being asked', async () => {
    await app.start()
    app.gate.hold = true
    const first = app.models.download(tiny)
    await app.models.download(tiny)
    await flush()
    app.gate.answer(true)
    await flush()
    await app.models.download(tiny)
    expect(app.gate.asked).toEqual(['model-download'])
    expect(app.bridge.callsOf('download_start')).toHaveLength(1)
    app.downloads.complete(tiny.id)
    await first
    expect(app.entry(tiny.id)?.state.status).toBe('ready')
  })

  it('discard during a download waits for it to settle, then deletes every file', async () => {
    await app.start()
    const done = app.models.download(tiny)
    await flush()
    app.downloads.chunk(tiny.id, 300_000)
    const discarded = app.models.discard(tiny)
    await flush()
    expect(app.bridge.callsOf('plugin:fs|remove')).toEqual([])
    app.downloads.chunk(tiny.id, 400_000)
    await discarded
    await done
    expect(app.files.has('models/tiny.gguf.part')).toBe(false)
    expect(app.entry(tiny.id)?.state).toEqual({ status: 'absent' })
    expect(app.entry(tiny.id)?.progress).toBeUndefined()
  })

  it.each([
    ['the native text', 'Download failed with HTTP 404', 'Download failed with HTTP 404'],
    ['no text', null, 'Download failed'],
  ])('a failed transfer with %s records it on the entry', async (_name, error, shown) => {
    await app.start()
    const done = app.models.download(tiny)
    await flush()
    app.downloads.chunk(tiny.id, 300_000)
    app.downloads.finish(tiny.id, { ok: false, cancelled: false, error })
    await done
    expect(app.entry(tiny.id)).toEqual({
      model: tiny,
      state: { status: 'partial', downloadedBytes: 300_000 },
      error: shown,
    })
  })

  it('"Already downloading" from the native side becomes the entry’s error', async () => {
    await app.start()
    app.bridge.on('download_start', () => Promise.reject('Already downloading'))
    await app.models.download(tiny)
    expect(app.entry(tiny.id)?.error).toBe('Already downloading')
  })

  it('installs the engine first: two consents in turn, with the stage rising to 100%', async () => {
    app.engine.installed = false
    await app.start()
    const stages: (string | null)[] = []
    app.models.subscribe(() => {
      const stage = app.value.stage
      if (stages[stages.length - 1] !== stage) stages.push(stage)
    })
    const done = app.models.download(tiny)
    await flush()
    expect(app.bridge.callsOf('download_start')[0].args).toEqual({
      id: 'runtime:b1',
      url: app.manifest.url,
      filename: app.manifest.archive,
      expectedSize: app.manifest.size,
      dir: 'runtime',
    })
    app.downloads.chunk('runtime:b1', 5_000_000)
    app.downloads.complete('runtime:b1')
    await flush()
    expect(app.gate.asked).toEqual(['engine', 'model-download'])
    expect(stages).toEqual([installStage(0), installStage(50), installStage(100), null])
    expect(app.bridge.callsOf('runtime_install')).toHaveLength(1)
    app.downloads.complete(tiny.id)
    await done
    expect(app.entry(tiny.id)?.state.status).toBe('ready')
  })

  it('refusing the engine asks nothing more and downloads nothing', async () => {
    app.engine.installed = false
    await app.start()
    app.gate.answers.engine = false
    await app.models.download(tiny)
    expect(app.gate.asked).toEqual(['engine'])
    expect(app.bridge.callsOf('download_start')).toEqual([])
    expect(app.value.error).toBeNull()
    expect(app.value.stage).toBeNull()
  })

  it('a failed engine install names the step that failed', async () => {
    app.engine.installed = false
    await app.start()
    const done = app.models.download(tiny)
    await flush()
    app.downloads.finish('runtime:b1', { ok: false, cancelled: false, error: 'Download failed with HTTP 500' })
    await done
    expect(app.value.error).toBe('Could not install the inference engine: Download failed with HTTP 500')
    expect(app.value.stage).toBeNull()
    expect(app.bridge.callsOf('download_start')).toHaveLength(1)
  })
})

describe('loading', () => {
  beforeEach(() => {
    storage.setItem(CATALOG_KEY, snapshotOf([tiny, seer]))
    app.files.set('models/tiny.gguf', tiny.sizeBytes)
    app.files.set('models/seer.gguf', seer.sizeBytes)
    app.files.set('models/seer.mmproj.gguf', 400_000)
  })

  it('starts the engine at the default context, polls /health and holds port, context and key', async () => {
    app.engine.healthy = false
    await app.start()
    const loaded = app.models.use(seer)
    await flush()
    expect(app.value.stage).toBe(STAGE_LOADING)
    expect(app.bridge.callsOf('start_server')[0].args).toEqual({
      modelPath: `${APP_DATA}/models/seer.gguf`,
      projectorPath: `${APP_DATA}/models/seer.mmproj.gguf`,
      contextSize: 8192,
      gpuLayers: -1,
      reasoningBudget: 0,
    })
    expect(app.value.port).toBe(0)
    await app.clock.advance(1400)
    app.engine.healthy = true
    await app.clock.advance(700)
    expect(await loaded).toBe(true)
    expect(app.value).toMatchObject({ port: app.engine.port, activeContext: 8192, apiKey: 'key-1', stage: null, error: null })
    expect(app.value.active?.id).toBe(seer.id)
    expect(app.fetched.filter((u) => u.endsWith('/health'))).toHaveLength(4)
  })

  it('polls the engine’s memory every 5 s while a port is known, and stops at unload', async () => {
    await app.start()
    await app.models.use(tiny)
    await flush()
    expect(app.value.memoryBytes).toBe(app.engine.memory)
    const asked = () => app.bridge.callsOf('server_memory').length
    const before = asked()
    app.engine.memory = 222
    await app.clock.advance(MEMORY_POLL_MS)
    expect(asked()).toBe(before + 1)
    expect(app.value.memoryBytes).toBe(222)
    await app.models.unload()
    expect(app.value).toMatchObject({ port: 0, active: null, activeContext: 0, memoryBytes: 0, apiKey: null, stage: null })
    await app.clock.advance(3 * MEMORY_POLL_MS)
    expect(asked()).toBe(before + 1)
  })

  it('an engine that exits while loading fails with words from its log and leaves no model', async () => {
    app.engine.healthy = false
    await app.start()
    const loaded = app.models.use(tiny)
    await flush()
    app.engine.running = false
    app.engine.log = { lines: ['llama_model_load: error loading model: bad magic'], exit: 'exited with status 1' }
    await app.clock.advance(700)
    expect(await loaded).toBe(false)
    expect(app.value.error).toBe('The model failed to load. The engine said: llama_model_load: error loading model: bad magic')
    expect(app.value).toMatchObject({ active: null, port: 0, activeContext: 0, stage: null })
  })

  it('a load that never answers ends after 300 s and stops the engine', async () => {
    app.engine.healthy = false
    await app.start()
    const loaded = app.models.use(tiny)
    await flush()
    await app.clock.advance(LOAD_TIMEOUT_MS + 1000)
    expect(await loaded).toBe(false)
    expect(app.value.error).toBe(TOO_LONG_TEXT)
    expect(app.bridge.callsOf('stop_server')).toHaveLength(1)
    expect(app.engine.running).toBe(false)
  })

  it('two loads at once run one after the other and end with the last pick loaded', async () => {
    app.engine.healthy = false
    await app.start()
    const first = app.models.use(tiny)
    await flush()
    const second = app.models.use(seer)
    const again = app.models.use(seer)
    expect(again).toBe(second)
    await app.clock.advance(2100)
    // The second waits: start_server never runs while a load is under way.
    expect(app.bridge.callsOf('start_server')).toHaveLength(1)
    app.engine.healthy = true
    await app.clock.advance(700)
    expect(await first).toBe(true)
    expect(await second).toBe(true)
    expect(app.bridge.callsOf('start_server').map((c) => c.args.modelPath)).toEqual([
      `${APP_DATA}/models/tiny.gguf`,
      `${APP_DATA}/models/seer.gguf`,
    ])
    expect(app.value.active?.id).toBe(seer.id)
    expect(app.value.port).toBe(app.engine.port)
    expect(app.value.apiKey).toBe(`key-${app.engine.key}`)
  })

  it('picks overtaken before their turn never start an engine', async () => {
    app.engine.healthy = false
    await app.start()
    const running = app.models.use(seer)
    await flush()
    const overtaken = app.models.use(seer, 4096)
    const alsoOvertaken = app.models.use(tiny)
    const last = app.models.use(tiny, 4096)
    app.engine.healthy = true
    await app.clock.advance(1000)
    expect(await running).toBe(true)
    expect(await overtaken).toBe(false)
    expect(await alsoOvertaken).toBe(false)
    expect(await last).toBe(true)
    expect(app.bridge.callsOf('start_server').map((c) => [c.args.modelPath, c.args.contextSize])).toEqual([
      [`${APP_DATA}/models/seer.gguf`, 8192],
      [`${APP_DATA}/models/tiny.gguf`, 4096],
    ])
    expect(app.value.active?.id).toBe(tiny.id)
    expect(app.value.activeContext).toBe(4096)
  })

  it('a load and a download together install the engine once', async () => {
    app.engine.installed = false
    for (const file of ['seer.gguf', 'seer.mmproj.gguf']) app.files.delete(`models/${file}`)
    await app.start()
    const loaded = app.models.use(tiny)
    const fetched = app.models.download(seer)
    await flush()
    expect(app.gate.asked).toEqual(['engine'])
    app.downloads.complete('runtime:b1')
    await flush()
    expect(app.bridge.callsOf('runtime_install')).toHaveLength(1)
    expect(await loaded).toBe(true)
    expect(app.bridge.callsOf('download_start').filter((c) => c.args.id === 'runtime:b1')).toHaveLength(1)
    app.downloads.complete(seer.id)
    await flush()
    app.downloads.complete(`${seer.id}#mmproj`)
    await fetched
  })

  it('shows start_server’s text unchanged', async () => {
    await app.start()
    app.engine.startError = 'model file not found: /x'
    expect(await app.models.use(tiny)).toBe(false)
    expect(app.value.error).toBe('model file not found: /x')
  })

  it('an unload whose stop fails while the engine has stopped still ends with no model', async () => {
    await app.start()
    await app.models.use(tiny)
    app.bridge.on('stop_server', () => {
      app.engine.running = false
      throw 'could not stop the engine: timed out'
    })
    await app.models.unload()
    expect(app.value.error).toBe('could not stop the engine: timed out')
    expect(app.value).toMatchObject({ port: 0, active: null, stage: null })
  })

  it('discarding the loaded model unloads it before deleting its files', async () => {
    await app.start()
    await app.models.use(tiny)
    await app.models.discard(tiny)
    expect(app.engine.running).toBe(false)
    expect(app.value.active).toBeNull()
    expect(app.files.has('models/tiny.gguf')).toBe(false)
    expect(app.entry(tiny.id)?.state.status).toBe('absent')
  })

  it('passes the stage through "Starting engine…" and "Loading weights…" back to null', async () => {
    await app.start()
    const stages: (string | null)[] = [app.value.stage]
    app.models.subscribe(() => {
      if (stages[stages.length - 1] !== app.value.stage) stages.push(app.value.stage)
    })
    await app.models.use(tiny)
    expect(stages).toEqual([null, STAGE_STARTING, STAGE_LOADING, null])
  })
})
