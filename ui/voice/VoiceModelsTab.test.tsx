import { fireEvent, render, screen, within } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { voiceModelById } from './models'
import { idleVoiceState, type VoiceValue } from './store'
import { voiceControls } from './testControls'
import { VoiceModelsTab } from './VoiceModelsTab'
import { VoiceBar, waveLevels, WAVE_BARS, type VoiceControls } from './VoiceBar'

function value(patch: Partial<VoiceValue> = {}): VoiceValue {
  const modelId = patch.modelId ?? 'base.en'
  return {
    ...idleVoiceState(modelId),
    setModelId: vi.fn(),
    clearError: vi.fn(),
    start: vi.fn(async () => true),
    stop: vi.fn(async () => ''),
    cancel: vi.fn(),
    download: vi.fn(async () => {}),
    cancelDownload: vi.fn(),
    unload: vi.fn(async () => {}),
    remove: vi.fn(async () => {}),
    ...patch,
  }
}

const card = (name: string) => screen.getByRole('heading', { name: new RegExp(`^${name}`) }).closest('article') as HTMLElement

describe('VoiceModelsTab', () => {
  it('offers the selected model for download and the others for use', () => {
    const v = value()
    render(<VoiceModelsTab voice={v} speed={null} />)
    expect(screen.getByText(/never written to disk or uploaded/)).toBeTruthy()
    fireEvent.click(within(card('Base')).getByRole('button', { name: 'Download' }))
    expect(v.download).toHaveBeenCalled()
    fireEvent.click(within(card('Tiny')).getByRole('button', { name: 'Use this one' }))
    expect(v.setModelId).toHaveBeenCalledWith('tiny.en')
    expect(within(card('Small')).queryByRole('button', { name: 'Download' })).toBeNull()
  })

  it('shows the pills, the resident size and the unload and delete actions', () => {
    const v = value({
      have: { 'tiny.en': true, 'base.en': true },
      ready: true,
      loaded: { file: 'ggml-tiny.en.bin', bytes: 80_000_000 },
    })
    render(<VoiceModelsTab voice={v} speed={null} />)
    expect(within(card('Tiny')).getByText('IN MEMORY').className).toBe('pill on')
    expect(within(card('Base')).getByText('SELECTED').className).toBe('pill soft')
    expect(within(card('Base')).getByText(/Downloaded and ready/)).toBeTruthy()
    expect(within(card('Tiny')).getByText(/Holding about/)).toBeTruthy()
    fireEvent.click(within(card('Tiny')).getByRole('button', { name: 'Unload from memory' }))
    expect(v.unload).toHaveBeenCalled()
    const del = within(card('Base')).getByRole('button', { name: 'Delete' })
    fireEvent.click(del)
    expect(del.textContent).toMatch(/^Delete .* from disk\?$/)
    fireEvent.click(del)
    expect(v.remove).toHaveBeenCalledWith(voiceModelById('base.en'))
  })

  it('keeps the bar and Cancel on the card being downloaded when another is selected', () => {
    const v = value({
      modelId: 'small.en',
      downloadingId: 'tiny.en',
      progress: { received: 25, total: 100, bytesPerSec: 0 },
      error: 'Already downloading',
    })
    render(<VoiceModelsTab voice={v} speed={1_000_000} />)
    expect(screen.getByText('Already downloading').className).toBe('error')
    const tiny = card('Tiny')
    expect(within(tiny).getByText('estimating…')).toBeTruthy()
    expect((tiny.querySelector('.fill') as HTMLElement).style.width).toBe('25%')
    fireEvent.click(within(tiny).getByRole('button', { name: 'Cancel' }))
    expect(v.cancelDownload).toHaveBeenCalled()
    expect(card('Small').querySelector('.fill')).toBeNull()
    expect(within(card('Small')).getByText(/to download at your last speed/)).toBeTruthy()
  })
})

describe('VoiceBar', () => {
  const controls = (patch: Partial<VoiceControls>) => voiceControls({ recording: true, ...patch })

  it.each([
    [0, null],
    [99.4, null],
    [100.2, '20s left'],
    [119.6, '0s left'],
  ])('at %s seconds the countdown reads %s', (seconds, text) => {
    const { container } = render(<VoiceBar voice={controls({ seconds })} />)
    expect(container.querySelector('.voice-cap')?.textContent ?? null).toBe(text)
  })

  it('draws exactly 48 bars, silence first, and its buttons discard or transcribe', () => {
    expect(waveLevels([0.5, 2])).toHaveLength(WAVE_BARS)
    expect(waveLevels([0.5, 2]).slice(-3)).toEqual([0, 0.5, 2])
    const c = controls({ levels: [0.5, 2], seconds: 75.9 })
    const { container } = render(<VoiceBar voice={c} />)
    const bars = container.querySelectorAll('.voice-wave i')
    expect(bars).toHaveLength(48)
    expect((bars[47] as HTMLElement).style.height).toBe('100%')
    expect((bars[0] as HTMLElement).style.height).toBe('4%')
    expect(screen.getByText('1:15')).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Discard' }))
    fireEvent.click(screen.getByRole('button', { name: /Transcribe/ }))
    expect(c.onDiscard).toHaveBeenCalled()
    expect(c.onToggle).toHaveBeenCalled()
  })
})
