// The model library's small stored settings, read by the chat too: think
// mode per model, think time, measured token speed per model, the average
// download speed and the graphics budget the engine logged. Readers give
// the default for anything missing or malformed; writers drop storage
// errors (both through the storage module). A value that the storage
// refused stays in force for the running page, so that the Think switch,
// the load's budget and the send flow read the same mode.

import {
  currentStorage,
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

// Values written while the storage refused them, per storage (the page has
// one; tests swap theirs), by key. A later successful write drops the key.
const unsaved = new WeakMap<KeyValueStorage | typeof NO_STORAGE, Map<string, unknown>>()
const NO_STORAGE = {}

function unsavedValues(): Map<string, unknown> {
  const owner = currentStorage() ?? NO_STORAGE
  let values = unsaved.get(owner)
  if (!values) unsaved.set(owner, (values = new Map()))
  return values
}

function keep(key: string, value: unknown, stored: boolean): void {
  if (stored) unsavedValues().delete(key)
  else unsavedValues().set(key, value)
}

function held<T>(key: string, read: () => T): T {
  const values = unsavedValues()
  return values.has(key) ? (values.get(key) as T) : read()
}

function readSettingsObject(key: string): Record<string, unknown> {
  return held(key, () => readObject<Record<string, unknown>>(key, {}))
}

function speeds(): Record<string, unknown> {
  return readSettingsObject(TOKEN_SPEED_KEY)
}

function storedSpeed(modelId: string): number | null {
  const all = speeds()
  const value = Object.prototype.hasOwnProperty.call(all, modelId) ? all[modelId] : undefined
  return typeof value === 'number' && Number.isFinite(value) && value >= 1 ? value : null
}

/** Tokens per second measured for the model, 15 until measured. */
export function tokenSpeed(modelId: string): number {
  return storedSpeed(modelId) ?? DEFAULT_TOKEN_SPEED
}

/** Weighs a reply's speed 0.6 against 0.4 for the stored one. */
export function recordTokenSpeed(modelId: string, tokensPerSec: number): void {
  if (!Number.isFinite(tokensPerSec) || tokensPerSec < 1) return
  const old = storedSpeed(modelId)
  const next = old === null ? tokensPerSec : 0.4 * old + 0.6 * tokensPerSec
  const all = { ...speeds(), [modelId]: next }
  keep(TOKEN_SPEED_KEY, all, writeJson(TOKEN_SPEED_KEY, all))
}

export function thinkMode(modelId: string | null | undefined): ThinkMode {
  if (!modelId) return 'quick'
  const all = readSettingsObject(THINK_MODES_KEY)
  return Object.prototype.hasOwnProperty.call(all, modelId) && all[modelId] === 'think' ? 'think' : 'quick'
}

export function setThinkMode(modelId: string, mode: ThinkMode): void {
  const all = { ...readSettingsObject(THINK_MODES_KEY), [modelId]: mode }
  keep(THINK_MODES_KEY, all, writeJson(THINK_MODES_KEY, all))
}

export function thinkSeconds(): number {
  const value = readNumber(THINK_SECONDS_KEY, DEFAULT_THINK_SECONDS)
  return value > 0 ? value : DEFAULT_THINK_SECONDS
}

/**
 * The engine's `--reasoning-budget` for a load: 0 in quick mode, else the
 * think time at the model's measured speed, at least 1 token.
 */
export function reasoningBudget(modelId: string): number {
  if (thinkMode(modelId) === 'quick') return 0
  return Math.max(1, Math.round(thinkSeconds() * tokenSpeed(modelId)))
}

export function lastDownloadSpeed(): number | null {
  const value = held(DOWNLOAD_SPEED_KEY, () => readNumber(DOWNLOAD_SPEED_KEY, 0))
  return value >= MIN_DOWNLOAD_SPEED ? value : null
}

export function recordDownloadSpeed(bytesPerSec: number): void {
  if (!Number.isFinite(bytesPerSec) || bytesPerSec < MIN_DOWNLOAD_SPEED) return
  const last = lastDownloadSpeed()
  const next = Math.round(last === null ? bytesPerSec : 0.4 * last + 0.6 * bytesPerSec)
  keep(DOWNLOAD_SPEED_KEY, next, writeNumber(DOWNLOAD_SPEED_KEY, next))
}

const BUDGET_LINE = /recommendedMaxWorkingSetSize\s*=\s*([\d.]+)\s*MB/i

/**
 * Stores the graphics budget from the first engine log line that names
 * it. Lines are searched oldest first and the search stops at the first
 * such line, whether or not its number is usable.
 */
export function storeGpuBudgetFromLog(lines: readonly string[]): void {
  for (const line of lines) {
    const match = BUDGET_LINE.exec(line)
    if (!match) continue
    const value = Number(match[1]) * 1048576
    if (Number.isFinite(value) && value > 0) writeNumber(GPU_BUDGET_KEY, Math.round(value))
    return
  }
}
