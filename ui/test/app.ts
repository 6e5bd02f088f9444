// The page's test application: the real model library over a fake native
// side. The fake bridge answers the native commands with a simulated
// downloader, an app-data folder in memory behind the file-access plug-in
// (files keyed by their path under the folder, as the page names them),
// an engine that answers /health and /props when told, the memory figures
// and report; the page's local storage is in memory. Store tests run it
// with a fake clock and a consent gate whose answers they choose
// (`new TestApp()`); view, chat and frame tests with the real clock, the
// real consent gate and fetch, and a stored catalogue (`TestApp.forViews`).

import { act } from '@testing-library/react'
import { setBridge, type Finished, type MemoryReport } from '../shell/bridge'
import { CONSENT_KEY, NetworkStore, type NetworkPurposeKey } from '../shell/network'
import { FakeBridge } from './fakeBridge'
import { MemoryStorage } from './memoryStorage'
import { CATALOG_KEY } from '../models/catalog'
import { realIo, type Clock, type ModelsIo } from '../models/io'
import { ModelsStore, type ConsentGate } from '../models/store'
import type { CatalogueEntry, UpstreamStats } from '../models/types'

// Calls into the fake world (bridge, file access, fetch) that were made or
// settled: `flush` goes on while this moves.
let activity = 0

function watched<T>(work: Promise<T>): Promise<T> {
  activity++
  const settled = () => {
    activity++
  }
  work.then(settled, settled)
  return work
}

// One turn of the event loop: the callbacks queued so far, promise
// reactions included, have run. setImmediate has no 1 ms floor.
const nextTurn: () => Promise<void> =
  typeof setImmediate === 'function'
    ? () => new Promise<void>((resolve) => setImmediate(resolve))
    : () => new Promise<void>((resolve) => setTimeout(resolve, 0))

/** Turns of the event loop with nothing new that count as quiet. */
const QUIET_TURNS = 5
const MAX_TURNS = 10_000

/**
 * Lets every pending promise callback run: turns of the event loop until
 * QUIET_TURNS pass in a row in which no call into the fake world was made
 * or answered, however long the chain of calls before them. A call that
 * stays unanswered (a transfer the test has not finished) does not hold
 * it up.
 */
export async function flush(): Promise<void> {
  let quiet = 0
  for (let turn = 0; quiet < QUIET_TURNS; turn++) {
    if (turn === MAX_TURNS) throw new Error(`flush: calls still going after ${MAX_TURNS} turns`)
    const before = activity
    await nextTurn()
    quiet = activity === before ? quiet + 1 : 0
  }
}

export class FakeClock implements Clock {
  private time = 1_700_000_000_000
  private nextHandle = 1
  private timers = new Map<number, { due: number; fn: () => void }>()

  now(): number {
    return this.time
  }

  setTimeout(fn: () => void, ms: number): unknown {
    const handle = this.nextHandle++
    this.timers.set(handle, { due: this.time + Math.max(0, ms), fn })
    return handle
  }

  clearTimeout(handle: unknown): void {
    this.timers.delete(handle as number)
  }

  pending(): number {
    return this.timers.size
  }

  /** Moves time forward, running each timer that falls due in order, with the promises it sets off. */
  async advance(ms: number): Promise<void> {
    const target = this.time + ms
    await flush()
    for (;;) {
      let next: [number, { due: number; fn: () => void }] | null = null
      for (const timer of this.timers) if (timer[1].due <= target && (!next || timer[1].due < next[1].due)) next = timer
      if (!next) break
      this.timers.delete(next[0])
      this.time = next[1].due
      next[1].fn()
      await flush()
    }
    this.time = target
    await flush()
  }
}

