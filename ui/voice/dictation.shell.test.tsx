// Dictation through the frame: the composer's microphone button, Ctrl-D and
// the "menu:dictate" event all toggle one recording, whose transcript joins
// the message being written; Escape discards it; without the voice model
// on disk the same triggers open the Voice tab instead.
import { act, fireEvent, render } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { APP_DATA, catalogueEntry, TestApp, type ViewApp, type ViewOptions } from '../test/app'
import { AppShell } from '../shell/AppShell'
import { NetworkProvider } from '../shell/NetworkProvider'
import { markOnboarded } from '../shell/onboarding'

const first = catalogueEntry('first.gguf', { name: 'First' })
const loaded: ViewOptions = {
  desktop: [first],
  files: { 'models/first.gguf': first.sizeBytes },
  running: { port: 8123, model: `${APP_DATA}/models/first.gguf`, context: 8192 },
}

async function showShell({ onDisk = true, said = 'hello world' } = {}) {
  const bench = TestApp.forViews(loaded)
  markOnboarded(bench.storage)
  let transcribe: (text: string) => void = () => {}
  bench.bridge
    .on('voice_model_ready', () => onDisk)
    .on('voice_loaded', () => null)
    .on('voice_start', () => null)
    .on('voice_cancel', () => null)
    .on('voice_stop', () => new Promise<string>((resolve) => (transcribe = resolve)))
  const view = render(
    <NetworkProvider store={bench.network}>
      <AppShell storage={bench.storage} modelsStore={bench.store} />
    </NetworkProvider>,
  )
  await bench.settle()
  const finish = async () => {
    await act(async () => transcribe(said))
    await bench.settle()
  }
  return { bench, view, finish }
}

const field = () => document.querySelector('.composer textarea') as HTMLTextAreaElement
const mic = () => document.querySelector('.composer button.mic') as HTMLButtonElement
const bar = () => document.querySelector('.composer .voice-bar') as HTMLElement | null
const press = (key: string, mods: KeyboardEventInit = { ctrlKey: true }) => {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods })
  act(() => void window.dispatchEvent(event))
  return event
}

type Trigger = (bench: ViewApp) => void
const triggers: [string, Trigger][] = [
  ['the microphone button', () => fireEvent.click(mic())],
  ['Ctrl-D', () => expect(press('d').defaultPrevented).toBe(true)],
  ['"menu:dictate"', (bench) => act(() => void bench.bridge.emit('menu:dictate', null))],
]

describe('dictation in the frame', () => {
  it.each(triggers)('%s starts a recording and ends it; the transcript joins the draft after one space', async (_name, toggle) => {
    const { bench, finish } = await showShell()
    fireEvent.change(field(), { target: { value: 'Note:  ' } })
    expect(mic().getAttribute('aria-label')).toBe('Dictate')

    toggle(bench)
    await bench.settle()
    expect(bench.bridge.callsOf('voice_start')).toHaveLength(1)
    expect(mic().getAttribute('aria-label')).toBe('Stop recording')
    expect(bar()?.dataset.state).toBe('recording')
    act(() => void bench.bridge.emit('voice://level', { level: 0.5, seconds: 3.2 }))
    expect(bar()?.querySelector('.voice-time')?.textContent).toBe('0:03')

    toggle(bench)
    await bench.settle()
    expect(bench.bridge.callsOf('voice_stop').map((c) => c.args)).toEqual([{ file: 'ggml-base.en.bin' }])
    expect(bar()?.dataset.state).toBe('working')
    await finish()
    expect(field().value).toBe('Note: hello world')
    expect(bar()).toBeNull()
    expect(mic().getAttribute('aria-label')).toBe('Dictate')
  })

  it.each([
    ['an empty draft', '', 'hello world', 'hello world'],
    ['a blank draft', ' \n ', 'hello world', 'hello world'],
    ['an empty transcript', 'Note:', '', 'Note:'],
  ])('%s: the draft reads as it should', async (_name, before, said, after) => {
    const { bench, finish } = await showShell({ said })
    fireEvent.change(field(), { target: { value: before } })
    press('d')
    await bench.settle()
    press('d')
    await bench.settle()
    await finish()
    expect(field().value).toBe(after)
  })

  it('Escape discards the recording without transcribing', async () => {
    const { bench } = await showShell()
    fireEvent.change(field(), { target: { value: 'Keep me' } })
    fireEvent.click(mic())
    await bench.settle()
    expect(bar()).not.toBeNull()
    expect(press('Escape', {}).defaultPrevented).toBe(true)
    await bench.settle()
    expect(bench.bridge.callsOf('voice_cancel')).toHaveLength(1)
    expect(bench.bridge.callsOf('voice_stop')).toHaveLength(0)
    expect(bar()).toBeNull()
    expect(field().value).toBe('Keep me')
  })

  it.each(triggers)('without the voice model on disk, %s opens the Voice tab and records nothing', async (_name, toggle) => {
    const { bench } = await showShell({ onDisk: false })
    toggle(bench)
    await bench.settle()
    expect(document.querySelector('section.models')?.getAttribute('data-tab')).toBe('voice')
    expect(bench.bridge.callsOf('voice_start')).toHaveLength(0)
  })
})
