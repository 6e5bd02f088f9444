import { act, fireEvent, render, screen, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { NetworkProvider } from '../shell/NetworkProvider'
import { DOWNLOAD_SPEED_KEY, THINK_MODES_KEY } from './settings'
import { APP_DATA, catalogueEntry, GIB, memoryReport, TestApp, type ViewOptions } from '../test/app'
import { ModelsView, type ModelsViewProps } from './ModelsView'
import type { CatalogueEntry } from './types'
import { useModels } from './useModels'

type ScreenProps = Partial<Omit<ModelsViewProps, 'models'>>

async function show(options: ViewOptions, props: ScreenProps = {}) {
  const bench = TestApp.forViews(options)
  const onUse = vi.fn<(entry: CatalogueEntry, context?: number) => void>()
  const onUnload = vi.fn()
  function Screen(extra: ScreenProps) {
    const models = useModels(bench.storage, bench.store)
    return (
      <ModelsView
        models={models}
        generating={false}
        canThink={false}
        tab="text"
        onTab={() => {}}
        onUse={onUse}
        onUnload={onUnload}
        {...props}
        {...extra}
      />
    )
  }
  const view = render(
    <NetworkProvider store={bench.network}>
      <Screen />
    </NetworkProvider>,
  )
  await bench.settle()
  const rerender = async (extra: ScreenProps) => {
    view.rerender(
      <NetworkProvider store={bench.network}>
        <Screen {...extra} />
      </NetworkProvider>,
    )
    await bench.settle()
  }
  return { bench, onUse, onUnload, view, rerender }
}

const text = (selector: string) => document.querySelector(selector)?.textContent ?? null
const detail = () => document.querySelector('.detail') as HTMLElement
const fitLine = () => detail().querySelector(':scope > .warn, :scope > .fits')?.textContent ?? null
const list = () => screen.getByRole('tablist', { name: 'Models' })
const row = (name: RegExp) => within(list()).getByRole('tab', { name })
const tabNames = () => within(list()).getAllByRole('tab').map((t) => t.querySelector('.catalog-row-title')?.textContent)

const eight = catalogueEntry('eight.gguf')
const small = catalogueEntry('small.gguf', { name: 'Small', sizeBytes: 1_000_000_000, maxContextTokens: 40960, cache: { globalLayers: 28, numKvHeads: 8, headDim: 128 } })
const vision = catalogueEntry('vision.gguf', {
  name: 'Vision',
  sizeBytes: Math.round(4.9 * GIB),
  projectorFile: 'mmproj-vision.gguf',
  projectorBytes: Math.round(0.9 * GIB),
  publisher: 'moonshot-labs',
})

describe('ModelsView: the catalogue check and an empty list', () => {
  it('without a catalogue: never checked, "No model list yet." and a link that checks', async () => {
    const { bench } = await show({ noCatalogue: true })
    expect(text('.catalog-when')).toBe('Model list has never been checked')
    expect(text('.catalog-empty p')).toBe('No model list yet.')
    let answer!: (r: Response) => void
    const fetch = vi.spyOn(globalThis, 'fetch').mockImplementation(() => new Promise((resolve) => (answer = resolve)))
    await act(async () => fireEvent.click(within(document.querySelector('.catalog-empty') as HTMLElement).getByRole('button')))
    await bench.settle()
    expect(fetch).toHaveBeenCalledTimes(1)
    expect(text('.catalog-when')).toBe('Checking…')
    expect(text('.catalog-empty p')).toBe('Fetching the model list…')
    expect(document.querySelector('.catalog-empty button')).toBeNull()
    expect((screen.getByRole('button', { name: 'Check for updates' }) as HTMLButtonElement).disabled).toBe(true)
    await act(async () => answer(new Response('oops', { status: 500 })))
    await bench.settle()
    expect(text('.models > .error')).toBe('The model list could not be fetched (500). Your models are unaffected; try again later.')
    fetch.mockRestore()
  })

  it('a stored list says when it was checked and, on hover, when it was assembled', async () => {
    await show({ desktop: [eight], generatedAt: new Date(Date.now() - 2 * 86_400_000).toISOString() })
    const when = document.querySelector('.catalog-when') as HTMLElement
    expect(when.textContent).toBe('Model list checked 3 hours ago')
    expect(when.title).toBe('Assembled from huggingface.co 2 days ago')
  })
})

describe('ModelsView: groups and the shown entry', () => {
  it('nothing on disk: one group "Available"; the first entry is shown', async () => {
    await show({ desktop: [eight, small] })
    const groups = [...document.querySelectorAll('.catalog-section')]
    expect(groups.map((g) => [(g as HTMLElement).dataset.kind, g.querySelector('.catalog-group-label')?.textContent, g.querySelector('.catalog-group-count')?.textContent])).toEqual([
      ['rest', 'Available', '2'],
    ])
    expect(screen.getByRole('tablist', { name: 'Models' })).toBeTruthy()
    expect(text('.detail h2')).toBe('eight')
    expect(screen.getAllByRole('tab', { selected: true })).toHaveLength(2) // the Text tab and the shown row
  })

  it('with one entry partial, "On this machine" comes first and holds it; a press selects a row', async () => {
    await show({ desktop: [eight, small, vision], files: { 'models/small.gguf.part': 300_000_000 } })
    const labels = [...document.querySelectorAll('.catalog-group-label')].map((l) => l.textContent)
    expect(labels).toEqual(['On this machine', 'Available to download'])
    expect(tabNames()).toEqual(['Small', 'eight', 'Vision'])
    expect(text('.catalog-section[data-kind="here"] .catalog-row-state')).toBe('Paused')
    // None ready, none recommended: the first entry of the list, not of the groups.
    expect(text('.detail h2')).toBe('eight')
    fireEvent.click(row(/Vision/))
    expect(text('.detail h2')).toBe('Vision')
    expect(row(/Vision/).getAttribute('aria-selected')).toBe('true')
  })

  it('a ready entry is shown before a recommended one', async () => {
    const recommended = { ...small, recommended: true }
    await show({ desktop: [eight, recommended, vision], files: { 'models/vision.gguf': vision.sizeBytes, 'models/vision.mmproj.gguf': vision.projectorBytes! } })
    expect(text('.detail h2')).toBe('VisionON DISK')
  })

  it('with nothing ready, the recommended entry is shown', async () => {
    await show({ desktop: [eight, { ...small, recommended: true }] })
    expect(text('.detail h2')).toBe('Small')
  })

  it('the loaded model is shown first, with its dot and pill', async () => {
    await show({
      // Both on disk: the loaded one wins over the first ready one.
      desktop: [small, eight],
      files: { 'models/small.gguf': small.sizeBytes, 'models/eight.gguf': eight.sizeBytes },
      running: { port: 8123, model: `${APP_DATA}/models/eight.gguf`, context: 16384 },
    })
    expect(text('.detail h2')).toBe('eightLOADED')
    const eightRow = row(/eight/)
    expect(eightRow.querySelector('.catalog-dot')?.getAttribute('title')).toBe('Loaded in memory')
    expect(text('.model-tab-sub')).toBe('eight · in memory')
  })
})

describe('ModelsView: a vision model with its projector counts both files everywhere', () => {
  it('row, Disk fact, paused line, estimate and delete confirmation all read 5.8 GB', async () => {
    const part = Math.round(1.4 * GIB)
    const speed = 10 * 1024 * 1024
    const { bench } = await show({ desktop: [vision], files: { 'models/vision.gguf.part': part } })
    bench.storage.setItem(DOWNLOAD_SPEED_KEY, String(speed))
    fireEvent.click(row(/Vision/))
    expect(text('.catalog-row-size')).toBe('5.8 GB')
    expect(text('.catalog-vision')).toBe('Reads images')
    expect(text('.detail-grid .fact:first-child .fact-value')).toBe('5.8 GBon disk')
    expect(text('.paused')).toBe('Paused · 1.4 GB of 5.8 GBon disk downloaded. Resuming picks up where it stopped.')
    // 4.4 GiB left at 10 MiB/s: 450.6 s.
    expect(text('.estimate')).toBe('About 7m 31s to download at your last speed (10.0 MB/s)')
    expect(screen.getByRole('button', { name: 'Resume' })).toBeTruthy()
    // Initials for a publisher without a logo.
    expect(text('.detail-head .publisher-mark-fallback')).toBe('ML')
    expect(text('.detail-repo')).toBe('Moonshot-labs · acme/vision-GGUF')

    bench.files.set('models/vision.gguf', vision.sizeBytes)
    bench.files.set('models/vision.mmproj.gguf', vision.projectorBytes!)
    await act(async () => bench.store.refresh())
    await bench.settle()
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }))
    expect(screen.getByRole('button', { name: 'Delete 5.8 GB from disk?' })).toBeTruthy()
  })
})