/** A consent gate that answers as the test says and records what ran. */
export class FakeGate implements ConsentGate {
  asked: NetworkPurposeKey[] = []
  tracked: { purpose: NetworkPurposeKey; outcome: 'running' | 'ok' | 'failed' }[] = []
  answers: Partial<Record<NetworkPurposeKey, boolean>> = {}
  /** When set, requests wait until `answer` is called. */
  hold = false
  private waiting: { purpose: NetworkPurposeKey; resolve: (allow: boolean) => void }[] = []

  request = (purpose: NetworkPurposeKey): Promise<boolean> => {
    this.asked.push(purpose)
    if (this.hold) return new Promise((resolve) => this.waiting.push({ purpose, resolve }))
    return Promise.resolve(this.answers[purpose] ?? true)
  }

  /** Answers the oldest waiting request. */
  answer(allow: boolean): void {
    this.waiting.shift()?.resolve(allow)
  }

  track = async <T>(purpose: NetworkPurposeKey, work: () => Promise<T>): Promise<T> => {
    const record = { purpose, outcome: 'running' as 'running' | 'ok' | 'failed' }
    this.tracked.push(record)
    try {
      const result = await work()
      record.outcome = 'ok'
      return result
    } catch (error) {
      record.outcome = 'failed'
      throw error
    }
  }
}

interface Transfer {
  args: { id: string; url: string; filename: string; expectedSize: number; dir?: string }
  registered: boolean
  cancelled: boolean
  answer: () => void
}

/**
 * The native downloader as the page sees it: one transfer per id
 * ("Already downloading" for a second), a cancel that only reaches a
 * registered transfer, progress and exactly one finished event per
 * started transfer, sent before the command answers null.
 */
export class NativeDownloads {
  transfers = new Map<string, Transfer>()
  /** When false, a transfer registers its id only when `register` is called. */
  registerAtOnce = true

  constructor(
    private bridge: FakeBridge,
    private files: Map<string, number>,
  ) {
    bridge.on('download_start', (args) => this.start(args as Transfer['args']))
    bridge.on('download_cancel', (args) => {
      const transfer = this.transfers.get(String(args.id))
      if (transfer?.registered) transfer.cancelled = true
      return null
    })
  }

  private start(args: Transfer['args']): Promise<null> {
    if (this.transfers.has(args.id)) return Promise.reject('Already downloading')
    const path = `${args.dir ?? 'models'}/${args.filename}`
    if (this.files.get(path) === args.expectedSize) {
      // Already complete: no request, no progress, one finished event.
      this.bridge.emit('download://finished', { id: args.id, ok: true, cancelled: false, error: null })
      return Promise.resolve(null)
    }
    return new Promise<null>((resolve) => {
      this.transfers.set(args.id, {
        args,
        registered: this.registerAtOnce,
        cancelled: false,
        answer: () => resolve(null),
      })
    })
  }

  register(id: string): void {
    const transfer = this.transfers.get(id)
    if (transfer) transfer.registered = true
  }

  /** The next chunk arrives: progress, or the cancelled finish when a cancel was seen. */
  chunk(id: string, received: number, bytesPerSec = 1_000_000): void {
    const transfer = this.transfers.get(id)
    if (!transfer) throw new Error(`no transfer ${id}`)
    const part = `${transfer.args.dir ?? 'models'}/${transfer.args.filename}.part`
    if (transfer.cancelled) {
      this.finish(id, { ok: false, cancelled: true, error: null })
      return
    }
    this.files.set(part, received)
    this.bridge.emit('download://progress', { id, received, total: transfer.args.expectedSize, bytesPerSec })
  }

  /** Ends a transfer; an ok one renames its ".part" file to the final name. */
  finish(id: string, outcome: Omit<Finished, 'id'>): void {
    const transfer = this.transfers.get(id)
    if (!transfer) throw new Error(`no transfer ${id}`)
    const path = `${transfer.args.dir ?? 'models'}/${transfer.args.filename}`
    if (outcome.ok) {
      this.files.delete(path + '.part')
      this.files.set(path, transfer.args.expectedSize)
    }
    this.transfers.delete(id)
    this.bridge.emit('download://finished', { id, ...outcome })
    transfer.answer()
  }

