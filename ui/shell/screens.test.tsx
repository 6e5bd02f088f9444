// Sheets, the onboarding, Home with its first-run setup, Settings and the
// top bar, each drawn alone over the consent gate.
import { act, fireEvent, render, screen, within } from '@testing-library/react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { catalogueEntry, TestApp, type ViewApp } from '../test/app'
import type { ModelsValue } from '../models/types'
import { FakeBridge } from '../test/fakeBridge'
import { MemoryStorage } from '../test/memoryStorage'
import { setBridge } from './bridge'
import { ConsentDialog } from './ConsentDialog'
import { dragAction } from './dragRegion'
import { HomeView, SUGGESTION_CARDS } from './HomeView'
import { NetworkStore } from './network'
import { NetworkProvider } from './NetworkProvider'
import { Onboarding } from './Onboarding'
import { SettingsView, attachmentsTitle, type SettingsTab } from './SettingsView'
import { Sheet } from './Sheet'
import { TopBar } from './TopBar'

const key = (k: string, target: EventTarget = window) => {
  const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })
  act(() => void target.dispatchEvent(event))
  return event
}
const settle = async () => {
  for (let i = 0; i < 6; i++) await act(async () => {})
}

describe('Sheet', () => {
  it('a dismissible sheet closes on Escape (used up) and on a press on its backdrop, not inside the card', () => {
    const onClose = vi.fn()
    render(
      <NetworkProvider store={new NetworkStore(new MemoryStorage())}>
        <Sheet onClose={onClose}>
          <p>Inside</p>
        </Sheet>
      </NetworkProvider>,
    )
    fireEvent.mouseDown(screen.getByText('Inside'))
    expect(onClose).not.toHaveBeenCalled()
    fireEvent.mouseDown(document.querySelector('.sheet-backdrop') as Element)
    expect(onClose).toHaveBeenCalledTimes(1)
    expect(key('Escape').defaultPrevented).toBe(true)
    expect(onClose).toHaveBeenCalledTimes(2)
  })

  it('with a consent request pending, Escape refuses the request and the sheet stays open', async () => {
    const network = new NetworkStore(new MemoryStorage())
    const onClose = vi.fn()
    render(
      <NetworkProvider store={network}>
        <Sheet onClose={onClose}>
          <p>Sign in</p>
        </Sheet>
        <ConsentDialog />
      </NetworkProvider>,
    )
    const answer = network.request('catalog')
    await settle()
    expect(document.querySelector('.net-card')).not.toBeNull()
    key('Escape')
    expect(await answer).toBe(false)
    await settle()
    expect(onClose).not.toHaveBeenCalled()
    expect(screen.getByText('Sign in')).toBeTruthy()
    key('Escape')
    expect(onClose).toHaveBeenCalledTimes(1)
  })
})

describe('Onboarding', () => {
  function show() {
    const onDone = vi.fn()
    render(
      <NetworkProvider store={new NetworkStore(new MemoryStorage())}>
        <Onboarding onDone={onDone} />
      </NetworkProvider>,
    )
    const title = () => document.querySelector('.ob-body h2')?.textContent
    return { onDone, title }
  }

  it.each([
    ['ArrowRight', 1, [1, 2, 3, 4, 4]],
    ['ArrowLeft', 1, [0, 0]],
  ])('%s steps within the slides', (k, _n, path) => {
    const { title } = show()
    if (k === 'ArrowLeft') key('ArrowRight')
    for (const index of path) {
      expect(key(k).defaultPrevented).toBe(true)
      expect(document.querySelector('.ob-dot[aria-current="true"]')?.getAttribute('aria-label')).toBe(
        `Slide ${index + 1}: ${title()}`,
      )
    }
  })

  it('Enter moves on and finishes on the last slide; the capture phase keeps it from a focused button', () => {
    const { onDone, title } = show()
    const below = document.createElement('button')
    const clicked = vi.fn()
    below.addEventListener('keydown', clicked)
    document.body.append(below)
    below.focus()
    for (let i = 0; i < 4; i++) key('Enter', below)
    expect(title()).toBe('Private by construction')
    expect(onDone).not.toHaveBeenCalled()
    key('Enter', below)
    expect(onDone).toHaveBeenCalledTimes(1)
    expect(clicked).not.toHaveBeenCalled()
    below.remove()
  })

  it('Escape on the first slide finishes like "Get started"; Skip too; the backdrop does nothing', () => {
    const { onDone } = show()
    fireEvent.mouseDown(document.querySelector('.sheet-backdrop') as Element)
    expect(onDone).not.toHaveBeenCalled()
    key('Escape')
    expect(onDone).toHaveBeenCalledTimes(1)
    fireEvent.click(screen.getByRole('button', { name: 'Skip' }))
    expect(onDone).toHaveBeenCalledTimes(2)
  })

  it('the dots name their slides; Back and Next; "Get started" on the last', () => {
    const { onDone, title } = show()
    expect(screen.getByRole('button', { name: 'Slide 3: Bring your documents' })).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Slide 5: Private by construction' }))
    expect(document.querySelector('.ob-hero')?.getAttribute('data-tone')).toBe('e')
    fireEvent.click(screen.getByRole('button', { name: 'Back' }))
    expect(title()).toBe('Talk to it, or show it')
    fireEvent.click(screen.getByRole('button', { name: 'Next' }))
    fireEvent.click(screen.getByRole('button', { name: 'Get started' }))
    expect(onDone).toHaveBeenCalledTimes(1)
  })
})