describe('ModelsView: the fit line', () => {
  // eight.gguf needs 5,993,741,824 bytes (5.6 GB) at its default of 8192 tokens.
  it.each([
    ['good on 16 GB', 16, memoryReport(), 'fits', 'Comfortable on this machine: about 35% of its 16 GB at this window, with the rest left for everything else.'],
    ['tight on 8 GB', 8, memoryReport({ available: 7 * GIB }), 'warn', "Will run, and wants about 70% of this machine's 8 GB at this window, so expect little room for anything else while it is loaded. A shorter window gives some of it back."],
    ['over on 6 GB', 6, memoryReport({ available: 5 * GIB }), 'warn', 'Needs about 5.6 GBof memory at this window, and this machine has 6 GB in total. Expect heavy swapping or a failure to load. A smaller model, or a shorter window, will actually run here.'],
    ['short of free memory now', 16, memoryReport({ available: 4 * GIB }), 'warn', 'Needs about 5.6 GBof memory to load, and only 4.0 GB of memory is free right now. Close some apps, or unload the current model first.'],
    ['unmeasured memory, short now', 0, memoryReport({ available: 4 * GIB }), 'warn', 'Needs about 5.6 GBof memory to load, and only 4.0 GB of memory is free right now. Close some apps, or unload the current model first.'],
    ['unmeasured memory, no report', 0, null, null, null],
  ])('%s', async (_name, ram, report, cls, line) => {
    await show({ desktop: [eight], ramBytes: ram * GIB, report })
    const node = detail().querySelector(':scope > .warn, :scope > .fits')
    expect(node?.className ?? null).toBe(cls)
    expect(fitLine()).toBe(line)
  })

  it('choosing a longer window changes the fit line and the note, not the load state', async () => {
    const { onUse } = await show({ desktop: [eight], ramBytes: 16 * GIB, files: { 'models/eight.gguf': eight.sizeBytes } })
    const select = screen.getByRole('combobox') as HTMLSelectElement
    expect(text('.context-default')).toBe('Default')
    fireEvent.change(select, { target: { value: '32768' } })
    expect(select.value).toBe('32768')
    expect(text('.context-default')).toBe('Changed')
    // 4.92e9 + 4 GiB = 9.2e9 bytes: 54% of 16 GiB, above 0.65? no, so still good.
    expect(fitLine()).toBe('Comfortable on this machine: about 54% of its 16 GB at this window, with the rest left for everything else.')
    expect(text('.context-note')).toBe(`About ${(25000).toLocaleString()} words of conversation, holding 4.0 GBof memory beyond the weights.`)
    fireEvent.click(screen.getByRole('button', { name: 'Use this model' }))
    expect(onUse).toHaveBeenCalledWith(expect.objectContaining({ id: eight.id }), 32768)
  })
})

