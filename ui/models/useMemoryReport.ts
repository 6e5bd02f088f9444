// The native memory report, kept fresh while the view that uses it is
// shown, and the wording of the system's memory pressure.

import { useEffect, useState } from 'react'
import { invokeCommand, type MemoryReport } from '../shell/bridge'

/** How often a shown view asks for a new report. */
export const MEMORY_REPORT_INTERVAL_MS = 5000

/**
 * The last report whose `ok` was set, or null: before the first answer,
 * after an answer that was not ok, and after a failed call. Each user has
 * its own timer; it stops when the user goes away, and a late answer is
 * dropped.
 */
export function useMemoryReport(): MemoryReport | null {
  const [report, setReport] = useState<MemoryReport | null>(null)

  useEffect(() => {
    let live = true
    const ask = () => {
      invokeCommand('memory_report', {}).then(
        (answer) => {
          if (live) setReport(answer && answer.ok ? answer : null)
        },
        () => {
          if (live) setReport(null)
        },
      )
    }
    ask()
    const timer = setInterval(ask, MEMORY_REPORT_INTERVAL_MS)
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [])

  return report
}

/** The sentence for a memory pressure level of the report. */
export function pressureLabel(level: number): string {
  if (level >= 4) return 'Memory is critically low'
  if (level >= 2) return 'Memory is under pressure'
  return 'Memory is comfortable'
}

export type PressureTone = 'ok' | 'warn' | 'bad'

/** The tone that colours a memory pressure level. */
export function pressureTone(level: number): PressureTone {
  if (level >= 4) return 'bad'
  if (level >= 2) return 'warn'
  return 'ok'
}
