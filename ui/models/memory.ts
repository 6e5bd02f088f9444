// Memory figures of a catalogue entry: its key-value cache, weights and
// need at a context size, the context choices, the recommended memory
// and the fit verdict. Plain functions over validated entries (whose
// sizes are safe whole numbers, see `isCount`).

import { readNumber, storageKey, type KeyValueStorage } from '../shell/storage'
import type { CatalogueEntry, KvCacheShape, MemoryFit } from './types'

export const GIB = 1073741824
export const GPU_BUDGET_KEY = storageKey('gpu-budget', 1)

export function kvBytesPerToken(cache: KvCacheShape): number {
  return 2 * cache.globalLayers * cache.numKvHeads * cache.headDim * 2
}

/** The cache of the sliding-window layers, which does not grow with the context. */
export function kvFixedBytes(cache: KvCacheShape): number {
  if (!cache.localLayers || !cache.window) return 0
  return 2 * cache.localLayers * cache.numKvHeads * cache.headDim * 2 * cache.window
}

export function kvCacheBytes(entry: CatalogueEntry, context: number): number {
  return kvBytesPerToken(entry.cache) * context + kvFixedBytes(entry.cache)
}

/** What a download fetches and what the entry occupies on disk. */
export function weightBytes(entry: CatalogueEntry): number {
  return entry.sizeBytes + (entry.projectorBytes ?? 0)
}

export function memoryNeed(entry: CatalogueEntry, context: number): number {
  return weightBytes(entry) + kvCacheBytes(entry, context)
}

export function readsImages(entry: CatalogueEntry): boolean {
  return (
    typeof entry.projectorFile === 'string' &&
    entry.projectorFile !== '' &&
    typeof entry.projectorBytes === 'number' &&
    entry.projectorBytes !== 0
  )
}

/** 4096 doubling up to the model's longest context, then that context itself. */
export function contextOptions(entry: CatalogueEntry): number[] {
  const options: number[] = []
  for (let value = 4096; value <= entry.maxContextTokens; value *= 2) options.push(value)
  if (options[options.length - 1] !== entry.maxContextTokens) options.push(entry.maxContextTokens)
  return options
}

/**
 * The largest option up to 32768 whose cache stays within a quarter of
 * the weights (at most 4 GiB), but never below 8192 (or the model's
 * longest context when that is smaller).
 */
export function defaultContext(entry: CatalogueEntry): number {
  const cap = Math.min(4 * GIB, weightBytes(entry) / 4)
  let best = 0
  for (const option of contextOptions(entry))
    if (option <= 32768 && kvCacheBytes(entry, option) <= cap && option > best) best = option
  return Math.max(best, Math.min(8192, entry.maxContextTokens))
}

const RAM_TIERS = [8, 16, 24, 32, 48, 64, 96, 128, 192, 256, 512]

/** The memory to recommend, in whole GB, always at the default context. */
export function recommendedRamGb(entry: CatalogueEntry): number {
  const need = memoryNeed(entry, defaultContext(entry)) / 0.7 / GIB
  return RAM_TIERS.find((tier) => tier >= need) ?? Math.ceil(need)
}

/** needBytes as a share of the machine's memory; null while unmeasured. */
export function ramShare(needBytes: number, ramGb: number): number | null {
  if (!(ramGb > 0)) return null
  return needBytes / (ramGb * GIB)
}

/**
 * The verdict for loading the entry at a context on a machine with ramGb
 * GiB. A non-zero graphics budget marks a need above it as spilling to
 * the CPU (tight at best). Comparisons are strict: exactly 85% is tight.
 */
export function memoryFit(
  entry: CatalogueEntry,
  context: number,
  ramGb: number,
  gpuBudget: number | null,
): MemoryFit {
  const needBytes = memoryNeed(entry, context)
  const recommendedGb = recommendedRamGb(entry)
  const spillsToCpu = gpuBudget !== null && gpuBudget !== 0 && needBytes > gpuBudget
  if (!(ramGb > 0)) return { level: 'unknown', needBytes, recommendedGb, spillsToCpu }
  const ram = ramGb * GIB
  let level: MemoryFit['level'] = 'good'
  if (needBytes > 0.85 * ram) level = 'over'
  else if (spillsToCpu || needBytes > 0.65 * ram) level = 'tight'
  return { level, needBytes, recommendedGb, spillsToCpu }
}

/**
 * The graphics memory budget: the one the engine logged at the last
 * successful load, else a share of the machine's memory (null without a
 * memory report).
 */
export function gpuBudget(totalBytes: number, storage: KeyValueStorage | null): number | null {
  const stored = readNumber(GPU_BUDGET_KEY, 0, storage)
  if (stored > 0) return stored
  if (!(totalBytes > 0)) return null
  return Math.round(totalBytes <= 36 * GIB ? totalBytes * 0.75 : totalBytes * 0.92)
}

/**
 * The budget the fit verdict is given in this edition. The Linux engine
 * runs on the CPU only, so there is no graphics memory to spill out of:
 * none, whatever the memory report says. Screens pass this to `memoryFit`.
 */
export function fitBudget(_totalBytes: number): number | null {
  return null
}