const tiny = catalogueEntry('tiny.gguf', { name: 'Tiny', sizeBytes: 1610612736 })
let library: ViewApp | null = null
afterEach(() => {
  library?.store.stop()
  library = null
})
/**
 * The model library's value as the test application's store gives it:
 * `tiny` listed and on disk or not (null: an empty catalogue), with the
 * fields a case sets on top; `check` and `download` only record calls.
 */
async function models(tinyOnDisk: boolean | null, fields: Partial<ModelsValue> = {}): Promise<ModelsValue> {
  library = TestApp.forViews({
    desktop: tinyOnDisk === null ? [] : [tiny],
    files: tinyOnDisk ? { 'models/tiny.gguf': tiny.sizeBytes } : {},
  })
  library.store.start()
  await settle()
  const value = { ...library.store.snapshot(), ...fields }
  expect(value.entries.map((e) => e.state.status)).toEqual(tinyOnDisk === null ? [] : [tinyOnDisk ? 'ready' : 'absent'])
  vi.spyOn(value, 'check').mockResolvedValue(undefined)
  vi.spyOn(value, 'download').mockResolvedValue(undefined)
  return value
}

describe('Home', () => {
  function show(m: ModelsValue, more: { draft?: string; hour?: number } = {}) {
    const calls = { send: vi.fn(), use: vi.fn(), pick: vi.fn(), browse: vi.fn() }
    render(
      <HomeView
        models={m}
        draft={more.draft ?? ''}
        generating={false}
        busyElsewhere={false}
        hour={more.hour ?? 9}
        onBrowse={calls.browse}
        onUse={calls.use}
        onDraftChange={() => {}}
        onSend={calls.send}
        onStop={() => {}}
        onPick={calls.pick}
      />,
    )
    return calls
  }
  const field = () => screen.getByRole('textbox', { name: 'Message' }) as HTMLTextAreaElement

  it('no entries: "Step 1 of 2", the check, its error, and a disabled composer', async () => {
    const m = await models(null, { catalogError: 'Could not reach the catalogue' })
    show(m, { hour: 4 })
    expect(document.querySelector('.home-hero')?.textContent).toBe('Working late.How can I help you today?')
    expect(document.querySelector('.setup-step')?.textContent).toBe('Set up · Step 1 of 2')
    fireEvent.click(screen.getByRole('button', { name: 'Find available models' }))
    expect(m.check).toHaveBeenCalled()
    expect(screen.getByText('Could not reach the catalogue')).toBeTruthy()
    expect(field().disabled).toBe(true)
    expect(field().placeholder).toBe('Find a model to begin')
  })

  it('checking: "Looking…", disabled', async () => {
    show(await models(null, { checking: true }))
    expect((screen.getByRole('button', { name: 'Looking…' }) as HTMLButtonElement).disabled).toBe(true)
  })

  it('entries, none ready: the suggestion\'s button downloads it and opens Models', async () => {
    const m = await models(false)
    const calls = show(m)
    expect(document.querySelector('.setup-step')?.textContent).toBe('Set up · Last step')
    fireEvent.click(screen.getByRole('button', { name: 'Get Tiny · 1.5 GB download' }))
    expect(m.download).toHaveBeenCalledWith(tiny)
    expect(calls.browse).toHaveBeenCalled()
    expect(field().placeholder).toBe('Download a model to begin')
  })

  it.each([
    [{ received: 0, total: 0, bytesPerSec: 0 }, 'Downloading 0%'],
    [{ received: 512, total: 1024, bytesPerSec: 0 }, 'Downloading 50%'],
  ])('a download running: %j reads %s, disabled', async (progress, text) => {
    const m = await models(false)
    show({ ...m, entries: m.entries.map((e) => ({ ...e, progress })) })
    const button = screen.getByRole('button', { name: text }) as HTMLButtonElement
    expect(button.disabled).toBe(true)
  })

  it('a model on disk, none loaded: the cards fill the draft; Send loads the first ready model and sends nothing', async () => {
    const m = await models(true)
    const calls = show(m, { draft: 'Hello' })
    const cards = [...document.querySelectorAll('.card')] as HTMLElement[]
    expect(cards.map((c) => c.querySelector('.card-title')?.textContent)).toEqual(SUGGESTION_CARDS.map((c) => c.title))
    expect(cards.map((c) => c.style.animationDelay)).toEqual(['90ms', '160ms', '230ms'])
    fireEvent.click(cards[1])
    expect(calls.pick).toHaveBeenCalledWith('Rewrite this to be shorter and clearer:\n\n')
    expect(field().disabled).toBe(false)
    fireEvent.click(screen.getByRole('button', { name: 'Send' }))
    expect(calls.use).toHaveBeenCalledWith(tiny)
    expect(calls.send).not.toHaveBeenCalled()
  })

  it('while the engine starts the cards are disabled and the composer shows the stage; an error shows above', async () => {
    show(await models(true, { stage: 'Starting engine…', error: 'Engine failed' }))
    for (const card of document.querySelectorAll('.card')) expect((card as HTMLButtonElement).disabled).toBe(true)
    expect(field().disabled).toBe(true)
    expect(field().placeholder).toBe('Starting engine…')
    expect(screen.getByText('Engine failed').className).toBe('error')
  })
})

