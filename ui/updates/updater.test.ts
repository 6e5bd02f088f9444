import { describe, expect, it, vi } from 'vitest'
import type { UpdateProgress } from '../shell/bridge'
import { CONSENT_KEY, NetworkStore, purposeDomain } from '../shell/network'
import { MemoryStorage } from '../test/memoryStorage'
import { CHECK_FAILED_TEXT, INSTALL_FAILED_TEXT, UpdaterStore, type UpdateHandle, type UpdaterPlugin } from './updater'

function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

/** The native plug-ins, answered by the test one call at a time. */
class FakePlugin implements UpdaterPlugin {
  checks: ReturnType<typeof deferred<UpdateHandle | null>>[] = []
  installs: { handle: UpdateHandle; onEvent: (e: UpdateProgress) => void; done: ReturnType<typeof deferred<void>> }[] = []
  closed: number[] = []
  restarts = 0
  check = () => {
    const d = deferred<UpdateHandle | null>()
    this.checks.push(d)
    return d.promise
  }
  downloadAndInstall = (handle: UpdateHandle, onEvent: (e: UpdateProgress) => void) => {
    const done = deferred<void>()
    this.installs.push({ handle, onEvent, done })
    return done.promise
  }
  close = async (handle: UpdateHandle) => {
    this.closed.push(handle.rid)
  }
  restart = async () => {
    this.restarts++
  }
}

const RELEASE: UpdateHandle = { rid: 7, version: '0.1.3', body: '**Faster** replies' }

function setup({ allowed }: { allowed: boolean }) {
  const storage = new MemoryStorage()
  if (allowed) storage.setItem(CONSENT_KEY, JSON.stringify({ [purposeDomain('app-update')]: true }))
  const network = new NetworkStore(storage)
  const plugin = new FakePlugin()
  const log = { error: vi.fn() }
  const store = new UpdaterStore(
    { request: network.request, track: network.track, remembered: () => network.snapshot().remembered },
    plugin,
    log,
  )
  return { network, plugin, log, store }
}

describe('UpdaterStore checks', () => {
  it('makes no silent check and asks nothing while the domain is not always allowed', async () => {
    const { network, plugin, store } = setup({ allowed: false })
    store.checkAtStart()
    await flush()
    expect(network.snapshot().pending).toBeNull()
    expect(plugin.checks).toHaveLength(0)
    expect(network.snapshot().log).toEqual([])
  })

  it('checks silently once at start when allowed, logging the check and showing nothing unless a newer version is found', async () => {
    const { network, plugin, store } = setup({ allowed: true })
    store.checkAtStart()
    store.checkAtStart()
    await flush()
    expect(plugin.checks).toHaveLength(1)
    expect(store.snapshot()).toEqual({ kind: 'checking' })
    expect(network.snapshot().log.map((e) => [e.purpose, e.outcome])).toEqual([['app-update', 'running']])
    plugin.checks[0].resolve(null)
    await flush()
    expect(store.snapshot()).toEqual({ kind: 'idle' })
    expect(network.snapshot().log.map((e) => e.outcome)).toEqual(['ok'])
  })

  it.each([
    ['manual, no newer version', true, null, { kind: 'none' }],
    ['silent, no newer version', false, null, { kind: 'idle' }],
    ['manual, a release', true, RELEASE, { kind: 'available', version: '0.1.3', notes: '**Faster** replies' }],
    ['silent, a release without notes', false, { rid: 8, version: '0.2.0' }, { kind: 'available', version: '0.2.0', notes: '' }],
  ] as const)('%s', async (_name, manual, found, expected) => {
    const { plugin, store } = setup({ allowed: true })
    void store.checkNow(manual)
    await flush()
    plugin.checks[0].resolve(found)
    await flush()
    expect(store.snapshot()).toEqual(expected)
  })

  it.each([
    [true, { kind: 'error', message: CHECK_FAILED_TEXT }],
    [false, { kind: 'idle' }],
  ] as const)('a failed check (manual %s) logs the error and fails the log entry', async (manual, expected) => {
    const { network, plugin, log, store } = setup({ allowed: true })
    void store.checkNow(manual)
    await flush()
    plugin.checks[0].reject('request to x failed')
    await flush()
    expect(store.snapshot()).toEqual(expected)
    expect(log.error).toHaveBeenCalledWith('update check failed', 'request to x failed')
    expect(network.snapshot().log.map((e) => e.outcome)).toEqual(['failed'])
  })

  it('asks for consent first on a manual check; a refusal changes nothing and logs nothing', async () => {
    const { network, plugin, store } = setup({ allowed: false })
    void store.checkNow(true)
    await flush()
    expect(network.snapshot().pending?.purpose).toBe('app-update')
    expect(store.snapshot()).toEqual({ kind: 'idle' })
    network.resolvePending(false, false)
    await flush()
    expect(plugin.checks).toHaveLength(0)
    expect(store.snapshot()).toEqual({ kind: 'idle' })
    expect(network.snapshot().log).toEqual([])
  })

  it('lets the check that ends last set the state', async () => {
    const { plugin, store } = setup({ allowed: true })
    void store.checkNow(true)
    void store.checkNow(true)
    await flush()
    plugin.checks[1].resolve(RELEASE)
    await flush()
    plugin.checks[0].resolve(null)
    await flush()
    expect(store.snapshot()).toEqual({ kind: 'none' })
  })
})

