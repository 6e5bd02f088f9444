// Three dots that bounce on the page's clock: a reply's waiting dots and
// the history's busy dots.

import type { AriaRole } from 'react'
import { paintBounce, useStepAnimation } from './frameClock'

export function BouncingDots({ className, title, role, label }: { className: string; title?: string; role?: AriaRole; label?: string }) {
  const ref = useStepAnimation<HTMLSpanElement>(paintBounce)
  return (
    <span ref={ref} className={className} title={title} role={role} aria-label={label}>
      <span />
      <span />
      <span />
    </span>
  )
}
