// The recording strip inside the composer: the level wave, the clock and
// the countdown while recording; a working line while transcribing.

import { formatClock } from '../chat/format'

export const WAVE_BARS = 48
export const COUNTDOWN_FROM = 20

export interface VoiceControls {
  ready: boolean
  recording: boolean
  transcribing: boolean
  level: number
  levels: number[]
  seconds: number
  maxSeconds: number
  flash: 'transcribed' | 'empty' | null
  onToggle: () => void
  onDiscard: () => void
}

/** The latest WAVE_BARS levels, preceded by silence when fewer are known. */
export function waveLevels(levels: number[]): number[] {
  const latest = levels.slice(-WAVE_BARS)
  return [...new Array<number>(WAVE_BARS - latest.length).fill(0), ...latest]
}

export function VoiceBar({ voice }: { voice: VoiceControls }) {
  if (voice.transcribing)
    return (
      <div className="voice-bar" data-state="working">
        <span className="net-spinner small" aria-hidden="true" />
        <span className="voice-said">Transcribing on this machine…</span>
      </div>
    )
  const left = Math.max(0, Math.round(voice.maxSeconds - voice.seconds))
  return (
    <div className="voice-bar" data-state="recording">
      <span className="voice-dot" aria-hidden="true" />
      <span className="voice-said">Listening</span>
      <span className="voice-wave" aria-hidden="true">
        {waveLevels(voice.levels).map((l, i) => (
          <i key={i} style={{ height: `${4 + 96 * Math.min(1, l)}%` }} />
        ))}
      </span>
      <span className="voice-time">{formatClock(voice.seconds)}</span>
      {left <= COUNTDOWN_FROM && <span className="voice-cap">{left}s left</span>}
      <button type="button" className="voice-discard" onClick={voice.onDiscard}>
        Discard
      </button>
      <button type="button" className="voice-done" onClick={voice.onToggle}>
        Transcribe <kbd>Enter</kbd>
      </button>
    </div>
  )
}
