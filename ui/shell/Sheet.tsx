// The one modal frame of the interface: a dimmed backdrop over the whole
// window with a centred card.

import { useEffect, useRef, type ReactNode } from 'react'
import { useNetwork } from './NetworkProvider'
import { consumeEscape } from './popover'

export interface SheetProps {
  onClose: () => void
  /** The wide form, for the onboarding slides. */
  wide?: boolean
  /** Escape and a press on the backdrop close the sheet. */
  dismissible?: boolean
  /** Extra class on the backdrop (the onboarding's lies in a higher layer). */
  layer?: string
  children?: ReactNode
}

export function Sheet({ onClose, wide = false, dismissible = true, layer, children }: SheetProps) {
  const { pending } = useNetwork()
  const latest = useRef(onClose)
  latest.current = onClose

  // While a consent request waits, Escape is the consent dialog's.
  const listening = dismissible && pending === null
  useEffect(() => {
    if (!listening) return
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return
      consumeEscape(event)
      latest.current()
    }
    window.addEventListener('keydown', onKey, true)
    return () => window.removeEventListener('keydown', onKey, true)
  }, [listening])

  return (
    <div
      className={layer ? `sheet-backdrop ${layer}` : 'sheet-backdrop'}
      onMouseDown={(event) => {
        if (dismissible && event.target === event.currentTarget) onClose()
      }}
    >
      <div className={wide ? 'sheet wide' : 'sheet'} role="dialog" aria-modal="true">
        {children}
      </div>
    </div>
  )
}