describe('UpdaterStore installs', () => {
  async function available() {
    const s = setup({ allowed: true })
    void s.store.checkNow(true)
    await flush()
    s.plugin.checks[0].resolve(RELEASE)
    await flush()
    return s
  }

  it('adds the progress chunks up to the total and ends ready, logged under the check consent', async () => {
    const { network, plugin, store } = await available()
    void store.install()
    expect(store.snapshot()).toEqual({ kind: 'downloading', version: '0.1.3', received: 0, total: null })
    await flush()
    expect(network.snapshot().pending).toBeNull()
    const { onEvent, done, handle } = plugin.installs[0]
    expect(handle).toEqual(RELEASE)
    onEvent({ rid: 7, event: 'Started', contentLength: 1000 })
    for (const n of [300, 300, 400]) onEvent({ rid: 7, event: 'Progress', chunkLength: n })
    expect(store.snapshot()).toEqual({ kind: 'downloading', version: '0.1.3', received: 1000, total: 1000 })
    onEvent({ rid: 7, event: 'Finished' })
    done.resolve()
    await flush()
    expect(store.snapshot()).toEqual({ kind: 'ready', version: '0.1.3' })
    expect(network.snapshot().log.map((e) => [e.purpose, e.outcome])).toEqual([
      ['app-update', 'ok'],
      ['app-update', 'ok'],
    ])
  })

  it('keeps the size unknown when the download reports none', async () => {
    const { plugin, store } = await available()
    void store.install()
    await flush()
    plugin.installs[0].onEvent({ rid: 7, event: 'Started', contentLength: null })
    plugin.installs[0].onEvent({ rid: 7, event: 'Progress', chunkLength: 512 })
    expect(store.snapshot()).toEqual({ kind: 'downloading', version: '0.1.3', received: 512, total: null })
  })

  it('cannot start twice, and a check meanwhile neither runs nor hides the download', async () => {
    const { network, plugin, store } = await available()
    void store.install()
    void store.install()
    await flush()
    expect(plugin.installs).toHaveLength(1)
    void store.checkNow(true)
    await flush()
    expect(plugin.checks).toHaveLength(1)
    expect(store.snapshot().kind).toBe('downloading')
    store.dismiss()
    expect(store.snapshot().kind).toBe('downloading')
    expect(network.snapshot().log).toHaveLength(2)
  })

  it('a check that was already running when Install began leaves the download showing', async () => {
    const { plugin, store } = await available()
    void store.checkNow(true)
    await flush()
    void store.install()
    await flush()
    plugin.checks[1].resolve({ rid: 9, version: '0.1.4' })
    await flush()
    expect(store.snapshot().kind).toBe('downloading')
    expect(plugin.closed).toEqual([9])
    plugin.installs[0].done.resolve()
    await flush()
    expect(store.snapshot()).toEqual({ kind: 'ready', version: '0.1.3' })
  })

  it('a failed install shows its text, keeps the handle until the sheet closes, and logs the error', async () => {
    const { log, plugin, store } = await available()
    void store.install()
    await flush()
    plugin.installs[0].done.reject("the update's signature does not match its archive")
    await flush()
    expect(store.snapshot()).toEqual({ kind: 'error', message: INSTALL_FAILED_TEXT })
    expect(log.error).toHaveBeenCalledWith('update install failed', "the update's signature does not match its archive")
    expect(plugin.closed).toEqual([])
    store.dismiss()
    await flush()
    expect(plugin.closed).toEqual([7])
    expect(store.snapshot()).toEqual({ kind: 'idle' })
  })

  it('restarts through the process plug-in without changing the state', async () => {
    const { plugin, store } = await available()
    store.restart()
    await flush()
    expect(plugin.restarts).toBe(1)
    expect(store.snapshot().kind).toBe('available')
  })
})
