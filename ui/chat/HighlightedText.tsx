// A text with some of its ranges marked: the matches of a search.

import type { ReactNode } from 'react'
import type { Range } from './search'

export interface HighlightedTextProps {
  text: string
  /** Sorted, neither overlapping nor touching. */
  ranges?: readonly Range[]
}

export function HighlightedText({ text, ranges }: HighlightedTextProps) {
  if (!ranges || ranges.length === 0) return <>{text}</>
  const parts: ReactNode[] = []
  let at = 0
  for (const [start, end] of ranges) {
    if (start > at) parts.push(text.slice(at, start))
    parts.push(<mark key={start}>{text.slice(start, end)}</mark>)
    at = end
  }
  if (at < text.length) parts.push(text.slice(at))
  return <>{parts}</>
}
