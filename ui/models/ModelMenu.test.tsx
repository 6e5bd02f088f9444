import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { ServerStatus } from '../shell/bridge'
import { NetworkProvider } from '../shell/NetworkProvider'
import { ModelMenu } from './ModelMenu'
import { APP_DATA, catalogueEntry, GIB, TestApp, type ViewOptions } from '../test/app'
import type { CatalogueEntry } from './types'
import { useModels } from './useModels'

const first = catalogueEntry('first.gguf', { name: 'First', publisher: 'qwen', params: '7B' })
const second = catalogueEntry('second.gguf', { name: 'Second', publisher: 'river-stone', params: '3B' })
const onDisk = { 'models/first.gguf': first.sizeBytes, 'models/second.gguf': second.sizeBytes }

async function showMenu(options: ViewOptions, generating = false) {
  const bench = TestApp.forViews(options)
  const calls = { use: [] as CatalogueEntry[], unload: 0, browse: 0 }
  function Menu({ generating }: { generating: boolean }) {
    const models = useModels(bench.storage, bench.store)
    return (
      <ModelMenu
        models={models}
        generating={generating}
        onUse={(entry) => {
          calls.use.push(entry)
          void models.use(entry)
        }}
        onUnload={() => calls.unload++}
        onBrowse={() => calls.browse++}
      />
    )
  }
  const view = render(
    <NetworkProvider store={bench.network}>
      <p>outside</p>
      <Menu generating={generating} />
    </NetworkProvider>,
  )
  await bench.settle()
  const rerender = async (g: boolean) => {
    view.rerender(
      <NetworkProvider store={bench.network}>
        <p>outside</p>
        <Menu generating={g} />
      </NetworkProvider>,
    )
    await bench.settle()
  }
  return { bench, calls, rerender }
}

const trigger = () => document.querySelector('.model-trigger') as HTMLButtonElement
const open = () => fireEvent.click(trigger())
const items = () => screen.getAllByRole('menuitem') as HTMLButtonElement[]
const item = (name: RegExp) => screen.getByRole('menuitem', { name }) as HTMLButtonElement

afterEach(() => vi.restoreAllMocks())

