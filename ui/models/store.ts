// The model library's state and operations: the listed entries with
// their disk state, downloads with pause, resume and discard, the engine's
// installation on first use, loading and unloading, and the catalogue
// check. `useModels` subscribes a view to it; tests drive it directly
// with a fake bridge, fetch and clock.

import { errorText } from '../shell/bridge'
import type { NetworkPurposeKey } from '../shell/network'
import {
  fetchCatalogue,
  loadCatalogueSnapshot,
  loadRetained,
  mergeCatalogue,
  modelFileName,
  saveRetained,
  upstreamOf,
} from './catalog'
import { engineContext, engineMemory, engineStatus, startEngine, STAGE_STARTING, stopEngine, systemRamGb } from './engine'
import { deleteModelFiles, diskState, downloadModelFiles, installEngine, isDownloadCancelled } from './files'
import type { EngineStatus, ModelsIo } from './io'
import { defaultContext } from './memory'
import { ModelSettings } from './settings'
import type {
  CatalogueEntry,
  CatalogueSnapshot,
  DownloadProgress,
  ModelEntry,
  ModelsOperations,
  ModelsState,
  ModelsValue,
} from './types'

export const MEMORY_POLL_MS = 5000
export const STAGE_UNLOADING = 'Unloading…'
export const INSTALL_FAILED_TEXT = 'Could not install the inference engine.'

export function installStage(percent: number): string {
  return `Downloading the inference engine… ${percent}%`
}

/** The part of the consent gate the library uses (`useNetwork`'s). */
export interface ConsentGate {
  request(purpose: NetworkPurposeKey): Promise<boolean>
  track<T>(purpose: NetworkPurposeKey, work: () => Promise<T>): Promise<T>
}

export interface ModelsStoreOptions {
  network: ConsentGate
  /** The outside world; `realIo(storage)` on the page. */
  io: ModelsIo
}

/** The failure's message, or null for a failure without one. */
function messageOf(error: unknown): string | null {
  const text = errorText(error)
  return text === '' || text === 'undefined' || text === 'null' ? null : text
}

interface PendingUse {
  id: string
  context: number
  promise: Promise<boolean>
}

export class ModelsStore implements ModelsOperations {
  private io: ModelsIo
  private network: ConsentGate
  /** The settings in the library's storage; the chat reads the same. */
  readonly settings: ModelSettings
  private state: ModelsState
  private value: ModelsValue
  private listeners = new Set<() => void>()

  private snap: CatalogueSnapshot | null
  private merged: CatalogueEntry[] = []
  private retained: CatalogueEntry[]
  private scanned = false
  private savedRetained: string | null = null

  private cancels = new Map<string, () => void>()
  private lastProgress = new Map<string, DownloadProgress>()
  private completions = new Map<string, Promise<void>>()
  // Ids whose download call is under way but not yet registered (waiting
  // for consent or the engine): a second press of the same id does nothing.
  private starting = new Set<string>()

  private install: Promise<boolean> | null = null
  private engineQueue: Promise<unknown> = Promise.resolve()
  private engineBusy = 0
  private engineTicket = 0
  private pendingUse: PendingUse | null = null
  private checkRunning = false

  private started = false
  private running = false
  private polledPort = 0
  private pollGeneration = 0
  private pollTimer: unknown = null

  constructor(options: ModelsStoreOptions) {
    this.io = options.io
    this.network = options.network
    this.settings = new ModelSettings(this.io.storage)
    this.snap = loadCatalogueSnapshot(this.io.storage)
    this.retained = loadRetained(this.io.storage)
    this.state = {
      ramGb: 0,
      entries: this.retained.map((model) => ({ model, state: { status: 'absent' } })),
      ready: [],
      active: null,
      activeContext: 0,
      engineContext: 0,
      port: 0,
      apiKey: null,
      memoryBytes: 0,
      stage: null,
      error: null,
      checking: false,
      catalogError: null,
      checkedAt: null,
      generatedAt: null,
      upstream: {},
    }
    this.value = this.compose()
    this.applySnapshot(this.snap)
  }

  // ---- subscription ------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  snapshot = (): ModelsValue => this.value

  private compose(): ModelsValue {
    return {
      ...this.state,
      refresh: this.refresh,
      download: this.download,
      pause: this.pause,
      discard: this.discard,
      use: this.use,
      unload: this.unload,
      isDownloading: this.isDownloading,
      check: this.check,
      settings: this.settings,
    }
  }

