import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { beforeEach, describe, expect, it } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import {
  consentCoverageNote,
  consentDomains,
  CONSENT_KEY,
  domainOfHost,
  loadNetworkLog,
  loadRememberedDomains,
  NETWORK_LOG_KEY,
  NETWORK_LOG_LIMIT,
  NETWORK_PURPOSES,
  NetworkStore,
  purposeDomain,
  purposesForDomain,
  type NetworkLogEntry,
  type NetworkPurposeKey,
} from './network'
import { API_BASE_URL, MODEL_HUB_URL, SITE_URL } from './settings'

/** Lets every queued promise callback run. */
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0))

describe('settings', () => {
  it('come from the release services of config/kelo.json, without trailing slashes', () => {
    const config = JSON.parse(readFileSync(join(process.cwd(), '../config/kelo.json'), 'utf8'))
    const release = config.services.release
    expect(API_BASE_URL).toBe(release.api.replace(/\/+$/, ''))
    expect(SITE_URL).toBe(release.site.replace(/\/+$/, ''))
    expect(MODEL_HUB_URL).toBe(release.hub.replace(/\/+$/, ''))
  })
})

describe('domains of purposes', () => {
  it.each([
    ['huggingface.co', 'huggingface.co'],
    ['api.trykelo.ai', 'trykelo.ai'],
    ['a.b.sync.trykelo.ai', 'trykelo.ai'],
    ['API.TryKelo.AI', 'trykelo.ai'],
    ['trykelo.ai.', 'trykelo.ai'],
    ['localhost', 'localhost'],
    ['127.0.0.1', '127.0.0.1'],
    ['10.20.30.40', '10.20.30.40'],
    ['::1', '::1'],
    ['', ''],
  ])('domainOfHost(%j) = %j', (host, domain) => {
    expect(domainOfHost(host)).toBe(domain)
  })

  it('the product purposes share the product domain; the hub has its own', () => {
    const product = purposeDomain('catalog')
    expect(product).toBe('trykelo.ai')
    expect(purposeDomain('model-download')).toBe('huggingface.co')
    expect(purposesForDomain(product)).toEqual(['engine', 'catalog', 'app-update', 'sign-in', 'sync'])
    expect(purposesForDomain('huggingface.co')).toEqual(['model-download'])
    expect(purposesForDomain('example.com')).toEqual([])
    expect(consentDomains()).toEqual(['huggingface.co', 'trykelo.ai'])
  })

  it('hosts are host names: the site is the domain itself, the services are sub-domains of it', () => {
    expect(NETWORK_PURPOSES.engine.host).toBe('trykelo.ai')
    expect(NETWORK_PURPOSES['app-update'].host).toBe('trykelo.ai')
    expect(NETWORK_PURPOSES.catalog.host).toBe('api.trykelo.ai')
    expect(NETWORK_PURPOSES['sign-in'].host).toBe('api.trykelo.ai')
    expect(NETWORK_PURPOSES.sync.host).toBe('sync.trykelo.ai')
    expect(NETWORK_PURPOSES['model-download'].host).toBe('huggingface.co')
  })

  it.each<[NetworkPurposeKey, string | null]>([
    ['model-download', null],
    [
      'catalog',
      'This also covers download the inference engine, check for a new version, sign in and sync chats. You can change it later in Preferences.',
    ],
    [
      'sign-in',
      'This also covers download the inference engine, check the model list, check for a new version and sync chats. You can change it later in Preferences.',
    ],
    [
      'engine',
      'This also covers check the model list, check for a new version, sign in and sync chats. You can change it later in Preferences.',
    ],
  ])('consentCoverageNote(%j)', (purpose, note) => {
    expect(consentCoverageNote(purpose)).toBe(note)
  })
})

