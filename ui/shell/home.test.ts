import { describe, expect, it } from 'vitest'
import { catalogueEntry } from '../test/app'
import type { ModelEntry } from '../models/types'
import { downloadPercent, greetingForHour, homeFacts } from './home'

const tiny = catalogueEntry('tiny.gguf', { name: 'Tiny' })
const rec = catalogueEntry('rec.gguf', { name: 'Rec', recommended: true })
const entry = (model = tiny, status: 'ready' | 'absent' | 'partial' = 'absent', fields: Partial<ModelEntry> = {}): ModelEntry => ({
  model,
  state: { status },
  ...fields,
})

describe('greetingForHour', () => {
  it.each([
    [0, 'Working late.'],
    [4, 'Working late.'],
    [5, 'Good morning.'],
    [11, 'Good morning.'],
    [12, 'Good afternoon.'],
    [17, 'Good afternoon.'],
    [18, 'Good evening.'],
    [23, 'Good evening.'],
  ])('%d h', (hour, text) => {
    expect(greetingForHour(hour)).toBe(text)
  })
})

describe('Home\'s first-run states', () => {
  it.each([
    ['no entries', { entries: [], active: null, stage: null }, 'find', null, 'Find a model to begin', false],
    ['entries, none ready: the first is suggested', { entries: [entry(tiny), entry(rec)].slice(0, 1), active: null, stage: null }, 'download', 'Tiny', 'Download a model to begin', false],
    ['the first recommended entry is suggested', { entries: [entry(tiny), entry(rec)], active: null, stage: null }, 'download', 'Rec', 'Download a model to begin', false],
    ['a partial download is not ready', { entries: [entry(tiny, 'partial')], active: null, stage: null }, 'download', 'Tiny', 'Download a model to begin', false],
    ['one ready, none loaded', { entries: [entry(tiny, 'ready')], active: null, stage: null }, 'ready', 'Tiny', 'Download a model to begin', true],
    ['active', { entries: [entry(tiny, 'ready')], active: tiny, stage: null }, 'ready', 'Tiny', 'Download a model to begin', true],
    ['the engine starting: the stage is the hint, the composer waits', { entries: [entry(tiny, 'ready')], active: null, stage: 'Starting engine…' }, 'ready', 'Tiny', 'Starting engine…', false],
    ['a stage while setting up', { entries: [entry(tiny)], active: null, stage: 'Installing engine…' }, 'download', 'Tiny', 'Installing engine…', false],
  ] as const)('%s', (_name, models, state, suggested, hint, enabled) => {
    const facts = homeFacts(models as never)
    expect(facts.state).toBe(state)
    expect(facts.suggestion?.name ?? null).toBe(suggested)
    expect(facts.hint).toBe(hint)
    expect(facts.composerEnabled).toBe(enabled)
  })

  it('the downloading entry is the first with progress, whichever it is', () => {
    const progress = { received: 50, total: 200, bytesPerSec: 1 }
    const facts = homeFacts({ entries: [entry(rec), entry(tiny, 'absent', { progress })], active: null, stage: null })
    expect(facts.suggestion?.name).toBe('Rec')
    expect(facts.downloading).toEqual(progress)
  })
})

describe('downloadPercent', () => {
  it.each([
    [0, 0, 0],
    [100, 0, 0],
    [0, 1000, 0],
    [333, 1000, 33],
    [335, 1000, 34],
    [1000, 1000, 100],
    [2000, 1000, 100],
    [NaN, 1000, 0],
    [10, -1, 0],
  ])('%d of %d is %d %%', (received, total, percent) => {
    expect(downloadPercent({ received, total, bytesPerSec: 0 })).toBe(percent)
  })
})
