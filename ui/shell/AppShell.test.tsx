import { act, fireEvent, render, screen, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { APP_DATA, catalogueEntry, TestApp, type ViewOptions } from '../test/app'
import { AppShell } from './AppShell'
import { NetworkProvider } from './NetworkProvider'
import { markOnboarded } from './onboarding'

const first = catalogueEntry('first.gguf', { name: 'First' })
const second = catalogueEntry('second.gguf', { name: 'Second' })

async function showShell(
  options: ViewOptions = { desktop: [first, second] },
  { onboarded = true, stored = {} as Record<string, string> } = {},
) {
  const bench = TestApp.forViews(options)
  if (onboarded) markOnboarded(bench.storage)
  for (const [key, value] of Object.entries(stored)) bench.storage.setItem(key, value)
  const view = render(
    <NetworkProvider store={bench.network}>
      <AppShell storage={bench.storage} modelsStore={bench.store} />
    </NetworkProvider>,
  )
  await bench.settle()
  return { bench, view }
}

const stage = () => document.querySelector('.app .main > .stage') as HTMLElement
const shown = () => {
  const screenEl = stage().firstElementChild as HTMLElement
  return screenEl.className
}
const nav = (name: string) => within(document.querySelector('.nav') as HTMLElement).getByRole('button', { name: new RegExp(name) })
const press = (key: string, mods: KeyboardEventInit = { ctrlKey: true }) => {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods })
  act(() => void window.dispatchEvent(event))
  return event
}

describe('AppShell: switching screens', () => {
  it('starts on Home; the navigation opens Models and Home and marks the one shown', async () => {
    await showShell()
    expect(shown()).toBe('home')
    expect(nav('Home').dataset.active).toBe('true')
    expect(nav('Models').querySelector('.kbd')?.textContent).toBe('Ctrl K')
    fireEvent.click(nav('Models'))
    expect(shown()).toBe('models')
    expect(nav('Models').dataset.active).toBe('true')
    expect(nav('Home').dataset.active).toBe('false')
    fireEvent.click(nav('Home'))
    expect(shown()).toBe('home')
  })

  it.each([
    ['Ctrl', { ctrlKey: true }],
    ['Meta', { metaKey: true }],
  ])('%s-K toggles Models and Home, from Settings it opens Models; Ctrl-comma opens Settings', async (_name, mods) => {
    await showShell()
    expect(press('k', mods).defaultPrevented).toBe(true)
    expect(shown()).toBe('models')
    press('K', mods)
    expect(shown()).toBe('home')
    expect(press(',', mods).defaultPrevented).toBe(true)
    expect(shown()).toBe('settings')
    press('k', mods)
    expect(shown()).toBe('models')
  })

  it('a plain K or comma does nothing', async () => {
    await showShell()
    expect(press('k', {}).defaultPrevented).toBe(false)
    press(',', {})
    expect(shown()).toBe('home')
  })

  it('"menu:toggle-models" toggles; its listener goes with the frame', async () => {
    const { bench, view } = await showShell()
    act(() => void bench.bridge.emit('menu:toggle-models', null))
    expect(shown()).toBe('models')
    act(() => void bench.bridge.emit('menu:toggle-models', null))
    expect(shown()).toBe('home')
    expect(bench.bridge.listenerCount('menu:toggle-models')).toBe(1)
    view.unmount()
    expect(bench.bridge.listenerCount('menu:toggle-models')).toBe(0)
  })

  it('the screen is drawn anew on every visit: a selection on Models does not survive leaving it', async () => {
    await showShell()
    fireEvent.click(nav('Models'))
    const list = () => screen.getByRole('tablist', { name: 'Models' })
    fireEvent.click(within(list()).getByRole('tab', { name: /Second/ }))
    expect(document.querySelector('.detail h2')?.textContent).toBe('Second')
    fireEvent.click(nav('Home'))
    fireEvent.click(nav('Models'))
    expect(document.querySelector('.detail h2')?.textContent).toBe('First')
  })

  it("the model menu on Home browses to Models", async () => {
    await showShell()
    fireEvent.click(document.querySelector('.home .model-trigger') as HTMLElement)
    fireEvent.click(screen.getByRole('menuitem', { name: /Browse all models/ }))
    expect(shown()).toBe('models')
  })
})

