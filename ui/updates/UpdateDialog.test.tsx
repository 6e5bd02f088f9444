import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { AppShell } from '../shell/AppShell'
import { setBridge } from '../shell/bridge'
import { CONSENT_KEY, NetworkStore, purposeDomain } from '../shell/network'
import { NetworkProvider } from '../shell/NetworkProvider'
import { markOnboarded } from '../shell/onboarding'
import { FakeBridge } from '../test/fakeBridge'
import { MemoryStorage } from '../test/memoryStorage'
import { UpdateDialog } from './UpdateDialog'
import { INSTALL_FAILED_TEXT, type UpdateState } from './updater'

function draw(state: UpdateState) {
  const handlers = { onInstall: vi.fn(), onRestart: vi.fn(), onClose: vi.fn() }
  const view = render(
    <NetworkProvider store={new NetworkStore(new MemoryStorage())}>
      <UpdateDialog state={state} {...handlers} />
    </NetworkProvider>,
  )
  return { ...handlers, view }
}

const sub = () => document.querySelector('.sheet-sub')?.textContent
const buttons = () => [...document.querySelectorAll('.sheet-actions button')].map((b) => [b.textContent, b.className])
const escape = () => act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })))
const backdrop = () => fireEvent.mouseDown(document.querySelector('.sheet-backdrop')!)

describe('UpdateDialog', () => {
  it.each([
    ['idle', { kind: 'idle' }],
    ['checking', { kind: 'checking' }],
  ] as const)('draws nothing while %s', (_name, state) => {
    draw(state)
    expect(document.querySelector('.sheet-backdrop')).toBeNull()
  })

  it.each([
    [{ kind: 'none' }, 'You are up to date', 'This is the newest version of Kelo.', [['Done', 'primary centered']]],
    [{ kind: 'error', message: INSTALL_FAILED_TEXT }, 'Update failed', INSTALL_FAILED_TEXT, [['Close', 'primary centered']]],
    [
      { kind: 'ready', version: '0.1.3' },
      'Kelo 0.1.3 is installed',
      'Restart to finish. Your conversations and downloaded models are untouched.',
      [['Later', 'ghost centered'], ['Restart now', 'primary']],
    ],
    [
      { kind: 'available', version: '0.1.3', notes: '' },
      'Kelo 0.1.3 is available',
      'A new version of Kelo is ready to install.',
      [['Not now', 'ghost centered'], ['Install', 'primary']],
    ],
    [{ kind: 'downloading', version: '0.1.3', received: 5 * 1048576, total: null }, 'Downloading 0.1.3', '5 MB', []],
    [{ kind: 'downloading', version: '0.1.3', received: 5 * 1048576, total: 20 * 1048576 }, 'Downloading 0.1.3', '5 MB of 20 MB', []],
  ] as [UpdateState, string, string, string[][]][])('%o', (state, heading, line, actions) => {
    draw(state)
    expect(screen.getByRole('heading').textContent).toBe(heading)
    expect(sub()).toBe(line)
    expect(buttons()).toEqual(actions)
  })

  it('draws release notes with their bold text', () => {
    draw({ kind: 'available', version: '0.1.3', notes: 'Replies are **twice** as fast' })
    expect(document.querySelector('.sheet-sub strong')?.textContent).toBe('twice')
  })

  it('wires the buttons, Escape and the backdrop to their handlers', () => {
    const available = draw({ kind: 'available', version: '0.1.3', notes: '' })
    fireEvent.click(screen.getByRole('button', { name: 'Install' }))
    expect(available.onInstall).toHaveBeenCalledTimes(1)
    escape()
    backdrop()
    expect(available.onClose).toHaveBeenCalledTimes(2)
    available.view.unmount()
    const ready = draw({ kind: 'ready', version: '0.1.3' })
    fireEvent.click(screen.getByRole('button', { name: 'Restart now' }))
    fireEvent.click(screen.getByRole('button', { name: 'Later' }))
    expect(ready.onRestart).toHaveBeenCalledTimes(1)
    expect(ready.onClose).toHaveBeenCalledTimes(1)
  })

  it('cannot be dismissed while downloading', () => {
    const { onClose } = draw({ kind: 'downloading', version: '0.1.3', received: 0, total: null })
    escape()
    backdrop()
    expect(onClose).not.toHaveBeenCalled()
    expect(screen.getByRole('heading').textContent).toBe('Downloading 0.1.3')
  })
})

// The frame's side: the menu item and the silent check at start, through
// the bridge as the native plug-in answers them.
describe('updates in the application frame', () => {
  let bridge: FakeBridge
  beforeEach(() => {
    bridge = new FakeBridge()
    setBridge(bridge)
  })
  afterEach(() => setBridge(null))

  function start({ allowed }: { allowed: boolean }) {
    const storage = new MemoryStorage()
    if (allowed) storage.setItem(CONSENT_KEY, JSON.stringify({ [purposeDomain('app-update')]: true }))
    markOnboarded(storage)
    const network = new NetworkStore(storage)
    render(
      <NetworkProvider store={network}>
        <AppShell storage={storage} />
      </NetworkProvider>,
    )
    return network
  }
  const checks = () => bridge.calls.filter((c) => c.name === 'plugin:updater|check').length

  it('at start with the domain allowed, a silent check that finds a release brings up its sheet', async () => {
    bridge.on('plugin:updater|check', () => ({ rid: 1, version: '0.1.3', currentVersion: '0.1.2', body: null }))
    const network = start({ allowed: true })
    expect(await screen.findByRole('heading', { name: 'Kelo 0.1.3 is available' })).toBeTruthy()
    expect(checks()).toBe(1)
    expect(network.snapshot().log.map((e) => [e.purpose, e.outcome])).toEqual([['app-update', 'ok']])
  })

  it('at start without the domain allowed, no check is made; the menu item asks first, and then checks', async () => {
    bridge.on('plugin:updater|check', () => null)
    const network = start({ allowed: false })
    await act(async () => {})
    expect(checks()).toBe(0)
    expect(network.snapshot().pending).toBeNull()
    act(() => void bridge.emit('menu:check-updates', null))
    await act(async () => {})
    expect(network.snapshot().pending?.purpose).toBe('app-update')
    act(() => network.resolvePending(true, false))
    expect(await screen.findByRole('heading', { name: 'You are up to date' })).toBeTruthy()
    expect(checks()).toBe(1)
  })
})
