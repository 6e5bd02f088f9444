// The composer's dictation parts: the microphone button in each state, the
// voice bar, Enter while recording, and the hint line.
import { fireEvent, render, screen } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { Composer, type ComposerProps } from '../chat/Composer'
import { voiceControls as controls } from './testControls'
import type { VoiceControls } from './VoiceBar'

function draw(voice: VoiceControls | undefined, props: Partial<ComposerProps> = {}) {
  const handlers = { onDraftChange: vi.fn(), onSend: vi.fn(), onStop: vi.fn() }
  render(
    <Composer
      draft="Hello"
      generating={false}
      busyElsewhere={false}
      disabled={false}
      canSwitchChats={false}
      voice={voice}
      {...handlers}
      {...props}
    />,
  )
  const field = screen.getByRole('textbox', { name: 'Message' }) as HTMLTextAreaElement
  return { ...handlers, field }
}

const mic = () => document.querySelector('.composer button.mic') as HTMLButtonElement | null
const send = () => document.querySelector('.composer button.send') as HTMLButtonElement
const hint = () => (document.querySelector('.composer-hint') as HTMLElement).textContent

describe('Composer: the microphone', () => {
  it('is there only with dictation', () => {
    draw(undefined)
    expect(mic()).toBeNull()
  })

  it.each([
    ['no voice model', { ready: false }, 'Dictate', false, true],
    ['idle', {}, 'Dictate', false, true],
    ['recording', { recording: true }, 'Stop recording', false, false],
    ['transcribing', { transcribing: true }, 'Dictate', true, false],
  ] as const)('%s: its label, whether it and send can be pressed', (_state, fields, label, disabled, canSend) => {
    const voice = controls(fields)
    draw(voice)
    expect(mic()?.getAttribute('aria-label')).toBe(label)
    expect(mic()?.disabled).toBe(disabled)
    expect(send().disabled).toBe(!canSend)
    if (!disabled) {
      fireEvent.click(mic() as HTMLButtonElement)
      expect(voice.onToggle).toHaveBeenCalledTimes(1)
    }
  })

  it('is disabled with the composer', () => {
    draw(controls(), { disabled: true })
    expect(mic()?.disabled).toBe(true)
  })

  it('while recording, Enter finishes the recording and sends nothing; the bar offers Discard', () => {
    const voice = controls({ recording: true, seconds: 105 })
    const { field, onSend } = draw(voice)
    fireEvent.keyDown(field, { key: 'Enter' })
    expect(voice.onToggle).toHaveBeenCalledTimes(1)
    expect(onSend).not.toHaveBeenCalled()
    expect(document.querySelector('.voice-time')?.textContent).toBe('1:45')
    expect(document.querySelector('.voice-cap')?.textContent).toBe('15s left')
    fireEvent.click(screen.getByRole('button', { name: 'Discard' }))
    expect(voice.onDiscard).toHaveBeenCalledTimes(1)
  })

  it('while transcribing, Enter sends nothing', () => {
    const { field, onSend } = draw(controls({ transcribing: true }))
    fireEvent.keyDown(field, { key: 'Enter' })
    expect(onSend).not.toHaveBeenCalled()
    expect(document.querySelector('.voice-bar')?.getAttribute('data-state')).toBe('working')
  })

  it.each([
    ['recording', { recording: true }, 'Enter to finish · Esc to discard'],
    ['transcribed', { flash: 'transcribed' }, 'Added to your message · Enter to send · Ctrl+D to add more'],
    ['nothing heard', { flash: 'empty' }, 'Nothing was heard. Hold the microphone open a moment longer'],
  ] as const)('the hint line when %s', (_state, fields, text) => {
    draw(controls(fields))
    expect(hint()).toBe(text)
  })
})
