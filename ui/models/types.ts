// The model library's records and the value of `useModels`.
//
// How the app frame gets the library: `AppShell` calls `useModels(storage)` once
// (inside `NetworkProvider`; it takes the consent gate from `useNetwork`).
// The hook makes one `ModelsStore` for the life of the component, starts
// it (memory, disk scan, adoption of a running engine) in an effect and
// stops its timers on unmount; every drawing gets the same `ModelsValue`
// object until something changes. Screens receive that value from
// `AppShell` as a prop; they never call `useModels` themselves. Tests
// make a `ModelsStore` with a fake bridge and pass it as
// `useModels(storage, store)`.

import type { ModelSettings } from './settings'
/** Shape of the model's key-value cache. */
export interface KvCacheShape {
  /** Layers whose cache grows with the context. */
  globalLayers: number
  numKvHeads: number
  headDim: number
  /** Layers whose cache holds at most `window` tokens; only with `window`. */
  localLayers?: number
  window?: number
}

/** One text model as the catalogue lists it (validated, safe sizes). */
export interface CatalogueEntry {
  /** "owner/repo/file.gguf": hub repository, file, identity and download id. */
  id: string
  name: string
  publisher: string
  released: string
  params: string
  activeParams?: string
  quant: string
  license: string
  blurb: string
  sizeBytes: number
  maxContextTokens: number
  projectorFile?: string
  projectorBytes?: number
  cache: KvCacheShape
  recommended?: boolean
  /** Any other key of the document is carried as it came. */
  [key: string]: unknown
}

/** Current hub figures of one entry (values of the document's `models`). */
export interface UpstreamStats {
  sizeBytes?: number
  projectorBytes?: number
  license?: string
  downloads?: number
  likes?: number
  lastModified?: string
  /** False when the repository was not found at the service's last look. */
  available?: boolean
}

/** The reply of GET "/api/catalog". */
export interface CatalogueDocument {
  generatedAt?: string
  models: Record<string, UpstreamStats>
  desktop?: unknown[]
  [key: string]: unknown
}

/** The last good catalogue and when it was fetched (ms since the epoch). */
export interface CatalogueSnapshot {
  catalog: CatalogueDocument
  checkedAt: number
}

export type FitLevel = 'unknown' | 'over' | 'tight' | 'good'

export interface MemoryFit {
  level: FitLevel
  needBytes: number
  recommendedGb: number
  /** Always false in this edition's running app (CPU-only engine, no budget). */
  spillsToCpu: boolean
}

export type DiskStatus = 'ready' | 'partial' | 'absent'

export interface DiskState {
  status: DiskStatus
  /** With "partial" only: bytes on disk across the model file and its projector. */
  downloadedBytes?: number
}

/** Progress across all files of one download. */
export interface DownloadProgress {
  received: number
  total: number
  /** The current file's speed as the native side reports it. */
  bytesPerSec: number
}

export interface ModelEntry {
  model: CatalogueEntry
  state: DiskState
  /** Present only while a download of it runs. */
  progress?: DownloadProgress
  /** Text of its last failed download, until its next download starts. */
  error?: string
}

/** One file to fetch. `dir` absent means "models". */
export interface DownloadItem {
  id: string
  url: string
  filename: string
  size: number
  dir?: string
}

export interface DownloadHandle {
  promise: Promise<void>
  cancel: () => void
}

export type ThinkMode = 'think' | 'quick'

/** The state part of the library's value. */
export interface ModelsState {
  /** Physical memory in whole GiB; 0 until measured. */
  ramGb: number
  entries: ModelEntry[]
  /** The entries whose status is "ready", in list order. */
  ready: ModelEntry[]
  active: CatalogueEntry | null
  /** Context size the engine was started with; 0 when none. */
  activeContext: number
  /**
   * The context the engine really runs at (its GET /props), which the
   * engine caps at the model's training context; 0 when none or unknown.
   */
  engineContext: number
  /** The engine's loopback port; 0 when no model is loaded. */
  port: number
  /**
   * The running engine's per-start key: every request to the engine
   * (chat, props) sends it as `Authorization: Bearer <apiKey>`. Null when
   * no engine is known.
   */
  apiKey: string | null
  /** Resident bytes of the engine, polled every 5 s while `port` is set. */
  memoryBytes: number
  /** What the engine work is doing now ("Starting engine…"); null when idle. */
  stage: string | null
  /** Last failure of an engine install, a load or an unload. */
  error: string | null
  /** A catalogue fetch runs. */
  checking: boolean
  catalogError: string | null
  checkedAt: number | null
  generatedAt: string | null
  /** Entry id → current hub figures; empty without a snapshot. */
  upstream: Record<string, UpstreamStats>
}

/** The operations part of the library's value (stable functions). */
export interface ModelsOperations {
  /** Rescan every listed entry's disk state. */
  refresh: () => Promise<void>
  /** Download an entry's files (installs the engine first when missing). */
  download: (entry: CatalogueEntry) => Promise<void>
  /** Cancel its running download, keeping the partial files. */
  pause: (entry: CatalogueEntry) => void
  /** Stop its download, unload it if loaded, delete its files. */
  discard: (entry: CatalogueEntry) => Promise<void>
  /**
   * Load the entry at the given context or its default. Answers true when
   * loaded. While a load or unload runs, a second call waits for it and
   * then runs (the last pick wins; see the store).
   */
  use: (entry: CatalogueEntry, context?: number) => Promise<boolean>
  /** Stop the engine. */
  unload: () => Promise<void>
  isDownloading: (id: string) => boolean
  /** Fetch the catalogue (asks consent for "catalog"). */
  check: () => Promise<void>
  /** The settings in the library's storage (think mode, speeds), shared with the chat. */
  settings: ModelSettings
}

/** What `useModels()` returns. */
export type ModelsValue = ModelsState & ModelsOperations
