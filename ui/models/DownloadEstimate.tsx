import { formatEta, formatSpeed } from '../shell/format'

/**
 * How long the rest of a download would take at the last measured speed,
 * or nothing when there is nothing left to fetch or no speed to go by.
 */
export function DownloadEstimate({ remaining, speed }: { remaining: number; speed: number }) {
  const time = formatEta(remaining / speed).replace(' left', '')
  if (time === '—') return null
  return (
    <p className="estimate">
      About {time} to download at your last speed ({formatSpeed(speed)})
    </p>
  )
}