  /** Sends a whole file at once. */
  complete(id: string): void {
    const transfer = this.transfers.get(id)
    if (!transfer) throw new Error(`no transfer ${id}`)
    this.chunk(id, transfer.args.expectedSize)
    if (this.transfers.has(id)) this.finish(id, { ok: true, cancelled: false, error: null })
  }
}

export const APP_DATA = '/home/user/.local/share/ai.trykelo.desktop'

/** A small catalogue entry whose file the tests place at "models/tiny.gguf". */
export const TINY_ENTRY: CatalogueEntry = {
  id: 'acme/tiny-GGUF/tiny.gguf',
  name: 'Tiny',
  publisher: 'acme',
  released: '2025-03-01',
  params: '1B',
  quant: 'Q4',
  license: 'MIT',
  blurb: 'Small.',
  sizeBytes: 1000,
  maxContextTokens: 8192,
  cache: { globalLayers: 1, numKvHeads: 1, headDim: 1 },
}

export interface EngineSim {
  installed: boolean
  running: boolean
  /** /health answers 200 once true. */
  healthy: boolean
  port: number
  model: string | null
  context: number
  /** The model's training context, which caps the engine's; null: no cap. */
  trainedContext: number | null
  key: number
  startError: string | null
  log: { lines: string[]; exit: string | null }
  memory: number
}

export const GIB = 1073741824

/** A valid catalogue record; `file` names its model file. */
export function catalogueEntry(file: string, fields: Partial<CatalogueEntry> = {}): CatalogueEntry {
  return {
    id: `acme/${file.replace(/\.gguf$/, '')}-GGUF/${file}`,
    name: file.replace(/\.gguf$/, ''),
    publisher: 'meta',
    released: '2025-01-15',
    params: '8B',
    quant: 'Q4_K_M',
    license: 'open',
    blurb: `About ${file}`,
    sizeBytes: 4_920_000_000,
    maxContextTokens: 131072,
    cache: { globalLayers: 32, numKvHeads: 8, headDim: 128 },
    ...fields,
  }
}

export function memoryReport(fields: Partial<MemoryReport> = {}): MemoryReport {
  return { total: 16 * GIB, available: 12 * GIB, pressure: 1, swapUsed: 0, model: 0, app: GIB, ok: true, ...fields }
}

/** An engine found running, as the native side reports it. */
export interface RunningEngine {
  port: number
  /** The model file's absolute path. */
  model: string
  context: number
  /** The per-start key is "key-<key>". */
  key?: number
}

export interface AppOptions {
  /** The page's local storage (a new, empty one by default). */
  storage?: MemoryStorage
  /** File sizes under the app-data folder, by relative path ("models/x.gguf"). */
  files?: Record<string, number>
  ramBytes?: number
  /** What the memory report answers; null makes it fail. */
  report?: MemoryReport | null
  /** The engine found running at start. */
  running?: RunningEngine
  /** The running engine's memory. */
  engineBytes?: number
}

export interface ViewOptions extends AppOptions {
  /** The stored catalogue snapshot's desktop list, checked three hours ago. */
  desktop?: CatalogueEntry[]
  upstream?: Record<string, UpstreamStats>
  generatedAt?: string
  /** No stored catalogue at all. */
  noCatalogue?: boolean
}

