// The model library's small stored settings, read by the chat too: think
// mode per model, think time, measured token speed per model, the average
// download speed and the graphics budget the engine logged. Readers give
// the default for anything missing or malformed; writers drop storage
// errors (both through the storage module). A value that the storage
// refused stays in force for the running page, so that the Think switch,
// the load's budget and the send flow read the same mode: the library's
// store holds the one `ModelSettings` of its storage, and hands it on.

import {
  type KeyValueStorage,
  readNumber,
  readObject,
  storageKey,
  writeJson,
  writeNumber,
} from '../shell/storage'
import { GPU_BUDGET_KEY } from './memory'
import type { ThinkMode } from './types'

export const TOKEN_SPEED_KEY = storageKey('token-speed', 1)
export const THINK_MODES_KEY = storageKey('think-modes', 1)
export const THINK_SECONDS_KEY = storageKey('think-seconds', 1)
export const DOWNLOAD_SPEED_KEY = storageKey('download-speed', 1)

export const DEFAULT_TOKEN_SPEED = 15
export const DEFAULT_THINK_SECONDS = 8
const MIN_DOWNLOAD_SPEED = 65536

/**
 * The settings in one storage (the page's; a test's own). A value that the
 * storage refused is kept here and read in its place until a later write
 * succeeds, so make one per storage and share it.
 */
export class ModelSettings {
  // Values written while the storage refused them, by key.
  private readonly unsaved = new Map<string, unknown>()

  constructor(readonly storage: KeyValueStorage | null) {}

  private keep(key: string, value: unknown, stored: boolean): void {
    if (stored) this.unsaved.delete(key)
    else this.unsaved.set(key, value)
  }

  private held<T>(key: string, read: () => T): T {
    return this.unsaved.has(key) ? (this.unsaved.get(key) as T) : read()
  }

  private readSettingsObject(key: string): Record<string, unknown> {
    return this.held(key, () => readObject<Record<string, unknown>>(key, {}, this.storage))
  }

  private storedSpeed(modelId: string): number | null {
    const all = this.readSettingsObject(TOKEN_SPEED_KEY)
    const value = Object.prototype.hasOwnProperty.call(all, modelId) ? all[modelId] : undefined
    return typeof value === 'number' && Number.isFinite(value) && value >= 1 ? value : null
  }

  /** Tokens per second measured for the model, 15 until measured. */
  tokenSpeed = (modelId: string): number => this.storedSpeed(modelId) ?? DEFAULT_TOKEN_SPEED

  /** Weighs a reply's speed 0.6 against 0.4 for the stored one. */
  recordTokenSpeed = (modelId: string, tokensPerSec: number): void => {
    if (!Number.isFinite(tokensPerSec) || tokensPerSec < 1) return
    const old = this.storedSpeed(modelId)
    const next = old === null ? tokensPerSec : 0.4 * old + 0.6 * tokensPerSec
    const all = { ...this.readSettingsObject(TOKEN_SPEED_KEY), [modelId]: next }
    this.keep(TOKEN_SPEED_KEY, all, writeJson(TOKEN_SPEED_KEY, all, this.storage))
  }

  thinkMode = (modelId: string | null | undefined): ThinkMode => {
    if (!modelId) return 'quick'
    const all = this.readSettingsObject(THINK_MODES_KEY)
    return Object.prototype.hasOwnProperty.call(all, modelId) && all[modelId] === 'think' ? 'think' : 'quick'
  }

  setThinkMode = (modelId: string, mode: ThinkMode): void => {
    const all = { ...this.readSettingsObject(THINK_MODES_KEY), [modelId]: mode }
    this.keep(THINK_MODES_KEY, all, writeJson(THINK_MODES_KEY, all, this.storage))
  }

  thinkSeconds = (): number => {
    const value = readNumber(THINK_SECONDS_KEY, DEFAULT_THINK_SECONDS, this.storage)
    return value > 0 ? value : DEFAULT_THINK_SECONDS
  }

  /**
   * The engine's `--reasoning-budget` for a load: 0 in quick mode, else the
   * think time at the model's measured speed, at least 1 token.
   */
  reasoningBudget = (modelId: string): number => {
    if (this.thinkMode(modelId) === 'quick') return 0
    return Math.max(1, Math.round(this.thinkSeconds() * this.tokenSpeed(modelId)))
  }

  lastDownloadSpeed = (): number | null => {
    const value = this.held(DOWNLOAD_SPEED_KEY, () => readNumber(DOWNLOAD_SPEED_KEY, 0, this.storage))
    return value >= MIN_DOWNLOAD_SPEED ? value : null
  }

  recordDownloadSpeed = (bytesPerSec: number): void => {
    if (!Number.isFinite(bytesPerSec) || bytesPerSec < MIN_DOWNLOAD_SPEED) return
    const last = this.lastDownloadSpeed()
    const next = Math.round(last === null ? bytesPerSec : 0.4 * last + 0.6 * bytesPerSec)
    this.keep(DOWNLOAD_SPEED_KEY, next, writeNumber(DOWNLOAD_SPEED_KEY, next, this.storage))
  }

  /**
   * Stores the graphics budget from the first engine log line that names
   * it. Lines are searched oldest first and the search stops at the first
   * such line, whether or not its number is usable.
   */
  storeGpuBudgetFromLog = (lines: readonly string[]): void => {
    for (const line of lines) {
      const match = BUDGET_LINE.exec(line)
      if (!match) continue
      const value = Number(match[1]) * 1048576
      if (Number.isFinite(value) && value > 0) writeNumber(GPU_BUDGET_KEY, Math.round(value), this.storage)
      return
    }
  }
}

const BUDGET_LINE = /recommendedMaxWorkingSetSize\s*=\s*([\d.]+)\s*MB/i