  private set(change: Partial<ModelsState>): void {
    const next = { ...this.state, ...change }
    if (change.entries) next.ready = change.entries.filter((e) => e.state.status === 'ready')
    this.state = next
    if (change.entries) this.saveRetainedList()
    this.value = this.compose()
    if (next.port !== this.polledPort) this.pollMemory()
    for (const listener of [...this.listeners]) listener()
  }

  /** Applies a change to each entry of the latest list, so concurrent operations compose. */
  private patchEntries(fn: (entry: ModelEntry) => ModelEntry): void {
    this.set({ entries: this.state.entries.map(fn) })
  }

  private patch(id: string, fn: (entry: ModelEntry) => ModelEntry): void {
    this.patchEntries((entry) => (entry.model.id === id ? fn(entry) : entry))
  }

  // ---- start and catalogue changes -----------------------------------------

  /** Measures memory, scans the disk and adopts a running engine. Safe to call again after `stop`. */
  start(): void {
    this.running = true
    if (this.started) {
      this.pollMemory()
      return
    }
    this.started = true
    this.catalogueChanged()
  }

  /** Stops the memory poll (the component using the store went away). */
  stop(): void {
    this.running = false
    this.pollGeneration++
    if (this.pollTimer !== null) this.io.clock.clearTimeout(this.pollTimer)
    this.pollTimer = null
    this.polledPort = 0
  }

  private applySnapshot(snapshot: CatalogueSnapshot | null): void {
    this.snap = snapshot
    this.merged = mergeCatalogue(snapshot?.catalog ?? null)
    const listed = new Map(this.state.entries.map((e) => [e.model.id, e]))
    const inCatalogue = new Set(this.merged.map((m) => m.id))
    const retainedIds = new Set(this.retained.map((m) => m.id))
    const entries: ModelEntry[] = this.merged.map((model) => {
      const old = listed.get(model.id)
      return old ? { ...old, model } : { model, state: { status: 'absent' } }
    })
    for (const old of this.state.entries)
      if (!inCatalogue.has(old.model.id) && (old.state.status !== 'absent' || retainedIds.has(old.model.id)))
        entries.push(old)
    this.set({
      entries,
      checkedAt: snapshot?.checkedAt ?? null,
      generatedAt: typeof snapshot?.catalog.generatedAt === 'string' ? snapshot.catalog.generatedAt : null,
      upstream: upstreamOf(snapshot),
    })
  }

  private catalogueChanged(): void {
    void this.measureMemory()
    void this.scanEntries([...this.merged, ...this.retained])
    void this.adoptEngine()
  }

  private async measureMemory(): Promise<void> {
    try {
      this.set({ ramGb: await systemRamGb(this.io) })
    } catch {
      // Left as it was.
    }
  }

  private async adoptEngine(): Promise<void> {
    let status: EngineStatus
    try {
      status = await engineStatus(this.io)
    } catch {
      return
    }
    // A load or unload under way sets these itself when it ends.
    if (!status?.running || this.engineBusy > 0) return
    const apiKey = status.apiKey ?? null
    const ticket = this.engineTicket
    const actual = await engineContext(this.io, status.port, apiKey)
    // A load or unload asked for meanwhile knows better.
    if (this.engineBusy > 0 || ticket !== this.engineTicket) return
    const change: Partial<ModelsState> = {
      port: status.port,
      activeContext: status.context,
      engineContext: actual,
      apiKey,
    }
    if (typeof status.model === 'string' && status.model !== '') {
      const file = status.model.slice(status.model.lastIndexOf('/') + 1)
      const match =
        this.merged.find((m) => modelFileName(m) === file) ?? this.retained.find((m) => modelFileName(m) === file)
      if (match) change.active = match
    }
    this.set(change)
  }

  private saveRetainedList(): void {
    if (!this.scanned) return
    const kept = this.state.entries.filter((e) => e.state.status !== 'absent').map((e) => e.model)
    this.retained = kept
    const text = JSON.stringify(kept)
    // Progress updates change the list several times a second; the
    // stored value changes only when an entry comes or goes.
    if (text === this.savedRetained) return
    this.savedRetained = text
    saveRetained(kept, this.io.storage)
  }

