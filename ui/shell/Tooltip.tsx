import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react'
import { createPortal } from 'react-dom'
import { placeTooltip } from './placement'

/** How long the pointer rests on the anchor before the tip shows. */
export const TOOLTIP_DELAY_MS = 240

type Phase = 'idle' | 'waiting' | 'shown'

/**
 * Whether the focus now on `el` came from the keyboard. WebKitGTK also
 * focuses a button when the mouse presses it; only `:focus-visible` tells
 * the two apart. An engine without the selector counts every focus.
 */
function focusIsVisible(el: Element): boolean {
  try {
    return el.matches(':focus-visible')
  } catch {
    return true
  }
}

/**
 * A short label (with optional key caps) over its anchor: after 240 ms of
 * the pointer resting on it, or at once on keyboard focus (a click's focus
 * waits for the pointer's delay like a hover). Leaving, blur,
 * any scroll or a resize hides it. The bubble is drawn in the document
 * body, so no transformed or clipping ancestor moves or cuts it.
 */
export function Tooltip({ label, keys, children }: { label: string; keys?: string[]; children: ReactNode }) {
  const [phase, setPhase] = useState<Phase>('idle')
  const [position, setPosition] = useState<{ left: number; top: number } | null>(null)
  const anchorRef = useRef<HTMLSpanElement>(null)
  const bubbleRef = useRef<HTMLDivElement>(null)
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null)

  const cancel = () => {
    if (timer.current !== null) clearTimeout(timer.current)
    timer.current = null
  }
  const hide = () => {
    cancel()
    setPhase('idle')
    setPosition(null)
  }
  const showLater = () => {
    cancel()
    setPhase((p) => (p === 'shown' ? p : 'waiting'))
    timer.current = setTimeout(() => {
      timer.current = null
      setPhase('shown')
    }, TOOLTIP_DELAY_MS)
  }
  const showNow = () => {
    cancel()
    setPhase('shown')
  }

  useEffect(() => cancel, [])

  useEffect(() => {
    if (phase === 'idle') return
    window.addEventListener('scroll', hide, true)
    window.addEventListener('resize', hide)
    return () => {
      window.removeEventListener('scroll', hide, true)
      window.removeEventListener('resize', hide)
    }
  }, [phase])

  // Placed from the measured sizes before the bubble is first painted.
  useLayoutEffect(() => {
    if (phase !== 'shown' || position || !anchorRef.current || !bubbleRef.current) return
    const anchor = anchorRef.current.getBoundingClientRect()
    const bubble = bubbleRef.current.getBoundingClientRect()
    setPosition(placeTooltip(anchor, bubble, window.innerWidth))
  }, [phase, position])

  return (
    <span
      className="tip"
      ref={anchorRef}
      onMouseEnter={showLater}
      onMouseLeave={hide}
      onFocus={(e) => {
        if (focusIsVisible(e.target)) showNow()
      }}
      onBlur={hide}
    >
      {children}
      {phase === 'shown' &&
        createPortal(
          <div
            className="tip-bubble"
            role="tooltip"
            ref={bubbleRef}
            data-placed={position ? 'true' : 'false'}
            style={{ left: position?.left ?? 0, top: position?.top ?? 0, visibility: position ? 'visible' : 'hidden' }}
          >
            <span className="tip-label">{label}</span>
            {keys && keys.length > 0 && (
              <span className="tip-keys">
                {keys.map((key, i) => (
                  <kbd className="kbd" key={i}>
                    {key}
                  </kbd>
                ))}
              </span>
            )}
          </div>,
          document.body,
        )}
    </span>
  )
}