describe('ModelsView: the context picker', () => {
  it('lists every option with its cache, marks the maximum and disables what does not fit in free memory', async () => {
    await show({ desktop: [eight], files: { 'models/eight.gguf': eight.sizeBytes }, report: memoryReport({ available: 12 * GIB }) })
    const select = screen.getByRole('combobox', { name: /Context window/ }) as HTMLSelectElement
    expect(select.id).toBe('context-window')
    const options = [...select.options].map((o) => [o.value, o.textContent, o.disabled])
    const n = (v: number) => v.toLocaleString()
    expect(options).toEqual([
      ['4096', `${n(4096)} tokens · 512 MB`, false],
      ['8192', `${n(8192)} tokens · 1.0 GB`, false],
      ['16384', `${n(16384)} tokens · 2.0 GB`, false],
      ['32768', `${n(32768)} tokens · 4.0 GB`, false],
      ['65536', `${n(65536)} tokens · 8.0 GB · not enough free memory`, true],
      ['131072', `${n(131072)} tokens · 16.0 GB · maximum · not enough free memory`, true],
    ])
    expect(select.value).toBe('8192')
    expect(text('.context-note')).toBe(`About ${n(6000)} words of conversation, holding 1.0 GBof memory beyond the weights.`)
  })

  it('without a memory report no option is disabled', async () => {
    await show({ desktop: [small], files: { 'models/small.gguf': small.sizeBytes }, report: null })
    const select = screen.getByRole('combobox') as HTMLSelectElement
    expect([...select.options].map((o) => o.disabled)).toEqual([false, false, false, false, false])
    expect(select.options[4].textContent).toBe(`${(40960).toLocaleString()} tokens · 4.4 GB · maximum`)
  })

  it('the loaded model counts its own resident memory as free, and shows no "free right now" line', async () => {
    await show({
      desktop: [eight],
      files: { 'models/eight.gguf': eight.sizeBytes },
      report: memoryReport({ available: 3 * GIB }),
      running: { port: 8123, model: `${APP_DATA}/models/eight.gguf`, context: 8192 },
      engineBytes: 6 * GIB,
    })
    // 3 + 6 GiB free for it: 4.92e9 + 4 GiB fits, 4.92e9 + 8 GiB does not.
    const select = screen.getByRole('combobox') as HTMLSelectElement
    expect([...select.options].map((o) => o.disabled)).toEqual([false, false, false, false, true, true])
    expect(fitLine()).toBe('Comfortable on this machine: about 35% of its 16 GB at this window, with the rest left for everything else.')
    expect(text('.resident')).toBe('Holding 6.0 GBof memory. Unloading gives it back and leaves the weights on disk.')
  })
})