/** Real store, fake world. */
export class TestApp {
  bridge = new FakeBridge()
  clock = new FakeClock()
  gate = new FakeGate()
  readonly storage: MemoryStorage
  /** Relative path under the app-data folder → size. */
  files: Map<string, number>
  downloads: NativeDownloads
  report: MemoryReport | null
  engine: EngineSim = {
    installed: true,
    running: false,
    healthy: true,
    port: 0,
    model: null,
    context: 0,
    trainedContext: null,
    key: 0,
    startError: null,
    log: { lines: [], exit: null },
    memory: 123_456_789,
  }
  ramBytes = 16 * GIB
  fetched: string[] = []
  catalogueResponse: () => Response = () => new Response('{}', { status: 500 })
  manifest = { version: 'b1', archive: 'llama-b1.tar.gz', sha256: 'ab', size: 10_000_000, url: 'https://trykelo.ai/api/runtime/llama-b1.tar.gz' }
  private nextPort = 40000
  private started: ModelsStore | null = null

  io: ModelsIo = {
    invoke: ((name: string, args: object) => watched(this.bridge.invoke(name, args))) as ModelsIo['invoke'],
    listen: ((name: string, handler: (event: { payload: unknown }) => void) =>
      this.bridge.listen(name, handler)) as ModelsIo['listen'],
    fs: (command, args) => watched(this.bridge.invoke(`plugin:fs|${command}`, args)),
    fetch: (input, init) => watched(this.answerFetch(input, init)),
    clock: this.clock,
    appDataDir: async () => APP_DATA,
    storage: null,
  }

  private async answerFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
    const url = String(input)
    this.fetched.push(url)
    const engine = /^http:\/\/127\.0\.0\.1:(\d+)\/(health|props)$/.exec(url)
    if (engine) {
      if (!this.engine.running || Number(engine[1]) !== this.engine.port) throw new TypeError('Load failed')
      if (engine[2] === 'health') return new Response('{}', { status: this.engine.healthy ? 200 : 503 })
      const auth = new Headers(init?.headers).get('Authorization')
      if (auth !== `Bearer key-${this.engine.key}`) return new Response('{"error":"Invalid API Key"}', { status: 401 })
      // The engine caps a slot's context at the model's training context.
      const context = Math.min(this.engine.context, this.engine.trainedContext ?? Infinity)
      return Response.json({ default_generation_settings: { n_ctx: context }, total_slots: 1, chat_template: '' })
    }
    if (url.endsWith('/api/catalog')) return this.catalogueResponse()
    throw new TypeError('Load failed')
  }

  constructor(options: AppOptions = {}) {
    this.storage = options.storage ?? new MemoryStorage()
    this.io.storage = this.storage
    this.files = new Map(Object.entries(options.files ?? {}))
    this.downloads = new NativeDownloads(this.bridge, this.files)
    this.report = options.report === undefined ? memoryReport() : options.report
    if (options.ramBytes !== undefined) this.ramBytes = options.ramBytes
    if (options.engineBytes !== undefined) this.engine.memory = options.engineBytes
    if (options.running) this.runEngine(options.running)
    setBridge(this.bridge)
    const fs = (name: string, fn: (path: string) => unknown) =>
      this.bridge.on(`plugin:fs|${name}`, (args) => fn(String(args.path)))
    fs('exists', (path) => this.files.has(path))
    fs('stat', (path) => {
      if (!this.files.has(path)) throw `stat ${path}: No such file or directory`
      return { size: this.files.get(path), isFile: true, isDirectory: false, mtime: 0 }
    })
    fs('remove', (path) => {
      if (!this.files.delete(path)) throw `remove ${path}: No such file or directory`
      return null
    })
    this.bridge.on('system_memory', () => this.ramBytes)
    this.bridge.on('server_memory', () => (this.engine.running ? this.engine.memory : 0))
    this.bridge.on('server_status', () => this.status())
    this.bridge.on('server_log', () => this.engine.log)
    this.bridge.on('memory_report', () => {
      if (this.report === null) throw 'memory report failed'
      return this.report
    })
    this.bridge.on('plugin:opener|open-url', () => null)
    this.bridge.on('runtime_ready', () => this.engine.installed)
    this.bridge.on('runtime_manifest', () => this.manifest)
    this.bridge.on('runtime_install', () => {
      if (!this.files.has(`runtime/${this.manifest.archive}`)) throw 'the engine archive is missing'
      this.engine.installed = true
      return null
    })
    this.bridge.on('start_server', (args) => {
      // Like the native side: a running engine is stopped first.
      this.engine.running = false
      if (this.engine.startError) throw this.engine.startError
      const path = String(args.modelPath)
      if (!path.startsWith(`${APP_DATA}/models/`) || !this.files.has(path.slice(APP_DATA.length + 1)))
        throw `model file not found: ${path}`
      Object.assign(this.engine, {
        running: true,
        port: this.nextPort++,
        model: path,
        context: Number(args.contextSize),
        key: this.engine.key + 1,
      })
      return this.status()
    })
    this.bridge.on('stop_server', () => {
      this.engine.running = false
      return null
    })
  }

  /** The engine as if started earlier (found running). */
  runEngine({ port, model, context, key = this.engine.key }: RunningEngine): void {
    Object.assign(this.engine, { running: true, healthy: true, port, model, context, key })
  }

  status() {
    const e = this.engine
    return e.running
      ? { running: true, port: e.port, model: e.model, projector: null, context: e.context, apiKey: `key-${e.key}` }
      : { running: false, port: 0, model: null, projector: null, context: 0, apiKey: null }
  }

  /** Makes the store (reading storage now) and starts it. */
  async start(): Promise<ModelsStore> {
    const store = new ModelsStore({ network: this.gate, io: this.io })
    this.started = store
    store.start()
    await flush()
    return store
  }

  /**
   * The application as the views see it: the real clock, fetch and
   * consent gate (both hosts allowed: the views are tested, not the
   * dialog) and a stored catalogue; `store` is made but not started (the
   * views' hook starts it).
   */
  static forViews(options: ViewOptions = {}): ViewApp {
    return new ViewApp(options)
  }

  get models(): ModelsStore {
    if (!this.started) throw new Error('start the app first')
    return this.started
  }

  get value() {
    return this.models.snapshot()
  }

  entry(id: string) {
    return this.value.entries.find((e) => e.model.id === id)
  }
}

