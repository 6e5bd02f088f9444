import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Conversation } from '../chat/types'
import { MemoryStorage } from '../test/memoryStorage'
import {
  historyRows,
  lastRequestLine,
  memoryFigures,
  networkSummary,
  readCollapsed,
  shownTitle,
  SIDEBAR_COLLAPSED_KEY,
  syncLine,
  writeCollapsed,
} from './sidebarModel'

const GIB = 1073741824
const MIB = 1048576

// Rows are described by local date text and made inside the test, once
// the time zone is pinned.
type Row = [id: string, updatedAt: string, pinned?: boolean]
function chat(id: string, updatedAt: string, pinned = false): Row {
  return [id, updatedAt, pinned]
}
function conversation([id, updatedAt, pinned = false]: Row): Conversation {
  const at = new Date(updatedAt).getTime()
  return { id, title: id, messages: [{ id: `${id}-m`, role: 'user', content: 'hi' }], createdAt: at, updatedAt: at, pinned }
}

describe('history headings in local time', () => {
  const zone = process.env.TZ
  beforeAll(() => {
    process.env.TZ = 'Europe/Berlin'
  })
  afterAll(() => {
    if (zone === undefined) delete process.env.TZ
    else process.env.TZ = zone
  })
  const headings = (list: Row[], now: string) =>
    historyRows(list.map(conversation), new Date(now).getTime(), 'en-US').map((r) => [r.conversation.id, r.heading])

  it.each([
    [
      'pinned then today, each heading once',
      '2026-06-10T12:00:00',
      [chat('p1', '2026-01-02T10:00:00', true), chat('p2', '2026-06-10T09:00:00', true), chat('a', '2026-06-10T11:00:00'), chat('b', '2026-06-10T08:00:00'), chat('c', '2026-06-10T00:00:00')],
      [['p1', 'Pinned'], ['p2', null], ['a', 'Today'], ['b', null], ['c', null]],
    ],
    [
      'seconds across midnight: today and yesterday',
      '2026-06-10T00:00:20',
      [chat('a', '2026-06-10T00:00:05'), chat('b', '2026-06-09T23:59:55')],
      [['a', 'Today'], ['b', 'Yesterday']],
    ],
    [
      'the spring change: a 23-hour day still counts as one day',
      '2026-03-30T00:30:00',
      [chat('a', '2026-03-29T00:10:00'), chat('b', '2026-03-28T23:59:00'), chat('c', '2026-03-23T12:00:00')],
      [['a', 'Yesterday'], ['b', 'Previous 7 days'], ['c', 'Previous 30 days']],
    ],
    [
      'the autumn change: a 25-hour day',
      '2026-10-26T23:59:00',
      [chat('a', '2026-10-25T00:00:00'), chat('b', '2026-10-24T23:59:00')],
      [['a', 'Yesterday'], ['b', 'Previous 7 days']],
    ],
    [
      'a chat begun this run above the pinned ones: Today comes back below them',
      '2026-06-10T12:00:00',
      [chat('new', '2026-06-10T11:59:00'), chat('p', '2026-05-01T10:00:00', true), chat('old', '2026-06-10T07:00:00')],
      [['new', 'Today'], ['p', 'Pinned'], ['old', 'Today']],
    ],
    [
      'out of date order: a heading on every change of label',
      '2026-06-10T12:00:00',
      [chat('a', '2026-06-10T10:00:00'), chat('b', '2026-04-01T10:00:00'), chat('c', '2026-06-10T09:00:00')],
      [['a', 'Today'], ['b', 'April 2026'], ['c', 'Today']],
    ],
  ])('%s', (_name, now, list, expected) => {
    expect(headings(list, now)).toEqual(expected)
  })

  it('runs in the pinned zone', () => {
    expect(new Date('2026-03-30T12:00:00').getTimezoneOffset()).toBe(-120)
  })

  it('no conversations, no rows', () => {
    expect(historyRows([], Date.now())).toEqual([])
  })
})

describe('the collapsed flag', () => {
  it.each([
    ['1', true],
    ['0', false],
    ['true', false],
    ['', false],
    [null, false],
  ])('stored %j reads as hidden=%s', (stored, hidden) => {
    expect(readCollapsed(new MemoryStorage(stored === null ? {} : { [SIDEBAR_COLLAPSED_KEY]: stored }))).toBe(hidden)
  })

  it('is written as "1" and "0"; storage errors are ignored both ways', () => {
    const storage = new MemoryStorage()
    writeCollapsed(true, storage)
    expect(storage.getItem('kelo:sidebar-collapsed:v1')).toBe('1')
    writeCollapsed(false, storage)
    expect(storage.getItem('kelo:sidebar-collapsed:v1')).toBe('0')
    storage.failWrites = true
    expect(() => writeCollapsed(true, storage)).not.toThrow()
    storage.failReads = true
    expect(readCollapsed(storage)).toBe(false)
  })
})

describe('titles', () => {
  it.each([
    ['<b>bold</b> & co', '<b>bold</b> & co'],
    ['   \t\n ', 'New chat'],
    ['', 'New chat'],
    ['مرحبا بالعالم', 'مرحبا بالعالم'],
  ])('%j shows as %j', (title, shown) => {
    expect(shownTitle(title)).toBe(shown)
  })
})