describe('stored consent and log', () => {
  const good: NetworkLogEntry = { id: '1-0', purpose: 'catalog', host: 'api.trykelo.ai', startedAt: 1, outcome: 'ok', endedAt: 2 }

  it.each<[string, string | null, Record<string, true>]>([
    ['missing', null, {}],
    ['not JSON', '{"huggingface.co":', {}],
    ['a list', '["huggingface.co"]', {}],
    ['a number', '5', {}],
    ['null', 'null', {}],
    ['values other than true are not consent', '{"a.b":true,"c.d":"yes","e.f":1,"g.h":false}', { 'a.b': true }],
    ['a good object', '{"huggingface.co":true,"trykelo.ai":true}', { 'huggingface.co': true, 'trykelo.ai': true }],
  ])('remembered domains: %s', (_label, text, expected) => {
    expect(loadRememberedDomains(new MemoryStorage(text === null ? {} : { [CONSENT_KEY]: text }))).toEqual(expected)
  })

  it.each<[string, string | null, NetworkLogEntry[]]>([
    ['missing', null, []],
    ['not JSON', '[{', []],
    ['an object', '{"id":"1-0"}', []],
    ['a good list', JSON.stringify([good]), [good]],
    [
      'a running entry reads as failed and keeps no end time',
      JSON.stringify([{ ...good, outcome: 'running', endedAt: undefined }]),
      [{ id: '1-0', purpose: 'catalog', host: 'api.trykelo.ai', startedAt: 1, outcome: 'failed' }],
    ],
    [
      'damaged entries are left out',
      JSON.stringify([null, 3, 'x', { ...good, startedAt: 'soon' }, { ...good, outcome: 'maybe' }, { ...good, id: 7 }, good]),
      [good],
    ],
  ])('network log: %s', (_label, text, expected) => {
    expect(loadNetworkLog(new MemoryStorage(text === null ? {} : { [NETWORK_LOG_KEY]: text }))).toEqual(expected)
  })
})

