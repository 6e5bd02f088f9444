// The update state: a check of the web site for a newer signed release,
// its download and install by the native updater plug-in, and the restart
// that brings the new version in. One store, held by `AppShell`; the
// sheet `UpdateDialog` draws it.

import { invokePlugin, listenEvent, type UpdateProgress } from '../shell/bridge'
import { purposeDomain, type NetworkPurposeKey, type RememberedDomains } from '../shell/network'

export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'none' }
  | { kind: 'available'; version: string; notes: string }
  | { kind: 'downloading'; version: string; received: number; total: number | null }
  | { kind: 'ready'; version: string }
  | { kind: 'error'; message: string }

export const CHECK_FAILED_TEXT = 'Could not reach the update server.'
export const INSTALL_FAILED_TEXT = 'The update could not be installed. Your current version is untouched.'

/** What a check found: the native plug-in's handle on the release. */
export interface UpdateHandle {
  rid: number
  version: string
  body?: string | null
}

/** The native updater and process-restart plug-ins, as the store uses them. */
export interface UpdaterPlugin {
  check(): Promise<UpdateHandle | null>
  downloadAndInstall(handle: UpdateHandle, onEvent: (event: UpdateProgress) => void): Promise<void>
  close(handle: UpdateHandle): Promise<void>
  restart(): Promise<void>
}

/** The consent gate, as the store uses it. */
export interface UpdateNetwork {
  request(purpose: NetworkPurposeKey): Promise<boolean>
  track<T>(purpose: NetworkPurposeKey, work: () => Promise<T>): Promise<T>
  remembered(): RememberedDomains
}

export const nativeUpdater: UpdaterPlugin = {
  check: () => invokePlugin('updater', 'check') as Promise<UpdateHandle | null>,
  async downloadAndInstall(handle, onEvent) {
    // Listening before the call, so that "Started" is not missed.
    const remove = await listenEvent('updater://progress', ({ payload }) => {
      if (payload.rid === handle.rid) onEvent(payload)
    })
    try {
      await invokePlugin('updater', 'download-and-install', { rid: handle.rid })
    } finally {
      remove()
    }
  },
  close: async (handle) => {
    await invokePlugin('updater', 'close', { rid: handle.rid })
  },
  restart: async () => {
    await invokePlugin('process', 'restart')
  },
}

const IDLE: UpdateState = { kind: 'idle' }

export class UpdaterStore {
  private state: UpdateState = IDLE
  private held: UpdateHandle | null = null
  private checkedAtStart = false
  private listeners = new Set<() => void>()

  constructor(
    private readonly network: UpdateNetwork,
    private readonly plugin: UpdaterPlugin = nativeUpdater,
    private readonly log: Pick<Console, 'error'> = console,
  ) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  snapshot = (): UpdateState => this.state

  private set(next: UpdateState): void {
    this.state = next
    for (const listener of [...this.listeners]) listener()
  }

  /** The silent check, once per store however often the frame mounts. */
  checkAtStart = (): void => {
    if (this.checkedAtStart) return
    this.checkedAtStart = true
    void this.checkNow(false)
  }

  checkNow = async (manual: boolean): Promise<void> => {
    // A running download keeps its sheet: a check then neither asks nor
    // runs, and one that was already running leaves the state alone.
    if (this.downloading()) return
    // A silent check never asks.
    if (!manual && !this.network.remembered()[purposeDomain('app-update')]) return
    if (!(await this.network.request('app-update'))) return
    if (this.downloading()) return
    this.set({ kind: 'checking' })
    let found: UpdateHandle | null
    try {
      found = await this.network.track('app-update', () => this.plugin.check())
    } catch (error) {
      this.log.error('update check failed', error)
      if (!this.downloading()) this.set(manual ? { kind: 'error', message: CHECK_FAILED_TEXT } : IDLE)
      return
    }
    if (this.downloading()) {
      if (found) void this.plugin.close(found).catch(() => {})
      return
    }
    if (!found) {
      this.set(manual ? { kind: 'none' } : IDLE)
      return
    }
    this.release()
    this.held = found
    this.set({ kind: 'available', version: found.version, notes: found.body ?? '' })
  }

  install = async (): Promise<void> => {
    const held = this.held
    // Once only: a second Install while the first runs does nothing.
    if (!held || this.downloading()) return
    this.set({ kind: 'downloading', version: held.version, received: 0, total: null })
    try {
      // Under the consent its check was given: no new question.
      await this.network.track('app-update', () => this.plugin.downloadAndInstall(held, this.onProgress))
    } catch (error) {
      this.log.error('update install failed', error)
      this.set({ kind: 'error', message: INSTALL_FAILED_TEXT })
      return
    }
    this.set({ kind: 'ready', version: held.version })
  }

  private onProgress = (event: UpdateProgress): void => {
    const now = this.state
    if (now.kind !== 'downloading') return
    if (event.event === 'Started') this.set({ ...now, received: 0, total: event.contentLength ?? null })
    else if (event.event === 'Progress') this.set({ ...now, received: now.received + (event.chunkLength ?? 0) })
  }

  dismiss = (): void => {
    // A download leaves only by completing or failing.
    if (this.downloading()) return
    this.release()
    this.set(IDLE)
  }

  restart = (): void => {
    this.plugin.restart().catch((error: unknown) => this.log.error('restart failed', error))
  }

  // Read afresh after every await: the state moves on meanwhile.
  private downloading(): boolean {
    return this.state.kind === 'downloading'
  }

  private release(): void {
    const held = this.held
    this.held = null
    if (held) void this.plugin.close(held).catch(() => {})
  }
}
