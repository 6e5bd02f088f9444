// The one wording of sizes, speeds, times left, ages and counts that
// every screen uses. Sizes and speeds count in units of 1024.

const KiB = 1024
const MiB = 1024 * 1024
const GiB = 1024 * 1024 * 1024

/** Nearest whole number, halves up (also for negative halves). */
function rounded(value: number): number {
  return Math.floor(value + 0.5)
}

/** "1.5 GB" from one GiB up, else whole "MB". */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 MB'
  const g = bytes / GiB
  if (g >= 1) return `${g.toFixed(1)} GB`
  return `${rounded(bytes / MiB)} MB`
}

/** "1.0 MB/s" from one MiB per second up, else whole "KB/s"; "—" for none. */
export function formatSpeed(bytesPerSecond: number): string {
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return '—'
  const m = bytesPerSecond / MiB
  if (m >= 1) return `${m.toFixed(1)} MB/s`
  return `${rounded(bytesPerSecond / KiB)} KB/s`
}

/** "42s left", "3m 5s left", "2h 7m left"; "—" for none. */
export function formatEta(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return '—'
  if (seconds < 60) return `${rounded(seconds)}s left`
  const minutes = Math.floor(seconds / 60)
  if (minutes < 60) return `${minutes}m ${rounded(seconds - minutes * 60)}s left`
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m left`
}

const AGE_UNITS: [number, string][] = [
  [31_536_000, 'year'],
  [2_592_000, 'month'],
  [86_400, 'day'],
  [3_600, 'hour'],
  [60, 'minute'],
]

/**
 * "just now" under 45 seconds, else the age in its largest whole unit
 * ("3 hours ago"). A time in the future is "just now"; a time that is not
 * a number gives "—".
 */
export function formatAgo(time: number, now: number = Date.now()): string {
  if (!Number.isFinite(time) || !Number.isFinite(now)) return '—'
  const age = Math.max(0, rounded((now - time) / 1000))
  if (age < 45) return 'just now'
  let n = age
  let unit = 'second'
  for (const [threshold, name] of AGE_UNITS) {
    if (age >= threshold) {
      n = Math.floor(age / threshold)
      unit = name
      break
    }
  }
  return `${n} ${unit}${n === 1 ? '' : 's'} ago`
}

/**
 * The local date at noon of a text that begins with "YYYY-MM-DD"; a month
 * or day out of range rolls over as the calendar does. Null otherwise.
 */
export function parseCalendarDate(text: string): Date | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})/.exec(text)
  if (!match) return null
  const date = new Date(2000, 0, 1, 12, 0, 0, 0)
  // setFullYear, not the constructor: the constructor reads years 0-99 as 1900-1999.
  date.setFullYear(Number(match[1]), Number(match[2]) - 1, Number(match[3]))
  return date
}

/** "12 Mar 2025 · 3 days ago" in the user's locale; "—" for a text without a date. */
export function formatDayAge(text: string, now: number = Date.now(), locale?: string | string[]): string {
  const date = parseCalendarDate(text)
  if (!date) return '—'
  const written = date.toLocaleDateString(locale, { day: 'numeric', month: 'short', year: 'numeric' })
  const days = Math.floor((now - date.getTime()) / 86_400_000)
  if (days < 0) return written
  if (days === 0) return `${written} · today`
  return `${written} · ${days.toLocaleString(locale)} day${days === 1 ? '' : 's'} ago`
}

/** "999", "1.2k", "254k", "1.3M"; "—" for none. */
export function formatCount(count: number): string {
  if (!Number.isFinite(count) || count < 0) return '—'
  if (count < 1_000) return String(count)
  if (count < 1_000_000) return `${(count / 1_000).toFixed(count < 10_000 ? 1 : 0)}k`
  return `${(count / 1_000_000).toFixed(1)}M`
}
