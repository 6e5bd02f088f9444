import { describe, expect, it } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import {
  contextOptions,
  defaultContext,
  fitBudget,
  GIB,
  GPU_BUDGET_KEY,
  gpuBudget,
  kvBytesPerToken,
  kvCacheBytes,
  kvFixedBytes,
  memoryFit,
  memoryNeed,
  ramShare,
  readsImages,
  recommendedRamGb,
  weightBytes,
} from './memory'
import type { CatalogueEntry, KvCacheShape } from './types'

function entry(fields: Partial<CatalogueEntry> & { cache: KvCacheShape }): CatalogueEntry {
  return {
    id: 'owner/repo/model.gguf',
    name: 'Model',
    publisher: 'meta',
    released: '2025-01-01',
    params: '8B',
    quant: 'Q4_K_M',
    license: 'MIT',
    blurb: 'A model.',
    sizeBytes: 1_000_000_000,
    maxContextTokens: 131072,
    ...fields,
  }
}

// The three models of the catalogue's worked examples.
const dense8b = entry({ sizeBytes: 4_920_000_000, maxContextTokens: 131072, cache: { globalLayers: 32, numKvHeads: 8, headDim: 128 } })
const slidingVision = entry({
  sizeBytes: 16_000_000_000,
  projectorFile: 'mmproj-model-f16.gguf',
  projectorBytes: 850_000_000,
  maxContextTokens: 131072,
  cache: { globalLayers: 8, localLayers: 40, numKvHeads: 16, headDim: 128, window: 1024 },
})
const small = entry({ sizeBytes: 1_000_000_000, maxContextTokens: 40960, cache: { globalLayers: 28, numKvHeads: 8, headDim: 128 } })
const shortest = entry({ maxContextTokens: 4096, cache: { globalLayers: 28, numKvHeads: 8, headDim: 128 } })


describe('cache and weights', () => {
  it.each([
    ['dense', dense8b, 131072, 0],
    ['sliding window', slidingVision, 65536, 335544320],
    ['window without local layers', entry({ cache: { globalLayers: 2, numKvHeads: 2, headDim: 2, window: 1024 } }), 32, 0],
  ])('%s: %d bytes per token, %d fixed', (_name, model, perToken, fixed) => {
    expect(kvBytesPerToken(model.cache)).toBe(perToken)
    expect(kvFixedBytes(model.cache)).toBe(fixed)
  })

  it('adds the fixed part to the growing part and the projector to the weights', () => {
    expect(kvCacheBytes(dense8b, 8192)).toBe(1073741824)
    expect(kvCacheBytes(slidingVision, 32768)).toBe(2483027968)
    expect(weightBytes(dense8b)).toBe(4_920_000_000)
    expect(weightBytes(slidingVision)).toBe(16_850_000_000)
    expect(memoryNeed(dense8b, 8192)).toBe(5993741824)
  })
})

describe('context choices and recommendation', () => {
  it.each([
    ['8B dense', dense8b, [4096, 8192, 16384, 32768, 65536, 131072], 8192, 8],
    ['vision with sliding window', slidingVision, [4096, 8192, 16384, 32768, 65536, 131072], 32768, 32],
    ['small model, cache above the cap even at 4096', small, [4096, 8192, 16384, 32768, 40960], 8192, 8],
    ['longest context 4096', shortest, [4096], 4096, 8],
  ])('%s', (_name, model, options, fallback, recommended) => {
    expect(contextOptions(model)).toEqual(options)
    expect(defaultContext(model)).toBe(fallback)
    expect(contextOptions(model)).toContain(defaultContext(model))
    expect(recommendedRamGb(model)).toBe(recommended)
  })

  it('rounds a need above the largest tier up to the next whole GB', () => {
    const huge = entry({ sizeBytes: 400 * GIB, maxContextTokens: 8192, cache: { globalLayers: 1, numKvHeads: 1, headDim: 1 } })
    // (400 GiB + 32 KiB of cache) / 0.7 = 571.43 GiB
    expect(recommendedRamGb(huge)).toBe(572)
  })
})

