import { describe, expect, it, vi } from 'vitest'
import { FakeBridge } from '../test/fakeBridge'
import { errorText, invokeCommand, invokePlugin, listenEvent, NO_BRIDGE_TEXT, setBridge, type KeloBridge } from './bridge'

describe('invokeCommand', () => {
  it('passes the name and the camelCase argument object through and resolves with the reply', async () => {
    const bridge = new FakeBridge().on('download_start', () => null).on('system_memory', () => 17179869184)
    setBridge(bridge)
    await expect(
      invokeCommand('download_start', { id: 'a', url: 'https://x/y', filename: 'y.gguf', expectedSize: 10, dir: null }),
    ).resolves.toBeNull()
    await expect(invokeCommand('system_memory', {})).resolves.toBe(17179869184)
    expect(bridge.calls).toEqual([
      { name: 'download_start', args: { id: 'a', url: 'https://x/y', filename: 'y.gguf', expectedSize: 10, dir: null } },
      { name: 'system_memory', args: {} },
    ])
  })

  it('hands raw-bytes replies over as the same ArrayBuffer', async () => {
    const bytes = new Uint8Array([0, 255, 10, 13]).buffer
    setBridge({ invoke: () => Promise.resolve(bytes), listen: () => Promise.resolve(() => {}) })
    const reply = await invokeCommand('read_dropped_file', { path: '/tmp/a.txt', maxBytes: 4 })
    expect(reply).toBe(bytes)
    expect([...new Uint8Array(reply)]).toEqual([0, 255, 10, 13])
  })

  it('rejects with the error text itself, a string', async () => {
    setBridge(new FakeBridge().on('download_start', () => Promise.reject('Already downloading')))
    const failure = await invokeCommand('download_start', { id: 'a', url: 'u', filename: 'f', expectedSize: 1 }).catch((e) => e)
    expect(failure).toBe('Already downloading')
  })

  it('turns a bridge that throws into a rejection with its text', async () => {
    setBridge({
      invoke: () => {
        throw new Error('bridge broken')
      },
      listen: () => Promise.resolve(() => {}),
    })
    await expect(invokeCommand('licenses', {})).rejects.toBe('bridge broken')
  })

  it('rejects with a clear text when the page has no native side', async () => {
    expect(window.__KELO__).toBeUndefined()
    await expect(invokeCommand('licenses', {})).rejects.toBe(NO_BRIDGE_TEXT)
    await expect(invokePlugin('fs', 'stat', { path: 'models/a' })).rejects.toBe(NO_BRIDGE_TEXT)
  })

  it('uses the injected window.__KELO__ when no bridge is put in its place', async () => {
    const injected: KeloBridge = Object.freeze({
      invoke: vi.fn(() => Promise.resolve('notices')),
      listen: vi.fn(() => Promise.resolve(() => {})),
    })
    window.__KELO__ = injected
    try {
      await expect(invokeCommand('licenses', {})).resolves.toBe('notices')
      expect(injected.invoke).toHaveBeenCalledWith('licenses', {})
    } finally {
      delete window.__KELO__
    }
  })

  it('calls shell plug-ins by "plugin:<plugin>|<command>"', async () => {
    const bridge = new FakeBridge().on('plugin:fs|stat', () => ({ size: 3 }))
    setBridge(bridge)
    await expect(invokePlugin('fs', 'stat', { path: 'models/a.gguf' })).resolves.toEqual({ size: 3 })
    expect(bridge.calls).toEqual([{ name: 'plugin:fs|stat', args: { path: 'models/a.gguf' } }])
  })
})

describe('listenEvent', () => {
  it('delivers each event once with its payload until removed', async () => {
    const bridge = new FakeBridge()
    setBridge(bridge)
    const seen: unknown[] = []
    const remove = await listenEvent('download://progress', (e) => seen.push(e.payload))
    bridge.emit('download://progress', { id: 'a', received: 50, total: 100, bytesPerSec: 10 })
    bridge.emit('download://progress', { id: 'a', received: 100, total: 100, bytesPerSec: 12 })
    remove()
    expect(bridge.emit('download://progress', { id: 'a', received: 100, total: 100, bytesPerSec: 0 })).toBe(0)
    expect(seen).toEqual([
      { id: 'a', received: 50, total: 100, bytesPerSec: 10 },
      { id: 'a', received: 100, total: 100, bytesPerSec: 12 },
    ])
  })

  it('keeps several listeners apart: removing one leaves the others', async () => {
    const bridge = new FakeBridge()
    setBridge(bridge)
    const a: unknown[] = []
    const b: unknown[] = []
    const removes = await Promise.all([
      listenEvent('voice://full', (e) => a.push(e.payload)),
      listenEvent('voice://full', (e) => b.push(e.payload)),
    ])
    removes[0]()
    bridge.emit('voice://full', null)
    expect(a).toEqual([])
    expect(b).toEqual([null])
    removes[1]()
    expect(bridge.listenerCount('voice://full')).toBe(0)
  })

  it('without a native side resolves to a remover that does nothing', async () => {
    const remove = await listenEvent('menu:new-chat', () => {})
    expect(() => remove()).not.toThrow()
  })
})

describe('errorText', () => {
  it.each([
    ['a bridge rejection text', 'Download cancelled', 'Download cancelled'],
    ['an Error', new Error('could not read keychain: locked'), 'could not read keychain: locked'],
    ['a DOMException', new DOMException('Load failed', 'NetworkError'), 'Load failed'],
    ['an object with a message', { message: 'boom' }, 'boom'],
    ['a number', 42, '42'],
    ['null', null, 'null'],
  ])('%s', (_label, value, text) => {
    expect(errorText(value)).toBe(text)
  })
})
