import { describe, expect, it } from 'vitest'
import { formatAgo, formatBytes, formatCount, formatDayAge, formatEta, formatSpeed, parseCalendarDate } from './format'

const KiB = 1024
const MiB = 1024 ** 2
const GiB = 1024 ** 3

describe('formatBytes', () => {
  it.each<[number, string]>([
    [NaN, '0 MB'],
    [Infinity, '0 MB'],
    [-1, '0 MB'],
    [0, '0 MB'],
    [1, '0 MB'],
    [1023, '0 MB'],
    [MiB / 2 - 1, '0 MB'],
    [MiB / 2, '1 MB'],
    [MiB, '1 MB'],
    [GiB / 2, '512 MB'],
    [GiB - 1, '1024 MB'],
    [GiB, '1.0 GB'],
    [1.5 * GiB, '1.5 GB'],
    [12 * GiB, '12.0 GB'],
    [1610612736, '1.5 GB'],
    [1.04 * GiB, '1.0 GB'],
    [1.06 * GiB, '1.1 GB'],
    [1024 * GiB, '1024.0 GB'],
  ])('%d bytes → %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })
})

describe('formatSpeed', () => {
  it.each<[number, string]>([
    [NaN, '—'],
    [-5, '—'],
    [0, '—'],
    [1, '0 KB/s'],
    [511, '0 KB/s'],
    [512, '1 KB/s'],
    [KiB, '1 KB/s'],
    [1023 * KiB, '1023 KB/s'],
    [1048575, '1024 KB/s'],
    [1048576, '1.0 MB/s'],
    [12.34 * MiB, '12.3 MB/s'],
  ])('%d B/s → %s', (speed, text) => {
    expect(formatSpeed(speed)).toBe(text)
  })
})

describe('formatEta', () => {
  it.each<[number, string]>([
    [NaN, '—'],
    [-1, '—'],
    [0, '—'],
    [0.4, '0s left'],
    [1, '1s left'],
    [42, '42s left'],
    [59.4, '59s left'],
    [59.6, '60s left'],
    [60, '1m 0s left'],
    [119.7, '1m 60s left'],
    [185, '3m 5s left'],
    [3599, '59m 59s left'],
    [3600, '1h 0m left'],
    [2 * 3600 + 7 * 60 + 30, '2h 7m left'],
    [100 * 3600, '100h 0m left'],
  ])('%d s → %s', (seconds, text) => {
    expect(formatEta(seconds)).toBe(text)
  })
})

describe('formatAgo', () => {
  const now = Date.UTC(2025, 5, 15, 12, 0, 0)
  const day = 86_400
  it.each<[number, string]>([
    [-3600, 'just now'],
    [0, 'just now'],
    [44, 'just now'],
    [44.4, 'just now'],
    [44.5, '45 seconds ago'],
    [45, '45 seconds ago'],
    [59, '59 seconds ago'],
    [60, '1 minute ago'],
    [90, '1 minute ago'],
    [120, '2 minutes ago'],
    [3599, '59 minutes ago'],
    [3600, '1 hour ago'],
    [3 * 3600, '3 hours ago'],
    [day - 1, '23 hours ago'],
    [day, '1 day ago'],
    [29 * day, '29 days ago'],
    [30 * day, '1 month ago'],
    [11 * 30 * day, '11 months ago'],
    [364 * day, '12 months ago'],
    [365 * day, '1 year ago'],
    [2 * 365 * day, '2 years ago'],
  ])('%d seconds before → %s', (secondsAgo, text) => {
    expect(formatAgo(now - secondsAgo * 1000, now)).toBe(text)
  })

  it('a time that is not a number gives a dash', () => {
    expect(formatAgo(NaN, now)).toBe('—')
  })

  it('reads the clock when no time is given', () => {
    expect(formatAgo(Date.now() - 3 * 3600 * 1000)).toBe('3 hours ago')
  })
})

describe('parseCalendarDate', () => {
  it.each<[string, [number, number, number] | null]>([
    ['2025-03-12', [2025, 2, 12]],
    ['2025-03-12T08:30:00Z', [2025, 2, 12]],
    ['2025-03-12 and more', [2025, 2, 12]],
    ['2025-02-30', [2025, 2, 2]],
    ['2025-13-01', [2026, 0, 1]],
    ['2025-00-10', [2024, 11, 10]],
    ['0099-01-01', [99, 0, 1]],
    ['2025-3-12', null],
    ['25-03-12', null],
    [' 2025-03-12', null],
    ['12/03/2025', null],
    ['', null],
  ])('%j', (text, parts) => {
    const date = parseCalendarDate(text)
    if (parts === null) return expect(date).toBeNull()
    expect(date).not.toBeNull()
    expect([date!.getFullYear(), date!.getMonth(), date!.getDate(), date!.getHours(), date!.getMinutes()]).toEqual([
      ...parts,
      12,
      0,
    ])
  })
})

describe('formatDayAge', () => {
  const at = (y: number, m: number, d: number, h: number) => new Date(y, m - 1, d, h, 0, 0).getTime()
  it.each<[string, number, string]>([
    ['2025-03-12', at(2025, 3, 12, 9), '12 Mar 2025'],
    ['2025-03-12', at(2025, 3, 12, 12), '12 Mar 2025 · today'],
    ['2025-03-12', at(2025, 3, 12, 18), '12 Mar 2025 · today'],
    ['2025-03-11', at(2025, 3, 12, 9), '11 Mar 2025 · today'],
    ['2025-03-11', at(2025, 3, 12, 12), '11 Mar 2025 · 1 day ago'],
    ['2025-03-12', at(2025, 3, 15, 13), '12 Mar 2025 · 3 days ago'],
    ['2020-01-01T00:00:00Z', at(2025, 3, 12, 13), '1 Jan 2020 · 1,897 days ago'],
    ['2030-01-01', at(2025, 3, 12, 13), '1 Jan 2030'],
    ['soon', at(2025, 3, 12, 13), '—'],
    ['', at(2025, 3, 12, 13), '—'],
  ])('%j at %d (en-GB)', (text, now, expected) => {
    expect(formatDayAge(text, now, 'en-GB')).toBe(expected)
  })
})

describe('formatCount', () => {
  it.each<[number, string]>([
    [NaN, '—'],
    [-1, '—'],
    [0, '0'],
    [999, '999'],
    [1000, '1.0k'],
    [1234, '1.2k'],
    [9949, '9.9k'],
    [9999, '10.0k'],
    [10_000, '10k'],
    [254_000, '254k'],
    [999_999, '1000k'],
    [1_000_000, '1.0M'],
    [1_300_000, '1.3M'],
  ])('%d → %s', (count, text) => {
    expect(formatCount(count)).toBe(text)
  })
})