  private async scanEntries(models: CatalogueEntry[]): Promise<void> {
    const states = new Map(
      await Promise.all(models.map(async (m) => [m.id, await diskState(this.io, m)] as const)),
    )
    this.scanned = true
    this.patchEntries((entry) => {
      if (this.cancels.has(entry.model.id)) return entry
      const state = states.get(entry.model.id)
      return state ? { ...entry, state } : entry
    })
  }

  refresh = (): Promise<void> => this.scanEntries(this.state.entries.map((e) => e.model))

  // ---- engine memory -------------------------------------------------------

  private pollMemory(): void {
    const port = this.state.port
    this.polledPort = port
    const generation = ++this.pollGeneration
    if (this.pollTimer !== null) this.io.clock.clearTimeout(this.pollTimer)
    this.pollTimer = null
    if (port === 0) {
      if (this.state.memoryBytes !== 0) this.set({ memoryBytes: 0 })
      return
    }
    if (!this.running) return
    const ask = async () => {
      try {
        const bytes = await engineMemory(this.io)
        if (generation === this.pollGeneration && typeof bytes === 'number') this.set({ memoryBytes: bytes })
      } catch {
        // Ignored; the next poll asks again.
      }
      if (generation !== this.pollGeneration) return
      this.pollTimer = this.io.clock.setTimeout(() => void ask(), MEMORY_POLL_MS)
    }
    void ask()
  }

  // ---- downloads -----------------------------------------------------------

  isDownloading = (id: string): boolean => this.cancels.has(id)

  download = async (entry: CatalogueEntry): Promise<void> => {
    const id = entry.id
    if (this.cancels.has(id) || this.starting.has(id)) return
    this.starting.add(id)
    let ready = false
    try {
      if (!(await this.ensureEngine())) return
      if (!(await this.network.request('model-download'))) return
      ready = true
    } finally {
      if (!ready) this.starting.delete(id)
    }

    let settled!: () => void
    this.completions.set(id, new Promise<void>((resolve) => (settled = resolve)))
    this.patch(id, ({ error: _dropped, ...rest }) => rest)
    const handle = downloadModelFiles(this.io, entry, (progress) => {
      this.lastProgress.set(id, progress)
      this.patch(id, (e) => ({ ...e, progress }))
    })
    this.cancels.set(id, handle.cancel)
    this.starting.delete(id)
    this.set({})
    try {
      await this.network.track('model-download', () => handle.promise)
      this.downloadSettled(id)
      this.patch(id, ({ progress: _gone, ...rest }) => ({ ...rest, state: { status: 'ready' } }))
    } catch (error) {
      this.downloadSettled(id)
      const state = await diskState(this.io, entry)
      const failure = isDownloadCancelled(error) ? null : (messageOf(error) ?? 'Download failed')
      this.patch(id, ({ progress: _gone, error: _old, ...rest }) =>
        failure === null ? { ...rest, state } : { ...rest, state, error: failure },
      )
    } finally {
      this.completions.delete(id)
      settled()
    }
  }

  private downloadSettled(id: string): void {
    const last = this.lastProgress.get(id)
    if (last) this.settings.recordDownloadSpeed(last.bytesPerSec)
    this.lastProgress.delete(id)
    this.cancels.delete(id)
  }

  pause = (entry: CatalogueEntry): void => {
    this.cancels.get(entry.id)?.()
  }

  discard = async (entry: CatalogueEntry): Promise<void> => {
    const cancel = this.cancels.get(entry.id)
    if (cancel) {
      cancel()
      await this.completions.get(entry.id)
    }
    if (this.state.active?.id === entry.id) await this.unload()
    await deleteModelFiles(this.io, entry)
    await this.refresh()
  }

  // ---- engine --------------------------------------------------------------

  /**
   * Installs the engine when it is missing. One installation at a time:
   * a second caller (a download and a load pressed together) shares the
   * first one's outcome instead of asking again and racing it.
   */
  private ensureEngine(): Promise<boolean> {
    if (!this.install) {
      this.install = this.installOnce().finally(() => {
        this.install = null
      })
    }
    return this.install
  }