describe('ModelMenu', () => {
  it('with nothing downloaded: "Choose a model", the label, the empty line, the separator and Browse', async () => {
    const { calls } = await showMenu({ desktop: [first] })
    expect(trigger().textContent).toBe('Choose a model')
    expect(trigger().title).toBe('Inference runs on this machine')
    expect(trigger().getAttribute('aria-haspopup')).toBe('menu')
    expect(trigger().getAttribute('aria-expanded')).toBe('false')
    open()
    expect(trigger().getAttribute('aria-expanded')).toBe('true')
    const menu = screen.getByRole('menu')
    expect(menu.dataset.placement).toBe('up')
    expect([...menu.children].map((c) => c.className)).toEqual(['popover-label', 'popover-empty', 'popover-sep', 'popover-item'])
    expect(menu.textContent).toBe('Loaded from this machineNo models downloaded yet. Browse all models')
    fireEvent.click(item(/Browse all models/))
    expect(calls.browse).toBe(1)
    expect(screen.queryByRole('menu')).toBeNull()
  })

  it('lists the downloaded models with publisher and parameters; an outside press or Escape closes it', async () => {
    await showMenu({ desktop: [first, second], files: onDisk })
    open()
    expect(items().map((i) => [i.querySelector('.popover-item-name')?.textContent, i.querySelector('.popover-item-meta')?.textContent])).toEqual([
      ['First', 'Qwen · 7B'],
      ['Second', 'River-stone · 3B'],
      [' Browse all models', undefined],
    ])
    expect(items()[0].querySelector('img.publisher-mark')?.getAttribute('title')).toBe('Qwen')
    expect(items()[1].querySelector('.publisher-mark-fallback')?.textContent).toBe('RS')
    fireEvent.mouseDown(items()[0])
    expect(screen.getByRole('menu')).toBeTruthy()
    fireEvent.mouseDown(screen.getByText('outside'))
    expect(screen.queryByRole('menu')).toBeNull()
    open()
    fireEvent.keyDown(document.body, { key: 'Escape' })
    expect(screen.queryByRole('menu')).toBeNull()
  })

  it('while a load runs: the stage on the trigger, a busy icon, and no model can be picked', async () => {
    const { bench, calls } = await showMenu({ desktop: [first, second], files: onDisk })
    let started!: (status: ServerStatus) => void
    bench.bridge.on('start_server', () => new Promise((resolve) => (started = resolve)))
    const health = vi.spyOn(globalThis, 'fetch').mockResolvedValue(new Response('{}', { status: 200 }))
    open()
    fireEvent.click(item(/First/))
    await bench.settle()
    expect(calls.use.map((e) => e.id)).toEqual([first.id])
    expect(trigger().textContent).toBe('Starting engine…')
    expect((document.querySelector('.model-trigger-icon') as HTMLElement).dataset.busy).toBe('true')
    open()
    expect(items().slice(0, 2).map((i) => i.disabled)).toEqual([true, true])
    expect(item(/Browse all models/).disabled).toBe(false)
    fireEvent.click(item(/Second/))
    expect(calls.use).toHaveLength(1)

    bench.runEngine({ port: 8123, model: `${APP_DATA}/models/first.gguf`, context: 8192 })
    await act(async () => started(bench.status()))
    await bench.settle()
    expect(health).toHaveBeenCalledWith('http://127.0.0.1:8123/health', expect.anything())
    expect(trigger().textContent).toBe('First')
    expect((document.querySelector('.model-trigger-icon') as HTMLElement).dataset.busy).toBeUndefined()
    expect(bench.bridge.callsOf('start_server')).toHaveLength(1)
  })

  it('picking the active model only closes the menu; Unload says what it frees', async () => {
    const { bench, calls } = await showMenu({
      desktop: [first, second],
      files: onDisk,
      running: { port: 8123, model: `${APP_DATA}/models/first.gguf`, context: 8192 },
      engineBytes: 2 * GIB,
    })
    open()
    expect(items()[0].querySelector('.popover-tick')?.textContent).toBe('✓')
    expect(items()[1].querySelector('.popover-tick')).toBeNull()
    expect(item(/Unload model/).textContent).toBe('Unload modelFrees 2.0 GB of memory · stays on disk')
    fireEvent.click(item(/First/))
    expect(screen.queryByRole('menu')).toBeNull()
    expect(calls.use).toEqual([])
    expect(bench.bridge.callsOf('start_server')).toEqual([])
    open()
    fireEvent.click(item(/Unload model/))
    expect(calls.unload).toBe(1)
    expect(screen.queryByRole('menu')).toBeNull()
  })

  it('while a reply is generated, Unload is disabled and says "Stop the reply first"', async () => {
    const { calls, rerender } = await showMenu({
      desktop: [first],
      files: onDisk,
      running: { port: 8123, model: `${APP_DATA}/models/first.gguf`, context: 8192 },
    })
    open()
    expect(item(/Unload model/).textContent).toBe('Unload modelFrees its memory · stays on disk')
    expect(item(/Unload model/).disabled).toBe(false)
    await rerender(true)
    expect(item(/Unload model/).disabled).toBe(true)
    expect(item(/Unload model/).title).toBe('Stop the reply first')
    fireEvent.click(item(/Unload model/))
    expect(calls.unload).toBe(0)
  })

  it('the chevron is marked open while the menu is', async () => {
    await showMenu({ desktop: [] })
    const chevron = () => (document.querySelector('.model-trigger-chevron') as HTMLElement).dataset.open
    expect(chevron()).toBeUndefined()
    open()
    expect(chevron()).toBe('true')
    open()
    expect(chevron()).toBeUndefined()
    expect(screen.queryByRole('menu')).toBeNull()
  })
})
