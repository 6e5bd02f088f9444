import { useEffect, useId, useRef, useState, type ReactNode } from 'react'
import { createPortal } from 'react-dom'
import { placeHint, type HintPlacement } from './placement'

/**
 * A figure's explanation: the label inline, and while the pointer is over
 * it or it has keyboard focus, a bubble with a title and a body, placed
 * from the anchor's rectangle at the moment it shows. The bubble is drawn
 * in the document body, outside any clipping or transformed container.
 */
export function HintPopover({ label, title, children }: { label: ReactNode; title: ReactNode; children: ReactNode }) {
  const [placement, setPlacement] = useState<HintPlacement | null>(null)
  const anchorRef = useRef<HTMLSpanElement>(null)
  const bubbleId = useId()

  const show = () => {
    if (!anchorRef.current) return
    setPlacement(placeHint(anchorRef.current.getBoundingClientRect(), { width: window.innerWidth, height: window.innerHeight }))
  }
  const hide = () => setPlacement(null)

  useEffect(() => {
    if (!placement) return
    window.addEventListener('scroll', hide, true)
    window.addEventListener('resize', hide)
    return () => {
      window.removeEventListener('scroll', hide, true)
      window.removeEventListener('resize', hide)
    }
  }, [placement])

  const style = placement
    ? placement.side === 'below'
      ? { left: placement.left, top: placement.top }
      : { left: placement.left, bottom: placement.bottom }
    : undefined

  return (
    <span
      className="hint"
      tabIndex={0}
      ref={anchorRef}
      aria-describedby={placement ? bubbleId : undefined}
      onMouseEnter={show}
      onMouseLeave={hide}
      onFocus={show}
      onBlur={hide}
    >
      <span className="hint-label">{label}</span>
      {placement &&
        createPortal(
          <div className="hint-bubble" role="tooltip" id={bubbleId} data-side={placement.side} style={style}>
            <div className="hint-title">{title}</div>
            <div className="hint-body">{children}</div>
          </div>,
          document.body,
        )}
    </span>
  )
}