describe('NetworkStore', () => {
  let storage: MemoryStorage
  let now: number
  const make = () => new NetworkStore(storage, () => now)

  beforeEach(() => {
    storage = new MemoryStorage()
    now = 1_700_000_000_000
  })

  it('two requests made in the same tick are both asked, one after the other', async () => {
    const store = make()
    const answers: boolean[] = []
    const first = store.request('catalog').then((a) => answers.push(a))
    const second = store.request('engine').then((a) => answers.push(a))
    expect(store.snapshot().pending?.purpose).toBe('catalog')
    store.resolvePending(true, true)
    // Queued before the answer, so still asked although its domain is now remembered.
    expect(store.snapshot().pending?.purpose).toBe('engine')
    store.resolvePending(false, false)
    await Promise.all([first, second])
    expect(answers).toEqual([true, false])
    expect(store.snapshot().pending).toBeNull()
  })

  it('each pending request is a new one to the dialog', () => {
    const store = make()
    void store.request('catalog')
    void store.request('catalog')
    const a = store.snapshot().pending!
    store.resolvePending(true, false)
    const b = store.snapshot().pending!
    expect(b.purpose).toBe('catalog')
    expect(b.seq).not.toBe(a.seq)
  })

  it('approve once: the next request of the same domain is asked again', async () => {
    const store = make()
    const first = store.request('catalog')
    store.resolvePending(true, false)
    await expect(first).resolves.toBe(true)
    void store.request('sign-in')
    expect(store.snapshot().pending?.purpose).toBe('sign-in')
    expect(storage.getItem(CONSENT_KEY)).toBeNull()
  })

  it('always allow on "catalog" remembers the product domain for every product purpose, not the hub', async () => {
    const store = make()
    const first = store.request('catalog')
    store.resolvePending(true, true)
    await expect(first).resolves.toBe(true)
    expect(JSON.parse(storage.getItem(CONSENT_KEY)!)).toEqual({ 'trykelo.ai': true })
    for (const purpose of ['engine', 'app-update', 'sign-in', 'sync'] as const) {
      await expect(store.request(purpose)).resolves.toBe(true)
      expect(store.snapshot().pending).toBeNull()
    }
    void store.request('model-download')
    expect(store.snapshot().pending?.purpose).toBe('model-download')
    // A new store (the next page load) still knows it.
    await expect(make().request('sync')).resolves.toBe(true)
  })

  it('"Don\'t allow" with the box ticked remembers nothing', async () => {
    const store = make()
    const answer = store.request('catalog')
    store.resolvePending(false, true)
    await expect(answer).resolves.toBe(false)
    expect(store.snapshot().remembered).toEqual({})
    expect(storage.getItem(CONSENT_KEY)).toBeNull()
  })

  it('refusal: the caller ends silently and nothing is logged', async () => {
    const store = make()
    let ran = false
    const operation = async () => {
      if (!(await store.request('catalog'))) return 'dropped'
      return store.track('catalog', async () => {
        ran = true
        return 'fetched'
      })
    }
    const result = operation()
    store.resolvePending(false, false)
    await expect(result).resolves.toBe('dropped')
    expect(ran).toBe(false)
    expect(store.snapshot().log).toEqual([])
    expect(storage.getItem(NETWORK_LOG_KEY)).toBeNull()
  })

  it('a remembered domain answers at once while another request waits in the dialog', async () => {
    storage.setItem(CONSENT_KEY, '{"huggingface.co":true}')
    const store = make()
    void store.request('catalog')
    void store.request('sign-in')
    await expect(store.request('model-download')).resolves.toBe(true)
    expect(store.snapshot().pending?.purpose).toBe('catalog')
    store.resolvePending(false, false)
    expect(store.snapshot().pending?.purpose).toBe('sign-in')
  })

  it('an unknown purpose is refused at once, logged nowhere, and does not stall the queue', async () => {
    const store = make()
    await expect(store.request('telemetry' as NetworkPurposeKey)).resolves.toBe(false)
    expect(store.snapshot().pending).toBeNull()
    const next = store.request('catalog')
    expect(store.snapshot().pending?.purpose).toBe('catalog')
    store.resolvePending(true, false)
    await expect(next).resolves.toBe(true)
    await expect(store.track('telemetry' as NetworkPurposeKey, async () => 1)).rejects.toThrow(
      'unknown network purpose: telemetry',
    )
    expect(store.snapshot().log).toEqual([])
    expect(store.snapshot().active).toEqual([])
  })

  it('resolvePending without a pending request does nothing', () => {
    const store = make()
    expect(() => store.resolvePending(true, true)).not.toThrow()
    expect(store.snapshot().remembered).toEqual({})
  })

  it('track logs running, then ok with its end time, and lists the purpose as active meanwhile', async () => {
    const store = make()
    let finish!: (value: string) => void
    const result = store.track('catalog', () => new Promise<string>((resolve) => (finish = resolve)))
    expect(store.snapshot().active).toEqual(['catalog'])
    expect(store.snapshot().log).toEqual([
      { id: '1700000000000-0', purpose: 'catalog', host: 'api.trykelo.ai', startedAt: now, outcome: 'running' },
    ])
    expect(JSON.parse(storage.getItem(NETWORK_LOG_KEY)!)[0].outcome).toBe('running')
    now += 250
    finish('the catalogue')
    await expect(result).resolves.toBe('the catalogue')
    expect(store.snapshot().active).toEqual([])
    expect(store.snapshot().log[0]).toMatchObject({ outcome: 'ok', endedAt: now, startedAt: now - 250 })
    expect(JSON.parse(storage.getItem(NETWORK_LOG_KEY)!)[0]).toMatchObject({ outcome: 'ok', endedAt: now })
  })

  it('track logs a failure and hands the same error on', async () => {
    const store = make()
    const error = new TypeError('Load failed')
    await expect(store.track('engine', () => Promise.reject(error))).rejects.toBe(error)
    expect(store.snapshot().log[0]).toMatchObject({ purpose: 'engine', outcome: 'failed', endedAt: now })
    // A work that throws before returning a promise fails the same way.
    await expect(
      store.track('engine', () => {
        throw new Error('bad url')
      }),
    ).rejects.toThrow('bad url')
    expect(store.snapshot().log.map((e) => e.outcome)).toEqual(['failed', 'failed'])
    expect(store.snapshot().active).toEqual([])
  })

  it('several works of one purpose each have their own entry and active slot', async () => {
    const store = make()
    const ends: (() => void)[] = []
    const works = [0, 1].map(() => store.track('model-download', () => new Promise<void>((r) => ends.push(r))))
    expect(store.snapshot().active).toEqual(['model-download', 'model-download'])
    ends[1]()
    await works[1]
    expect(store.snapshot().active).toEqual(['model-download'])
    expect(store.snapshot().log.map((e) => [e.id, e.outcome])).toEqual([
      ['1700000000000-1', 'ok'],
      ['1700000000000-0', 'running'],
    ])
    ends[0]()
    await works[0]
    expect(store.snapshot().active).toEqual([])
  })

  it('the log keeps the newest 50; an entry that dropped out is not brought back when it ends', async () => {
    const store = make()
    let finishOldest!: () => void
    const oldest = store.track('catalog', () => new Promise<void>((r) => (finishOldest = r)))
    for (let i = 0; i < NETWORK_LOG_LIMIT; i++) {
      now += 1
      await store.track('engine', async () => {})
    }
    const log = store.snapshot().log
    expect(log).toHaveLength(NETWORK_LOG_LIMIT)
    expect(log.every((e) => e.purpose === 'engine')).toBe(true)
    expect(log[0].startedAt).toBeGreaterThan(log[NETWORK_LOG_LIMIT - 1].startedAt)
    finishOldest()
    await oldest
    expect(store.snapshot().log).toHaveLength(NETWORK_LOG_LIMIT)
    expect(store.snapshot().log.some((e) => e.purpose === 'catalog')).toBe(false)
    expect(JSON.parse(storage.getItem(NETWORK_LOG_KEY)!)).toHaveLength(NETWORK_LOG_LIMIT)
  })

  it('a stored log longer than 50 is cut at the first store', async () => {
    const entries = Array.from({ length: 60 }, (_, i) => ({
      id: `1-${i}`,
      purpose: 'catalog',
      host: 'api.trykelo.ai',
      startedAt: 60 - i,
      outcome: 'ok',
      endedAt: 61 - i,
    }))
    storage.setItem(NETWORK_LOG_KEY, JSON.stringify(entries))
    const store = make()
    await store.track('sync', async () => {})
    const stored = JSON.parse(storage.getItem(NETWORK_LOG_KEY)!)
    expect(stored).toHaveLength(50)
    expect(stored[0].purpose).toBe('sync')
    expect(stored[49].id).toBe('1-48')
  })

  it('clearing the log while a request runs leaves it empty after the request ends', async () => {
    const store = make()
    let finish!: () => void
    const work = store.track('catalog', () => new Promise<void>((r) => (finish = r)))
    store.clearLog()
    expect(storage.getItem(NETWORK_LOG_KEY)).toBe('[]')
    finish()
    await work
    expect(store.snapshot().log).toEqual([])
    expect(storage.getItem(NETWORK_LOG_KEY)).toBe('[]')
  })

  it('forget while a request waits does not cancel it; it is still asked', async () => {
    storage.setItem(CONSENT_KEY, '{"huggingface.co":true}')
    const store = make()
    const waiting = store.request('catalog')
    store.forget()
    expect(storage.getItem(CONSENT_KEY)).toBeNull()
    expect(store.snapshot().remembered).toEqual({})
    expect(store.snapshot().pending?.purpose).toBe('catalog')
    store.resolvePending(true, false)
    await expect(waiting).resolves.toBe(true)
    void store.request('model-download')
    expect(store.snapshot().pending?.purpose).toBe('model-download')
  })

  it('setRemember adds and removes one domain and stores the object', () => {
    const store = make()
    store.setRemember('huggingface.co', true)
    store.setRemember('trykelo.ai', true)
    store.setRemember('huggingface.co', false)
    expect(store.snapshot().remembered).toEqual({ 'trykelo.ai': true })
    expect(JSON.parse(storage.getItem(CONSENT_KEY)!)).toEqual({ 'trykelo.ai': true })
  })

  it('full storage: consent and the log keep working in the page', async () => {
    storage.failWrites = true
    const store = make()
    const answer = store.request('catalog')
    store.resolvePending(true, true)
    await expect(answer).resolves.toBe(true)
    await expect(store.request('sign-in')).resolves.toBe(true)
    await store.track('catalog', async () => {})
    expect(store.snapshot().log).toHaveLength(1)
    store.forget()
    expect(store.snapshot().remembered).toEqual({})
  })

  it('subscribers hear every change and a new snapshot object each time', async () => {
    const store = make()
    let calls = 0
    const unsubscribe = store.subscribe(() => calls++)
    const before = store.snapshot()
    void store.request('catalog')
    expect(store.snapshot()).not.toBe(before)
    store.resolvePending(false, false)
    unsubscribe()
    void store.request('catalog')
    await settle()
    expect(calls).toBe(2)
  })
})