describe('memoryFit', () => {
  // With 20 GiB, 85% (17 GiB) and 65% (13 GiB) are exact in binary.
  const RAM_GB = 20
  const withNeed = (need: number) => {
    const cache = { globalLayers: 1, numKvHeads: 1, headDim: 1 }
    return entry({ sizeBytes: need - 4 * 4096, maxContextTokens: 4096, cache })
  }

  it.each([
    ['exactly 85% is tight', 17 * GIB, RAM_GB, null, 'tight', false],
    ['one byte above 85% is over', 17 * GIB + 1, RAM_GB, null, 'over', false],
    ['exactly 65% is good', 13 * GIB, RAM_GB, null, 'good', false],
    ['one byte above 65% is tight', 13 * GIB + 1, RAM_GB, null, 'tight', false],
    ['just above the graphics budget at 10% of memory', 2 * GIB + 1, RAM_GB, 2 * GIB, 'tight', true],
    ['at the graphics budget', 2 * GIB, RAM_GB, 2 * GIB, 'good', false],
    ['a budget of 0 is no budget', 2 * GIB, RAM_GB, 0, 'good', false],
    ['memory not measured', 2 * GIB, 0, null, 'unknown', false],
  ])('%s', (_name, need, ramGb, budget, level, spills) => {
    const model = withNeed(need)
    const fit = memoryFit(model, 4096, ramGb, budget)
    expect(fit).toEqual({ level, needBytes: need, recommendedGb: recommendedRamGb(model), spillsToCpu: spills })
  })

  it('is unknown with no share while memory is unmeasured, the figures still computed', () => {
    const fit = memoryFit(dense8b, 8192, 0, null)
    expect(fit).toEqual({ level: 'unknown', needBytes: 5993741824, recommendedGb: 8, spillsToCpu: false })
    expect(ramShare(fit.needBytes, 0)).toBeNull()
    expect(ramShare(8 * GIB, 16)).toBe(0.5)
  })

  it('never spills in this edition: the verdict gets no graphics budget', () => {
    expect(fitBudget(64 * GIB)).toBeNull()
    expect(memoryFit(slidingVision, 131072, 16, fitBudget(16 * GIB)).spillsToCpu).toBe(false)
  })
})

describe('gpuBudget', () => {
  it.each([
    ['16 GiB, nothing stored', 16 * GIB, undefined, 12884901888],
    ['64 GiB, nothing stored', 64 * GIB, undefined, 63221918597],
    ['36 GiB takes the lower share', 36 * GIB, undefined, 27 * GIB],
    ['no report', 0, undefined, null],
    ['stored value wins', 16 * GIB, '5000000000', 5000000000],
    ['stored 0 is ignored', 16 * GIB, '0', 12884901888],
    ['stored text is ignored', 16 * GIB, 'lots', 12884901888],
    ['stored negative is ignored', 16 * GIB, '-5', 12884901888],
  ])('%s', (_name, total, stored, expected) => {
    expect(gpuBudget(total, new MemoryStorage(stored === undefined ? {} : { [GPU_BUDGET_KEY]: stored }))).toBe(expected)
  })

  it('treats a storage that refuses reads as nothing stored', () => {
    const storage = new MemoryStorage({ [GPU_BUDGET_KEY]: '5000000000' })
    storage.failReads = true
    expect(gpuBudget(16 * GIB, storage)).toBe(12884901888)
  })
})

describe('readsImages', () => {
  it.each([
    ['with a projector', slidingVision, true],
    ['without one', dense8b, false],
    ['empty projector name', { ...slidingVision, projectorFile: '' }, false],
    ['zero projector bytes', { ...slidingVision, projectorBytes: 0 }, false],
  ])('%s', (_name, model, expected) => {
    expect(readsImages(model as CatalogueEntry)).toBe(expected)
  })
})
