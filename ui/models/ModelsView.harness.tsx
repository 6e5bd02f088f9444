// A test bench for the model library's views: the real library store and
// consent gate over a fake bridge, an in-memory storage holding a
// catalogue snapshot, a models folder of given file sizes and a memory
// report that tests can change.

import { act } from '@testing-library/react'
import { setBridge, type Finished, type MemoryReport, type ServerStatus } from '../shell/bridge'
import { CONSENT_KEY, NetworkStore } from '../shell/network'
import { setStorage } from '../shell/storage'
import { FakeBridge } from '../test/fakeBridge'
import { MemoryStorage } from '../test/memoryStorage'
import { CATALOG_KEY } from './catalog'
import { realClock, realIo } from './io'
import { ModelsStore } from './store'
import type { CatalogueEntry, UpstreamStats } from './types'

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

export interface BenchOptions {
  desktop?: CatalogueEntry[]
  upstream?: Record<string, UpstreamStats>
  /** No stored catalogue at all. */
  noCatalogue?: boolean
  generatedAt?: string
  /** File sizes in the models folder, by file name. */
  files?: Record<string, number>
  ramBytes?: number
  report?: MemoryReport | null
  /** The engine found running at start. */
  running?: ServerStatus
  engineBytes?: number
}

export function memoryReport(fields: Partial<MemoryReport> = {}): MemoryReport {
  return { total: 16 * GIB, available: 12 * GIB, pressure: 1, swapUsed: 0, model: 0, app: GIB, ok: true, ...fields }
}

const STOPPED: ServerStatus = { running: false, port: 0, model: null, projector: null, context: 0 }

export class ModelsBench {
  readonly bridge = new FakeBridge()
  readonly storage: MemoryStorage
  readonly network: NetworkStore
  readonly store: ModelsStore
  readonly files: Map<string, number>
  report: MemoryReport | null
  status: ServerStatus
  private downloads = new Map<string, () => void>()

  constructor(options: BenchOptions = {}) {
    const initial: Record<string, string> = {
      // Both domains always allowed: the views are tested, not the dialog.
      [CONSENT_KEY]: JSON.stringify({ 'trykelo.ai': true, 'huggingface.co': true }),
    }
    if (!options.noCatalogue)
      initial[CATALOG_KEY] = JSON.stringify({
        catalog: {
          generatedAt: options.generatedAt,
          models: options.upstream ?? {},
          desktop: options.desktop ?? [],
        },
        checkedAt: Date.now() - 3 * 3600_000,
      })
    this.storage = new MemoryStorage(initial)
    setStorage(this.storage)
    this.files = new Map(Object.entries(options.files ?? {}))
    this.report = options.report === undefined ? memoryReport() : options.report
    this.status = options.running ?? STOPPED

    const b = this.bridge
    b.on('system_memory', () => options.ramBytes ?? 16 * GIB)
    b.on('server_status', () => this.status)
    b.on('server_memory', () => (this.status.running ? (options.engineBytes ?? 0) : 0))
    b.on('memory_report', () => {
      if (this.report === null) throw 'memory report failed'
      return this.report
    })
    b.on('runtime_ready', () => true)
    b.on('stop_server', () => {
      this.status = STOPPED
      return null
    })
    b.on('server_log', () => ({ lines: [], exit: null }))
    b.on('download_cancel', () => null)
    b.on('download_start', (args) => new Promise<null>((resolve) => this.downloads.set(String(args.id), () => resolve(null))))
    b.on('plugin:fs|exists', ({ path }) => this.files.has(fileOf(path)))
    b.on('plugin:fs|stat', ({ path }) => ({ size: this.files.get(fileOf(path)) ?? 0, isFile: true, isDirectory: false }))
    b.on('plugin:fs|remove', ({ path }) => {
      this.files.delete(fileOf(path))
      return null
    })
    b.on('plugin:opener|open-url', () => null)
    setBridge(b)

    this.network = new NetworkStore()
    this.store = new ModelsStore({
      network: { request: this.network.request, track: this.network.track },
      io: { ...realIo(), clock: realClock, appDataDir: async () => '/data' },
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
    this.downloads.get(id)?.()
    this.downloads.delete(id)
    await this.settle()
  }
}

function fileOf(path: unknown): string {
  const text = String(path)
  return text.slice(text.lastIndexOf('/') + 1)
}