  private async installOnce(): Promise<boolean> {
    try {
      if ((await this.io.invoke('runtime_ready', {})) === true) return true
    } catch {
      // Not known to be ready: install, which reports its own failure.
    }
    if (!(await this.network.request('engine'))) return false
    try {
      await this.network.track('engine', () => {
        this.set({ stage: installStage(0) })
        return installEngine(this.io, (p) => {
          const percent = p.total > 0 ? Math.round((p.received / p.total) * 100) : 0
          this.set({ stage: installStage(Math.min(100, Math.max(0, percent))) })
        })
      })
      return true
    } catch (error) {
      const message = messageOf(error)
      this.set({ error: message ? `Could not install the inference engine: ${message}` : INSTALL_FAILED_TEXT })
      return false
    } finally {
      this.set({ stage: null })
    }
  }

  /**
   * Runs engine work one piece at a time: `start_server` must never run
   * twice at once, and a load that is overtaken must not leave an engine
   * running that the library does not know about.
   */
  private enqueue<T>(work: () => Promise<T>): Promise<T> {
    const run = this.engineQueue.then(async () => {
      this.engineBusy++
      try {
        return await work()
      } finally {
        this.engineBusy--
      }
    })
    this.engineQueue = run.catch(() => {})
    return run
  }

  /**
   * Loads the entry at the context (its default when none is given).
   * A second call for the same entry and context while the first is under
   * way answers with the first's promise. A different pick waits for the
   * work before it and then runs; a pick that a later pick or an unload
   * has overtaken before it ran answers false without loading.
   */
  use = (entry: CatalogueEntry, context?: number): Promise<boolean> => {
    const size = context ?? defaultContext(entry)
    const pending = this.pendingUse
    if (pending && pending.id === entry.id && pending.context === size) return pending.promise
    const ticket = ++this.engineTicket
    const promise = this.enqueue(() => (ticket === this.engineTicket ? this.load(entry, size) : Promise.resolve(false)))
    const mine: PendingUse = { id: entry.id, context: size, promise }
    this.pendingUse = mine
    void promise.finally(() => {
      if (this.pendingUse === mine) this.pendingUse = null
    })
    return promise
  }

  private async load(entry: CatalogueEntry, context: number): Promise<boolean> {
    this.set({ error: null })
    if (!(await this.ensureEngine())) return false
    this.set({ stage: STAGE_STARTING })
    try {
      const status = await startEngine(this.io, this.settings, entry, context, (stage) => this.set({ stage }))
      const apiKey = status.apiKey ?? null
      // Known before the port is shown, so the first turn is packed for it.
      const actual = await engineContext(this.io, status.port, apiKey)
      this.set({
        port: status.port,
        active: entry,
        activeContext: status.context || context,
        engineContext: actual,
        apiKey,
      })
      return true
    } catch (error) {
      this.set({ error: errorText(error), active: null, port: 0, activeContext: 0, engineContext: 0, apiKey: null })
      return false
    } finally {
      this.set({ stage: null })
    }
  }

  unload = (): Promise<void> => {
    // Overtakes any load still waiting its turn.
    this.engineTicket++
    this.pendingUse = null
    return this.enqueue(() => this.stopNow())
  }

  private async stopNow(): Promise<void> {
    const none = { port: 0, active: null, activeContext: 0, engineContext: 0, memoryBytes: 0, apiKey: null }
    this.set({ error: null, stage: STAGE_UNLOADING })
    try {
      await stopEngine(this.io)
      this.set(none)
    } catch (error) {
      this.set({ error: errorText(error) })
      try {
        const status = await engineStatus(this.io)
        if (status && status.running === false) this.set(none)
      } catch {
        // No answer: the fields stay.
      }
    } finally {
      this.set({ stage: null })
    }
  }

  // ---- catalogue -------------------------------------------------------------

  check = async (): Promise<void> => {
    if (this.checkRunning) return
    this.checkRunning = true
    try {
      this.set({ catalogError: null })
      if (!(await this.network.request('catalog'))) return
      this.set({ checking: true })
      try {
        const snapshot = await this.network.track('catalog', () =>
          fetchCatalogue({ fetch: this.io.fetch, now: () => this.io.clock.now(), storage: this.io.storage }),
        )
        this.applySnapshot(snapshot)
        this.catalogueChanged()
      } catch (error) {
        this.set({ catalogError: errorText(error) })
      } finally {
        this.set({ checking: false })
      }
    } finally {
      this.checkRunning = false
    }
  }
}