describe('ModelsView: a loaded model while a reply is generated', () => {
  const loaded: ViewOptions = {
    desktop: [eight, small],
    files: { 'models/eight.gguf': eight.sizeBytes, 'models/small.gguf': small.sizeBytes },
    running: { port: 8123, model: `${APP_DATA}/models/eight.gguf`, context: 16384 },
  }

  it('starts from the running context; another window offers "Reload at"', async () => {
    const { onUse, onUnload } = await show(loaded)
    const select = screen.getByRole('combobox') as HTMLSelectElement
    expect(select.value).toBe('16384')
    expect(screen.queryByRole('button', { name: /Reload at/ })).toBeNull()
    fireEvent.change(select, { target: { value: '32768' } })
    const reload = screen.getByRole('button', { name: `Reload at ${(32768).toLocaleString()}` })
    fireEvent.click(reload)
    expect(onUse).toHaveBeenCalledWith(expect.objectContaining({ id: eight.id }), 32768)
    const unload = screen.getByRole('button', { name: 'Unload' })
    expect(unload.title).toBe('Free the memory; the model stays downloaded')
    fireEvent.click(unload)
    expect(onUnload).toHaveBeenCalledTimes(1)
  })

  it.each<[string, number, string | null]>([
    ['capped below the chosen window', 512, 'The engine runs this model at 512 tokens, the most it was trained on. Chats are fitted to that.'],
    ['at the chosen window', 16384, null],
  ])('shows the window the engine really runs at when it is %s', async (_name, n_ctx, note) => {
    const fetch = vi.spyOn(globalThis, 'fetch').mockImplementation(async (input) =>
      String(input).endsWith('/props') ? Response.json({ default_generation_settings: { n_ctx } }) : Promise.reject(new TypeError('Load failed')),
    )
    try {
      await show(loaded)
      expect(document.querySelector('.context-actual')?.textContent ?? null).toBe(note)
      expect((screen.getByRole('combobox') as HTMLSelectElement).value).toBe('16384')
    } finally {
      fetch.mockRestore()
    }
  })

  it('"Reload at", "Unload" and the select are held with "Stop the reply first"; another model stays usable', async () => {
    const { rerender } = await show(loaded)
    fireEvent.change(screen.getByRole('combobox'), { target: { value: '32768' } })
    await rerender({ generating: true })
    for (const name of [/Reload at/, /^Unload$/]) {
      const button = screen.getByRole('button', { name }) as HTMLButtonElement
      expect(button.disabled).toBe(true)
      expect(button.title).toBe('Stop the reply first')
    }
    expect((screen.getByRole('combobox') as HTMLSelectElement).disabled).toBe(true)
    fireEvent.click(row(/Small/))
    expect((screen.getByRole('button', { name: 'Use this model' }) as HTMLButtonElement).disabled).toBe(false)
    expect((screen.getByRole('combobox') as HTMLSelectElement).disabled).toBe(false)
  })

  it('the think setting shows only when the engine can think, and stores the choice', async () => {
    const { bench, rerender } = await show(loaded)
    expect(document.querySelector('.think-setting')).toBeNull()
    await rerender({ canThink: true })
    const box = screen.getByRole('checkbox', { name: /Think before answering/ }) as HTMLInputElement
    expect(box.checked).toBe(false)
    fireEvent.click(box)
    expect(box.checked).toBe(true)
    expect(JSON.parse(bench.storage.getItem(THINK_MODES_KEY)!)).toEqual({ [eight.id]: 'think' })
    fireEvent.click(box)
    expect(JSON.parse(bench.storage.getItem(THINK_MODES_KEY)!)).toEqual({ [eight.id]: 'quick' })
  })
})