describe('AppShell: unloading', () => {
  const loaded: ViewOptions = {
    desktop: [first],
    files: { 'models/first.gguf': first.sizeBytes },
    running: { port: 8123, model: `${APP_DATA}/models/first.gguf`, context: 8192 },
  }

  it('from Models stays on Models, with the model gone', async () => {
    const { bench } = await showShell(loaded)
    fireEvent.click(nav('Models'))
    expect(document.querySelector('.model-tab-sub')?.textContent).toBe('First · in memory')
    fireEvent.click(screen.getByRole('button', { name: 'Unload' }))
    await bench.settle()
    expect(bench.bridge.callsOf('stop_server')).toHaveLength(1)
    expect(shown()).toBe('models')
    expect(document.querySelector('.model-tab-sub')?.textContent).toBe('None loaded')
  })

  it('from the model menu on Home stays Home', async () => {
    const { bench } = await showShell(loaded)
    fireEvent.click(document.querySelector('.model-trigger') as HTMLElement)
    fireEvent.click(screen.getByRole('menuitem', { name: /Unload model/ }))
    await bench.settle()
    expect(bench.bridge.callsOf('stop_server')).toHaveLength(1)
    expect(shown()).toBe('home')
    expect(document.querySelector('.model-trigger')?.textContent).toBe('Choose a model')
  })
})

describe('AppShell: the thinking probe', () => {
  const running = (port: number) =>
    ({ port, model: `${APP_DATA}/models/first.gguf`, context: 8192 }) as const

  it("offers the think setting when the engine's template can think, asking with its key; an unload takes it away", async () => {
    const asked: [string, string | null][] = []
    const fetch = vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
      asked.push([String(input), new Headers(init?.headers).get('authorization')])
      return new Response(JSON.stringify({ chat_template: '{% if enable_thinking %}…{% endif %}' }), { status: 200 })
    })
    const bench = TestApp.forViews({ desktop: [first], files: { 'models/first.gguf': first.sizeBytes }, running: { ...running(8123), key: 1 } })
    render(
      <NetworkProvider store={bench.network}>
        <AppShell storage={bench.storage} modelsStore={bench.store} />
      </NetworkProvider>,
    )
    await bench.settle()
    fireEvent.click(nav('Models'))
    await bench.settle()
    // Once by the model library for the engine's context, once by the probe.
    expect(asked).toEqual([
      ['http://127.0.0.1:8123/props', 'Bearer key-1'],
      ['http://127.0.0.1:8123/props', 'Bearer key-1'],
    ])
    expect(screen.getByRole('checkbox', { name: /Think before answering/ })).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Unload' }))
    await bench.settle()
    expect(document.querySelector('.think-setting')).toBeNull()
    expect(asked).toHaveLength(2)
    fetch.mockRestore()
  })

  it('a template without thinking, or an engine that does not answer, offers none', async () => {
    for (const answer of [() => new Response('{"chat_template":"plain"}'), () => Promise.reject(new TypeError('Load failed'))]) {
      const fetch = vi.spyOn(globalThis, 'fetch').mockImplementation(async () => answer())
      const { view, bench } = await showShell({ desktop: [first], files: { 'models/first.gguf': first.sizeBytes }, running: running(8123) })
      fireEvent.click(nav('Models'))
      await bench.settle()
      expect(fetch).toHaveBeenCalled()
      expect(screen.getByRole('button', { name: 'Unload' })).toBeTruthy()
      expect(document.querySelector('.think-setting')).toBeNull()
      view.unmount()
      fetch.mockRestore()
    }
  })
})

