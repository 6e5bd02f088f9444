import { beforeEach, describe, expect, it } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import { captureGpuBudget, HEALTH_REQUEST_TIMEOUT_MS, loadFailureText, startEngine, systemRamGb } from './engine'
import { GPU_BUDGET_KEY } from './memory'
import { DOWNLOAD_SPEED_KEY, ModelSettings, THINK_MODES_KEY, THINK_SECONDS_KEY, TOKEN_SPEED_KEY } from './settings'
import { APP_DATA, flush, TestApp, TINY_ENTRY } from '../test/app'

const tiny = TINY_ENTRY

let storage: MemoryStorage
let settings: ModelSettings
let app: TestApp
beforeEach(() => {
  storage = new MemoryStorage()
  settings = new ModelSettings(storage)
  app = new TestApp({ storage })
  app.files.set('models/tiny.gguf', 1000)
})

describe('loadFailureText', () => {
  it.each<[string, string[], string | null, string]>([
    [
      'an exit for lack of memory',
      ['loading'],
      'killed by the system for lack of memory',
      'Killed by the system for lack of memory. Close some apps, or choose a smaller model.',
    ],
    ['an exit that aborted', [], 'aborted (signal 6)', 'Aborted (signal 6). Close some apps, or choose a smaller model.'],
    [
      'an allocation failure, prefix removed',
      ['0.00.123.456 I main: loading', '0.01.001.000 E ggml_backend_cpu_buffer_type_alloc_buffer: failed to allocate buffer of size 9 GB', 'done'],
      'exited with status 1',
      'Not enough memory to load this model right now. Close some apps, or pick a smaller one. The engine said: failed to allocate buffer of size 9 GB',
    ],
    [
      'the last matching line, in any case',
      ['ERROR: first', 'llama_model_load: Unable to load model', 'bye'],
      null,
      'The model failed to load. The engine said: llama_model_load: Unable to load model',
    ],
    ['no matching line: the last line', ['  starting up  ', '  still going  '], null, 'The model failed to load. The engine said: still going'],
    ['a prefix that is the whole line stays', ['12.5 W tag'], null, 'The model failed to load. The engine said: 12.5 W tag'],
    ['no lines but an exit', [], 'exited with status 3', 'The model failed to load: exited with status 3.'],
    ['nothing at all', [], null, 'The model failed to load, and the engine gave no reason.'],
    ['a blank last line', ['   '], null, 'The model failed to load, and the engine gave no reason.'],
    ['"Memory" in capitals is not the memory exit', [], 'Memory exhausted', 'The model failed to load: Memory exhausted.'],
  ])('%s', async (_name, lines, exit, text) => {
    app.engine.log = { lines, exit }
    expect(await loadFailureText(app.io)).toBe(text)
  })

  it('a failing log command gives the no-reason text', async () => {
    app.bridge.on('server_log', () => Promise.reject('poisoned lock: another task failed inside'))
    expect(await loadFailureText(app.io)).toBe('The model failed to load, and the engine gave no reason.')
  })
})

describe('captureGpuBudget', () => {
  it.each<[string, string[], string | null]>([
    ['the budget line', ['x', 'ggml_metal_init: recommendedMaxWorkingSetSize  = 11453.25 MB', 'y'], '12009603072'],
    ['any letter case', ['RECOMMENDEDmaxworkingsetsize=100mb'], '104857600'],
    ['no such line', ['nothing here'], '777'],
    ['the first line wins even when unusable', ['recommendedMaxWorkingSetSize = 0 MB', 'recommendedMaxWorkingSetSize = 5 MB'], '777'],
  ])('%s', async (_name, lines, stored) => {
    storage.setItem(GPU_BUDGET_KEY, '777')
    app.engine.log = { lines, exit: null }
    await captureGpuBudget(app.io, settings)
    expect(storage.getItem(GPU_BUDGET_KEY)).toBe(stored)
  })
})