describe('ModelsView: a download through the real library', () => {
  it('progress, "estimating…", the time left, pause to a partial entry, and the cancel confirmation', async () => {
    const { bench } = await show({ desktop: [eight] })
    fireEvent.click(screen.getByRole('button', { name: 'Download' }))
    await bench.settle()
    expect(bench.bridge.callsOf('download_start').map((c) => c.args.id)).toEqual([eight.id])
    const total = eight.sizeBytes
    bench.progress(eight.id, 0, total, 0)
    expect(text('.eta')).toBe('estimating…')
    bench.progress(eight.id, total / 4, total, 8 * 1024 * 1024)
    expect(text('.catalog-row-state')).toBe('25%')
    expect((document.querySelector('.catalog-row-bar-fill') as HTMLElement).style.width).toBe('25%')
    expect((document.querySelector('.fill') as HTMLElement).style.width).toBe('25%')
    expect(text('.progress-meta')).toBe('1.1 GB of 4.6 GB · 8.0 MB/s7m 20s left')
    expect(document.querySelector('.detail .context-pick')).toBeNull()

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))
    expect(screen.getByRole('button', { name: 'Delete partial file?' })).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Pause' }))
    await bench.settle()
    expect(bench.bridge.callsOf('download_cancel').map((c) => c.args.id)).toContain(eight.id)
    bench.files.set('models/eight.gguf.part', total / 4)
    await bench.finish(eight.id, { cancelled: true })
    expect(text('.catalog-row-state')).toBe('Paused')
    expect(text('.catalog-group-label')).toBe('On this machine')
    expect(screen.getByRole('button', { name: 'Resume' })).toBeTruthy()
    expect(screen.getByRole('button', { name: 'Discard' })).toBeTruthy()
    expect(detail().querySelector('.error')).toBeNull()
  })

  it('a failed download shows its text on the entry', async () => {
    const { bench } = await show({ desktop: [eight] })
    fireEvent.click(screen.getByRole('button', { name: 'Download' }))
    await bench.settle()
    await bench.finish(eight.id, { error: 'Download failed with HTTP 404' })
    expect(text('.detail .error')).toBe('Download failed with HTTP 404')
    expect(screen.getByRole('button', { name: 'Download' })).toBeTruthy()
  })
})

describe('ModelsView: upstream figures', () => {
  it('downloads, likes and the update age in the stats line, with the web button there; a missing repository warns', async () => {
    await show({
      desktop: [eight],
      upstream: { [eight.id]: { downloads: 254_300, likes: 17, lastModified: new Date(Date.now() - 5 * 86_400_000).toISOString(), available: false } },
    })
    const stats = document.querySelector('.detail-stats') as HTMLElement
    expect([...stats.querySelectorAll('.stat-pair')].map((s) => s.textContent)).toEqual([' 254k', ' 17'])
    expect(within(stats).getByText('Updated 5 days ago')).toBeTruthy()
    const web = within(stats).getByRole('button', { name: /Open on web/ })
    expect(web.title).toBe('Open acme/eight-GGUF on huggingface.co')
    expect(document.querySelectorAll('.web-link')).toHaveLength(1)
    expect(text('.detail > .warn')).toBe(
      'This model could not be found upstream when the list was last checked. Downloading it will fail until the publisher restores it.',
    )
  })

  it('without upstream figures the web button stands among the actions and opens the model page', async () => {
    const { bench } = await show({ desktop: [eight] })
    const web = within(document.querySelector('.actions') as HTMLElement).getByRole('button', { name: /Open on web/ })
    fireEvent.click(web)
    await bench.settle()
    expect(bench.bridge.callsOf('plugin:opener|open-url').map((c) => c.args)).toEqual([{ url: 'https://huggingface.co/acme/eight-GGUF' }])
  })
})

describe('ModelsView: catalogue text is text', () => {
  it('markup in a name or blurb is drawn as it stands', async () => {
    const hostile = catalogueEntry('x.gguf', { name: '<img src=x onerror=alert(1)>', blurb: '<b>bold</b>' })
    await show({ desktop: [hostile] })
    expect(document.querySelector('.catalog img:not(.publisher-mark)')).toBeNull()
    expect(document.querySelector('.blurb b')).toBeNull()
    expect(text('.blurb')).toBe('<b>bold</b>')
  })
})