describe('AppShell: the frame around the screens', () => {
  const app = () => document.querySelector('.app') as HTMLElement

  it('Ctrl-B hides and shows the sidebar, stored as "1" and "0"; the buttons do the same', async () => {
    const { bench } = await showShell()
    expect(bench.storage.getItem('kelo:sidebar-collapsed:v1')).toBe('0')
    expect(app().dataset.collapsed).toBe('false')
    expect(press('b').defaultPrevented).toBe(true)
    expect(app().dataset.collapsed).toBe('true')
    expect(bench.storage.getItem('kelo:sidebar-collapsed:v1')).toBe('1')
    expect(document.querySelector('.sidebar')?.getAttribute('aria-hidden')).toBe('true')
    fireEvent.click(screen.getByRole('button', { name: 'Show sidebar' }))
    expect(app().dataset.collapsed).toBe('false')
    fireEvent.click(screen.getByRole('button', { name: 'Hide sidebar' }))
    expect(app().dataset.collapsed).toBe('true')
    press('B')
    expect(bench.storage.getItem('kelo:sidebar-collapsed:v1')).toBe('0')
  })

  it.each([
    ['1', 'true'],
    ['true', 'false'],
  ])('a stored flag of %j starts with collapsed=%s', async (stored, collapsed) => {
    await showShell({ desktop: [first] }, { stored: { 'kelo:sidebar-collapsed:v1': stored } })
    expect(app().dataset.collapsed).toBe(collapsed)
  })

  it('the top bar opens Settings on Account, the network widget on Privacy; Ctrl-comma keeps the tab', async () => {
    await showShell()
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }))
    expect(shown()).toBe('settings')
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe('Account')
    fireEvent.click(screen.getByRole('button', { name: 'No network activity' }))
    fireEvent.click(screen.getByRole('button', { name: 'Full log and permissions' }))
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe('Privacy & network')
    press('k')
    press(',')
    expect(shown()).toBe('settings')
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe('Privacy & network')
  })

  it('Ctrl-F is held back for the chat search', async () => {
    await showShell()
    expect(press('f').defaultPrevented).toBe(true)
    expect(shown()).toBe('home')
  })

  it('a first start shows the onboarding: no shortcut works, a menu event still does; done is stored and focuses the composer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout'] })
    const { bench } = await showShell({ desktop: [first], files: { 'models/first.gguf': first.sizeBytes } }, { onboarded: false })
    expect(document.querySelector('.sheet-backdrop.onboarding')).not.toBeNull()
    press('k')
    press('b')
    expect(shown()).toBe('home')
    expect(app().dataset.collapsed).toBe('false')
    act(() => void bench.bridge.emit('menu:toggle-models', null))
    expect(shown()).toBe('models')
    act(() => void bench.bridge.emit('menu:toggle-models', null))
    fireEvent.click(screen.getByRole('button', { name: 'Skip' }))
    expect(document.querySelector('.sheet-backdrop')).toBeNull()
    expect(bench.storage.getItem('kelo:onboarded:v1')).toBe('1')
    act(() => void vi.advanceTimersByTime(60))
    expect(document.activeElement).toBe(screen.getByRole('textbox', { name: 'Message' }))
    vi.useRealTimers()
    press('k')
    expect(shown()).toBe('models')
  })

  it('a pressed drag region asks the window plug-in; a double press maximises; a button in it does not', async () => {
    const { bench } = await showShell()
    bench.bridge.on('plugin:window|start-dragging', () => null).on('plugin:window|toggle-maximize', () => null)
    const bar = document.querySelector('.topbar') as HTMLElement
    fireEvent.mouseDown(bar, { button: 0, detail: 1 })
    fireEvent.mouseDown(bar, { button: 0, detail: 2 })
    fireEvent.mouseDown(bar, { button: 2, detail: 1 })
    fireEvent.mouseDown(screen.getByRole('button', { name: 'Settings' }), { button: 0, detail: 1 })
    expect(bench.bridge.calls.map((c) => c.name).filter((n) => n.startsWith('plugin:window'))).toEqual([
      'plugin:window|start-dragging',
      'plugin:window|toggle-maximize',
    ])
  })
})