/** `TestApp.forViews`: the same fake native side under the real clock, fetch and consent gate. */
export class ViewApp extends TestApp {
  readonly network: NetworkStore
  readonly store: ModelsStore

  constructor(options: ViewOptions) {
    const stored: Record<string, string> = {
      [CONSENT_KEY]: JSON.stringify({ 'trykelo.ai': true, 'huggingface.co': true }),
    }
    if (!options.noCatalogue)
      stored[CATALOG_KEY] = JSON.stringify({
        catalog: { generatedAt: options.generatedAt, models: options.upstream ?? {}, desktop: options.desktop ?? [] },
        checkedAt: Date.now() - 3 * 3600_000,
      })
    super({ engineBytes: 0, ...options, storage: options.storage ?? new MemoryStorage(stored) })
    this.network = new NetworkStore(this.storage)
    this.store = new ModelsStore({
      network: { request: this.network.request, track: this.network.track },
      io: { ...realIo(this.storage), appDataDir: async () => APP_DATA },
    })
  }

  /** Lets every answer already due arrive and be drawn. */
  async settle(): Promise<void> {
    for (let i = 0; i < 5; i++) await act(async () => {})
  }

  /** Sends a download's progress event. */
  progress(id: string, received: number, total: number, bytesPerSec: number): void {
    act(() => void this.bridge.emit('download://progress', { id, received, total, bytesPerSec }))
  }

  /** Ends a download: its finished event, then the command's answer. */
  async finish(id: string, outcome: Partial<Finished>): Promise<void> {
    act(() => void this.bridge.emit('download://finished', { id, ok: false, cancelled: false, error: null, ...outcome }))
    this.downloads.transfers.get(id)?.answer()
    this.downloads.transfers.delete(id)
    await this.settle()
  }
}