describe('the sync line', () => {
  it.each([
    [{ syncEnabled: false, lastSyncedAt: 5 }, 'This device only'],
    [{ syncEnabled: true, lastSyncedAt: null }, 'Sync on, not yet run'],
    [{ syncEnabled: true, lastSyncedAt: new Date(2026, 5, 10, 15, 5).getTime() }, 'Synced · 3:05 PM'],
  ])('%j', (account, text) => {
    expect(syncLine(account, 'en-US')).toBe(text)
  })
})

describe('memory figures', () => {
  const report = { total: 16 * GIB, available: 6 * GIB, pressure: 1, swapUsed: 0, model: 2 * GIB, app: 3 * GIB, ok: true }
  const none = { text: null, voice: null }

  it('splits the app into interface and models; no swap row at 0', () => {
    const f = memoryFigures(report, { text: 'Tiny', voice: { name: 'Base', bytes: 512 * MIB } })
    expect(f.summary).toBe('3.0 GB used · 6.0 GB free')
    expect(f.rows.map((r) => [r.label, r.value, r.sub])).toEqual([
      ['This app', '3.0 GB', false],
      ['Interface', '512 MB', true],
      ['Text model', 'Tiny · 2.0 GB', true],
      ['Voice model', 'Base · 512 MB', true],
    ])
    expect(f.machine.map((r) => [r.label, r.value])).toEqual([
      ['Free right now', '6.0 GB'],
      ['This computer', '16.0 GB'],
    ])
    expect(f.pressure).toBe('Memory is comfortable.')
    expect(f.tone).toBe('ok')
  })

  it.each([
    [0, 'ok', 'Memory is comfortable.'],
    [2, 'warn', 'Memory is under pressure.'],
    [4, 'bad', 'Memory is critically low.'],
  ])('pressure %d: tone %s', (pressure, tone, sentence) => {
    const f = memoryFigures({ ...report, pressure }, none)
    expect([f.tone, f.pressure]).toEqual([tone, sentence])
  })

  it('zero figures: an interface of 0, no model size, swap only when above 0', () => {
    const f = memoryFigures({ ...report, app: 0, model: 0, available: 0, total: 0, swapUsed: 0 }, { text: 'Tiny', voice: null })
    expect(f.summary).toBe('0 MB used · 0 MB free')
    expect(f.rows.map((r) => r.value)).toEqual(['0 MB', '0 MB', 'Tiny', 'None loaded'])
    expect(f.machine.map((r) => r.label)).not.toContain('Pushed to disk')
    const swapped = memoryFigures({ ...report, swapUsed: GIB }, none)
    expect(swapped.machine.at(-1)).toEqual({ label: 'Pushed to disk', value: '1.0 GB', sub: false })
  })

  it('a model using more than the app counts the interface as 0, not below', () => {
    expect(memoryFigures({ ...report, app: GIB, model: 2 * GIB }, none).rows[1].value).toBe('0 MB')
  })

  it.each([
    ['missing', {}],
    ['not numbers', { app: 'lots', available: null, total: undefined, model: {}, pressure: 'high' }],
    ['NaN and infinite', { app: NaN, available: Infinity, total: -Infinity, model: NaN, pressure: NaN }],
    ['negative', { app: -5, available: -1, total: -GIB, model: -1, pressure: NaN }],
    ['absurdly large', { app: 1e30, available: 2 ** 60, total: Number.MAX_VALUE, model: 1e300, pressure: Infinity }],
  ])('%s figures show as "—", never NaN', (_name, bad) => {
    const f = memoryFigures(bad as never, { text: 'Tiny', voice: null })
    const all = [f.summary, f.pressure, ...f.rows.map((r) => r.value), ...f.machine.map((r) => r.value)].join(' | ')
    expect(all).not.toMatch(/NaN|Infinity|undefined|null|-\d/)
    expect(f.summary).toBe('— used · — free')
    expect(f.rows.map((r) => r.value)).toEqual(['—', '—', 'Tiny', 'None loaded'])
    expect(f.machine.map((r) => r.value)).toEqual(['—', '—'])
    expect(f.pressure).toBe('—.')
    expect(f.tone).toBe('ok')
  })
})

describe('the network summary', () => {
  it('none running', () => {
    expect(networkSummary([])).toEqual({ live: false, text: 'No network activity', more: 0 })
  })
  it('three running, two of them model downloads: the first host and +2', () => {
    const s = networkSummary(['catalog', 'model-download', 'model-download'])
    expect(s.live).toBe(true)
    expect(s.more).toBe(2)
    expect(s.text).toBe(networkSummary(['catalog']).text)
    expect(s.text).not.toBe('')
  })
  it('the last finished request, newest first, skipping running ones', () => {
    const at = new Date(2026, 2, 4, 9, 7).getTime()
    const log = [
      { id: '3', purpose: 'catalog', host: 'h', startedAt: at + 1, outcome: 'running' as const },
      { id: '2', purpose: 'model-download', host: 'h', startedAt: at, outcome: 'failed' as const },
      { id: '1', purpose: 'catalog', host: 'h', startedAt: at - 1, outcome: 'ok' as const },
    ]
    expect(lastRequestLine(log, 'en-US')).toBe('Last request: Download model weights · Mar 4, 9:07 AM')
    expect(lastRequestLine(log.slice(0, 1))).toBeNull()
  })
})
