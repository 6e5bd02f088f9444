// The first-run introduction: five slides over the whole interface,
// shown until the user finishes or skips them.

import { useEffect, useRef, useState, type ReactNode } from 'react'
import { BoltIcon, ChatIcon, LayersIcon, ShieldIcon, SparkleIcon } from './icons'
import { slideAfterKey } from './onboarding'
import { Sheet } from './Sheet'

export interface OnboardingSlide {
  tone: 'a' | 'b' | 'c' | 'd' | 'e'
  glyph: ReactNode
  title: string
  body: string
}

export const ONBOARDING_SLIDES: readonly OnboardingSlide[] = [
  {
    tone: 'a',
    glyph: <SparkleIcon size={40} />,
    title: 'Kelo',
    body: 'A capable assistant that runs entirely on this machine. No account, no server, and no usage to meter.',
  },
  {
    tone: 'b',
    glyph: <BoltIcon size={40} />,
    title: 'Runs on your own hardware',
    body: 'Open models run on your GPU, at speeds that feel like a hosted assistant. Pick one to match your machine and it stays on your disk.',
  },
  {
    tone: 'c',
    glyph: <LayersIcon size={40} />,
    title: 'Bring your documents',
    body: 'Attach a PDF, Word file, ebook or plain text and ask questions about it. Nothing is uploaded to be read. The parsing happens here.',
  },
  {
    tone: 'd',
    glyph: <ChatIcon size={40} />,
    title: 'Talk to it, or show it',
    body: 'Speak instead of typing, with transcription that never leaves the machine. Vision models can look at images you attach.',
  },
  {
    tone: 'e',
    glyph: <ShieldIcon size={40} />,
    title: 'Private by construction',
    body: 'The app tells you every time it touches the network, asks first, and keeps a log you can check. Most days it stays silent.',
  },
]

export function Onboarding({ onDone }: { onDone: () => void }) {
  const [index, setIndex] = useState(0)
  const count = ONBOARDING_SLIDES.length
  const latest = useRef({ index, onDone })
  latest.current = { index, onDone }

  // Ahead of every other key handler, so Enter cannot reach a button beneath.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const next = slideAfterKey(latest.current.index, event.key, count)
      if (next === null) return
      event.preventDefault()
      event.stopPropagation()
      if (next === 'done') latest.current.onDone()
      else setIndex(next)
    }
    window.addEventListener('keydown', onKey, true)
    return () => window.removeEventListener('keydown', onKey, true)
  }, [count])

  const slide = ONBOARDING_SLIDES[index]
  const last = index === count - 1
  return (
    <Sheet onClose={onDone} wide dismissible={false} layer="onboarding">
      <div className="ob-hero" data-tone={slide.tone} key={`hero-${index}`}>
        <div className="ob-glyph">{slide.glyph}</div>
      </div>
      <div className="ob-body" key={`body-${index}`}>
        <h2>{slide.title}</h2>
        <p>{slide.body}</p>
      </div>
      <div className="ob-foot">
        <button
          type="button"
          className="ghost centered ob-back"
          onClick={() => (index === 0 ? onDone() : setIndex(index - 1))}
        >
          {index === 0 ? 'Skip' : 'Back'}
        </button>
        <div className="ob-dots">
          {ONBOARDING_SLIDES.map((s, i) => (
            <button
              type="button"
              key={s.tone}
              className="ob-dot"
              data-active={i === index ? 'true' : 'false'}
              aria-current={i === index ? 'true' : undefined}
              aria-label={`Slide ${i + 1}: ${s.title}`}
              onClick={() => setIndex(i)}
            />
          ))}
        </div>
        <button type="button" className="primary ob-next" onClick={() => (last ? onDone() : setIndex(index + 1))}>
          {last ? 'Get started' : 'Next'}
        </button>
      </div>
    </Sheet>
  )
}