describe('stored settings', () => {
  it.each<[string, Record<string, string>, string, number]>([
    ['think with defaults', { [THINK_MODES_KEY]: '{"m":"think"}' }, 'm', 120],
    ['quick', { [THINK_MODES_KEY]: '{"m":"quick"}' }, 'm', 0],
    ['no mode stored', {}, 'm', 0],
    ['a stored speed of 40.5', { [THINK_MODES_KEY]: '{"m":"think"}', [TOKEN_SPEED_KEY]: '{"m":40.5}' }, 'm', 324],
    ['a speed below 1 is the default', { [THINK_MODES_KEY]: '{"m":"think"}', [TOKEN_SPEED_KEY]: '{"m":0.5}' }, 'm', 120],
    ['think seconds of 0 read as 8', { [THINK_MODES_KEY]: '{"m":"think"}', [THINK_SECONDS_KEY]: '0' }, 'm', 120],
    ['a tiny think time still gives 1', { [THINK_MODES_KEY]: '{"m":"think"}', [THINK_SECONDS_KEY]: '0.01' }, 'm', 1],
    ['a mode object that is a list', { [THINK_MODES_KEY]: '["think"]' }, 'm', 0],
  ])('reasoning budget: %s', (_name, stored, id, budget) => {
    expect(new ModelSettings(new MemoryStorage(stored)).reasoningBudget(id)).toBe(budget)
  })

  it('weighs token speeds 0.6 to 0.4 and ignores samples below 1', () => {
    settings.recordTokenSpeed('m', 15)
    settings.recordTokenSpeed('m', 20)
    expect(settings.tokenSpeed('m')).toBe(18)
    settings.recordTokenSpeed('m', 0.5)
    settings.recordTokenSpeed('m', NaN)
    expect(settings.tokenSpeed('m')).toBe(18)
    expect(settings.tokenSpeed('other')).toBe(15)
  })

  it('weighs download speeds and ignores samples below 64 KiB', () => {
    storage.setItem(DOWNLOAD_SPEED_KEY, '2000000')
    settings.recordDownloadSpeed(1_000_000)
    expect(storage.getItem(DOWNLOAD_SPEED_KEY)).toBe('1400000')
    settings.recordDownloadSpeed(60_000)
    expect(settings.lastDownloadSpeed()).toBe(1_400_000)
    storage.setItem(DOWNLOAD_SPEED_KEY, '100')
    expect(settings.lastDownloadSpeed()).toBeNull()
    settings.recordDownloadSpeed(100_000.4)
    expect(storage.getItem(DOWNLOAD_SPEED_KEY)).toBe('100000')
  })

  it('keeps think modes per model and defaults to quick', () => {
    settings.setThinkMode('a', 'think')
    settings.setThinkMode('b', 'quick')
    expect([settings.thinkMode('a'), settings.thinkMode('b'), settings.thinkMode('c'), settings.thinkMode(null)]).toEqual(['think', 'quick', 'quick', 'quick'])
    storage.setItem(THINK_SECONDS_KEY, 'abc')
    expect(settings.thinkSeconds()).toBe(8)
  })

  it('keeps what the running page set when storage refuses writes', () => {
    storage.setItem(THINK_MODES_KEY, '{"m":"quick","n":"think"}')
    storage.setItem(TOKEN_SPEED_KEY, '{"m":10}')
    storage.setItem(DOWNLOAD_SPEED_KEY, '2000000')
    storage.failWrites = true
    expect(() => {
      settings.recordTokenSpeed('m', 30)
      settings.setThinkMode('m', 'think')
      settings.recordDownloadSpeed(1_000_000)
    }).not.toThrow()
    // The Think switch, the next load's budget and the send flow agree.
    expect([settings.thinkMode('m'), settings.thinkMode('n')]).toEqual(['think', 'think'])
    expect(settings.tokenSpeed('m')).toBe(22)
    expect(settings.reasoningBudget('m')).toBe(176)
    expect(settings.lastDownloadSpeed()).toBe(1_400_000)
    // The storage keeps its last values written.
    expect(storage.getItem(THINK_MODES_KEY)).toBe('{"m":"quick","n":"think"}')
    expect(storage.getItem(DOWNLOAD_SPEED_KEY)).toBe('2000000')

    // Once the storage takes writes again, it holds the page's values.
    storage.failWrites = false
    settings.setThinkMode('n', 'quick')
    settings.recordTokenSpeed('m', 22)
    expect(JSON.parse(storage.getItem(THINK_MODES_KEY)!)).toEqual({ m: 'think', n: 'quick' })
    expect(JSON.parse(storage.getItem(TOKEN_SPEED_KEY)!)).toEqual({ m: 22 })
    expect(settings.thinkMode('m')).toBe('think')
  })

  it('a fresh storage starts without what another refused', () => {
    storage.failWrites = true
    settings.setThinkMode('m', 'think')
    expect(new ModelSettings(new MemoryStorage()).thinkMode('m')).toBe('quick')
  })
})

describe('startEngine', () => {
  it('gives each /health request its own time-out, so a hung request does not stall the poll', async () => {
    let hung = 0
    const fetchBefore = app.io.fetch
    app.io.fetch = (input, init) => {
      if (String(input).endsWith('/health') && hung++ === 0) {
        // Answers only when aborted.
        return new Promise((_resolve, reject) =>
          init?.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
        )
      }
      return fetchBefore(input, init)
    }
    const stages: string[] = []
    const started = startEngine(app.io, settings, tiny, 4096, (s) => stages.push(s))
    await flush()
    await app.clock.advance(HEALTH_REQUEST_TIMEOUT_MS + 700)
    const status = await started
    expect(status).toMatchObject({ running: true, context: 4096, apiKey: 'key-1' })
    expect(stages).toEqual(['Starting engine…', 'Loading weights…'])
    expect(hung).toBe(2)
  })

  it('sends no header of its own to /health', async () => {
    let headers: unknown = 'unset'
    const fetchBefore = app.io.fetch
    app.io.fetch = (input, init) => {
      if (String(input).endsWith('/health')) headers = init?.headers
      return fetchBefore(input, init)
    }
    await startEngine(app.io, settings, tiny, 4096, () => {})
    expect(headers).toBeUndefined()
    expect(app.bridge.callsOf('start_server')[0].args.modelPath).toBe(`${APP_DATA}/models/tiny.gguf`)
    expect(app.bridge.callsOf('start_server')[0].args.projectorPath).toBeNull()
  })
})

describe('systemRamGb', () => {
  it.each([
    [17_179_869_184, 16],
    [16_500_000_000, 15],
    [0, 0],
  ])('%d bytes are %d GiB', async (bytes, gb) => {
    app.ramBytes = bytes
    expect(await systemRamGb(app.io)).toBe(gb)
  })
})
