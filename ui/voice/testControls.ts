// Dictation controls for the composer's tests: idle and ready unless told,
// with spies for the two actions.
import { vi } from 'vitest'
import type { VoiceControls } from './VoiceBar'

export function voiceControls(fields: Partial<VoiceControls> = {}): VoiceControls {
  return {
    ready: true,
    recording: false,
    transcribing: false,
    level: 0,
    levels: [],
    seconds: 0,
    maxSeconds: 120,
    flash: null,
    onToggle: vi.fn(),
    onDiscard: vi.fn(),
    ...fields,
  }
}