describe('Settings', () => {
  function show(tab: SettingsTab, network = new NetworkStore(new MemoryStorage()), attachments?: Parameters<typeof SettingsView>[0]['attachments']) {
    const onTab = vi.fn()
    const view = render(
      <NetworkProvider store={network}>
        <SettingsView account={{ email: null, syncEnabled: false, lastSyncedAt: null }} tab={tab} onTab={onTab} attachments={attachments} />
      </NetworkProvider>,
    )
    return { onTab, network, view }
  }

  it('the tabs: the open one selected; a click asks for the other', () => {
    const { onTab } = show('account')
    const tabs = screen.getAllByRole('tab')
    expect(tabs.map((t) => [t.textContent, t.getAttribute('aria-selected')])).toEqual([
      ['Account', 'true'],
      ['Privacy & network', 'false'],
    ])
    fireEvent.click(tabs[1])
    expect(onTab).toHaveBeenCalledWith('privacy')
    expect(screen.getByText('Not signed in')).toBeTruthy()
  })

  it('permissions: "Reset all to ask" only while a domain is remembered; the switch has a name', () => {
    const { network } = show('privacy')
    expect(screen.queryByRole('button', { name: 'Reset all to ask' })).toBeNull()
    const switches = screen.getAllByRole('switch')
    expect(switches.length).toBeGreaterThan(0)
    expect(switches[0].getAttribute('aria-checked')).toBe('false')
    expect(switches[0].getAttribute('aria-label')).toMatch(/^Always allow /)
    fireEvent.click(switches[0])
    expect(Object.keys(network.snapshot().remembered)).toHaveLength(1)
    expect(screen.getAllByRole('switch')[0].getAttribute('aria-checked')).toBe('true')
    expect(screen.getAllByText('Always allow')).toHaveLength(1)
    fireEvent.click(screen.getByRole('button', { name: 'Reset all to ask' }))
    expect(network.snapshot().remembered).toEqual({})
  })

  it('the network log: empty text; entries with their outcome; Clear', async () => {
    const network = new NetworkStore(new MemoryStorage())
    show('privacy', network)
    expect(screen.getByText(/has not made a single network request/)).toBeTruthy()
    network.setRemember('huggingface.co', true)
    let release!: () => void
    void network.track('model-download', () => new Promise<void>((r) => (release = r)))
    await settle()
    expect((document.querySelector('.log-row') as HTMLElement).dataset.outcome).toBe('running')
    release()
    await settle()
    expect((document.querySelector('.log-row') as HTMLElement).dataset.outcome).toBe('ok')
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }))
    expect(document.querySelector('.log-row')).toBeNull()
  })

  it.each([
    [null, 'Nothing stored'],
    [{ bytes: 0, count: 0 }, 'Nothing stored'],
    [{ bytes: 2 * 1048576 + 4000, count: 1 }, '1 file · 2 MB'],
    [{ bytes: 3 * 1073741824, count: 4 }, '4 files · 3.0 GB'],
  ])('attachments %j: %s', (usage, title) => {
    expect(attachmentsTitle(usage)).toBe(title)
  })

  it('attachments: without the document store "Nothing stored" and no button; with it, a two-step clear that reads again', async () => {
    show('privacy')
    expect(screen.getByText('Nothing stored')).toBeTruthy()
    expect(screen.queryByRole('button', { name: 'Clear all' })).toBeNull()
    document.body.innerHTML = ''

    let files = { bytes: 2 * 1048576, count: 1 }
    const store = { usage: vi.fn(async () => files), clear: vi.fn(async () => void (files = { bytes: 0, count: 0 })) }
    show('privacy', new NetworkStore(new MemoryStorage()), store)
    await settle()
    expect(screen.getByText('1 file · 2 MB')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Clear all' }))
    expect(store.clear).not.toHaveBeenCalled()
    fireEvent.click(screen.getByRole('button', { name: 'Delete 2 MB?' }))
    await settle()
    expect(store.clear).toHaveBeenCalledTimes(1)
    expect(screen.getByText('Nothing stored')).toBeTruthy()
    expect(store.usage).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['the text', (b: FakeBridge) => b.on('licenses', () => 'MIT License\n\nPermission is hereby granted'), 'MIT License\n\nPermission is hereby granted'],
    ['the error', (b: FakeBridge) => b.on('licenses', () => Promise.reject('no notices file')), 'Could not read the notices: no notices file'],
  ])('licences: "Loading…" then %s; asked once per drawing', async (_name, answer, body) => {
    const bridge = answer(new FakeBridge())
    setBridge(bridge)
    show('privacy')
    const details = document.querySelector('details.licences') as HTMLDetailsElement
    expect(within(details).getByText('Open-source licences')).toBeTruthy()
    details.open = true
    fireEvent(details, new Event('toggle'))
    expect(details.querySelector('.licences-body')?.textContent).toBe('Loading…')
    await settle()
    expect(details.querySelector('.licences-body')?.textContent).toBe(body)
    details.open = false
    fireEvent(details, new Event('toggle'))
    details.open = true
    fireEvent(details, new Event('toggle'))
    await settle()
    expect(bridge.callsOf('licenses')).toHaveLength(1)
  })
})

