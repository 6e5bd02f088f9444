// Loading a model into the engine: start it through `start_server`, poll
// its /health until the model is in memory, and turn a failed load into
// words from the engine's log. Also the thin wrappers of the engine and
// memory commands.

import { errorText } from '../shell/bridge'
import { modelFilePath, projectorFilePath } from './catalog'
import type { EngineStatus, ModelsIo } from './io'
import { GIB } from './memory'
import type { ModelSettings } from './settings'
import type { CatalogueEntry } from './types'

export const HEALTH_INTERVAL_MS = 700
export const LOAD_TIMEOUT_MS = 300_000
/** Each /health request's own limit, so one hung request cannot hold up the poll. */
export const HEALTH_REQUEST_TIMEOUT_MS = 2_000

export const TOO_LONG_TEXT = 'The model took too long to load.'

export const STAGE_STARTING = 'Starting engine…'
export const STAGE_LOADING = 'Loading weights…'

export function engineStatus(io: ModelsIo): Promise<EngineStatus> {
  return io.invoke('server_status', {}) as Promise<EngineStatus>
}

export function stopEngine(io: ModelsIo): Promise<null> {
  return io.invoke('stop_server', {})
}

export function engineMemory(io: ModelsIo): Promise<number> {
  return io.invoke('server_memory', {})
}

/** Physical memory in whole GiB; 0 when the reply is 0. */
export async function systemRamGb(io: ModelsIo): Promise<number> {
  const bytes = await io.invoke('system_memory', {})
  return typeof bytes === 'number' && bytes > 0 ? Math.round(bytes / GIB) : 0
}

function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1)
}

const CANDIDATE = /error|failed|unable|cannot|not enough|insufficient|unsupported|out of memory|killed/i
const LOG_PREFIX = /^[\d.]+ +[A-Z] +\S+ */
const MEMORY_WORDS = /alloc|out of memory|not enough|insufficient/i

/** The failure text of a load whose engine stopped, from its log and exit. */
export async function loadFailureText(io: ModelsIo): Promise<string> {
  let lines: string[] = []
  let exit: string | null = null
  try {
    const log = await io.invoke('server_log', {})
    lines = Array.isArray(log?.lines) ? log.lines.filter((l): l is string => typeof l === 'string') : []
    exit = typeof log?.exit === 'string' ? log.exit : null
  } catch {
    // No lines and no exit text.
  }
  if (exit && (exit.includes('memory') || exit.includes('aborted')))
    return `${capitalised(exit)}. Close some apps, or choose a smaller model.`
  const candidates = lines.filter((line) => CANDIDATE.test(line))
  const pool = candidates.length > 0 ? candidates : lines
  const last = pool.length > 0 ? pool[pool.length - 1].trim() : ''
  if (last === '')
    return exit ? `The model failed to load: ${exit}.` : 'The model failed to load, and the engine gave no reason.'
  const stripped = last.replace(LOG_PREFIX, '').trim()
  const line = stripped === '' ? last : stripped
  if (MEMORY_WORDS.test(line))
    return `Not enough memory to load this model right now. Close some apps, or pick a smaller one. The engine said: ${line}`
  return `The model failed to load. The engine said: ${line}`
}

/** Stores the graphics budget the engine logged, if it logged one; never fails. */
export async function captureGpuBudget(io: ModelsIo, settings: ModelSettings): Promise<void> {
  try {
    const log = await io.invoke('server_log', {})
    if (Array.isArray(log?.lines)) settings.storeGpuBudgetFromLog(log.lines.filter((l): l is string => typeof l === 'string'))
  } catch {
    // Nothing stored; the fallback stays.
  }
}

function wait(io: ModelsIo, ms: number): Promise<void> {
  return new Promise((resolve) => io.clock.setTimeout(resolve, ms))
}

/** Whether the engine answers /health with a 2xx status within the request's own limit. */
async function healthy(io: ModelsIo, port: number): Promise<boolean> {
  const abort = new AbortController()
  const timer = io.clock.setTimeout(() => abort.abort(), HEALTH_REQUEST_TIMEOUT_MS)
  try {
    const response = await io.fetch(`http://127.0.0.1:${port}/health`, { signal: abort.signal, cache: 'no-store' })
    return response.status >= 200 && response.status <= 299
  } catch {
    return false
  } finally {
    io.clock.clearTimeout(timer)
  }
}

/**
 * The context the running engine really gives a conversation: its slot's
 * `n_ctx` from GET /props. The engine caps it at the model's training
 * context whatever it was started with. 0 when it cannot be told.
 */
export async function engineContext(io: ModelsIo, port: number, apiKey: string | null): Promise<number> {
  const abort = new AbortController()
  const timer = io.clock.setTimeout(() => abort.abort(), HEALTH_REQUEST_TIMEOUT_MS)
  try {
    const response = await io.fetch(`http://127.0.0.1:${port}/props`, {
      signal: abort.signal,
      cache: 'no-store',
      headers: apiKey ? { Authorization: `Bearer ${apiKey}` } : {},
    })
    if (!response.ok) return 0
    const props = (await response.json()) as { default_generation_settings?: { n_ctx?: unknown } } | null
    const n = props?.default_generation_settings?.n_ctx
    return typeof n === 'number' && Number.isInteger(n) && n > 0 ? n : 0
  } catch {
    return 0
  } finally {
    io.clock.clearTimeout(timer)
  }
}

/**
 * Starts the engine on the entry at a context and waits until the model
 * is loaded. Fails with `start_server`'s text, with `loadFailureText` when
 * the engine stops while loading, or with `TOO_LONG_TEXT` after 300 s,
 * in which case the engine is stopped: a model that no screen shows as
 * loaded must not keep holding its memory.
 */
export async function startEngine(
  io: ModelsIo,
  settings: ModelSettings,
  entry: CatalogueEntry,
  context: number,
  onStage: (stage: string) => void,
): Promise<EngineStatus> {
  onStage(STAGE_STARTING)
  const appData = await io.appDataDir()
  let status: EngineStatus
  try {
    status = (await io.invoke('start_server', {
      modelPath: modelFilePath(entry, appData),
      projectorPath: projectorFilePath(entry, appData),
      contextSize: context,
      gpuLayers: -1,
      reasoningBudget: settings.reasoningBudget(entry.id),
    })) as EngineStatus
  } catch (error) {
    throw new Error(errorText(error))
  }
  onStage(STAGE_LOADING)
  const deadline = io.clock.now() + LOAD_TIMEOUT_MS
  while (io.clock.now() < deadline) {
    if (await healthy(io, status.port)) {
      void captureGpuBudget(io, settings)
      return status
    }
    let running = true
    try {
      running = (await engineStatus(io)).running !== false
    } catch {
      // No answer: keep polling until the deadline.
    }
    if (!running) throw new Error(await loadFailureText(io))
    await wait(io, HEALTH_INTERVAL_MS)
  }
  try {
    await stopEngine(io)
  } catch {
    // The next start or stop ends it.
  }
  throw new Error(TOO_LONG_TEXT)
}