describe('TopBar', () => {
  it.each([
    [false, null, null],
    [false, 'Starting engine…', 'Starting engine…'],
    [true, 'Starting engine…', 'Generating…'],
  ])('generating %s, stage %s: %s', (generating, stage, text) => {
    render(<TopBar models={{ stage }} collapsed={false} generating={generating} onExpand={() => {}} onSettings={() => {}} />)
    expect(document.querySelector('.status-pill')?.textContent ?? null).toBe(text)
    if (text) {
      const dot = document.querySelector('.status-pill .dot') as HTMLElement
      expect([dot.dataset.busy, dot.dataset.generating]).toEqual([String(stage !== null), String(generating)])
    }
  })

  it('the show button only while collapsed; Settings; drag regions but not on the buttons', () => {
    const onExpand = vi.fn()
    const onSettings = vi.fn()
    const { rerender } = render(<TopBar models={{ stage: null }} collapsed={false} generating={false} onExpand={onExpand} onSettings={onSettings} />)
    expect(screen.queryByRole('button', { name: 'Show sidebar' })).toBeNull()
    rerender(<TopBar models={{ stage: null }} collapsed generating={false} onExpand={onExpand} onSettings={onSettings} />)
    fireEvent.click(screen.getByRole('button', { name: 'Show sidebar' }))
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }))
    expect([onExpand.mock.calls.length, onSettings.mock.calls.length]).toEqual([1, 1])
    const bar = document.querySelector('.topbar') as HTMLElement
    expect(dragAction(bar, 1)).toBe('start-dragging')
    expect(dragAction(document.querySelector('.topbar-status'), 2)).toBe('toggle-maximize')
    expect(dragAction(screen.getByRole('button', { name: 'Settings' }).querySelector('svg'), 1)).toBeNull()
    expect(dragAction(document.body, 1)).toBeNull()
  })
})
