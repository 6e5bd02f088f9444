// What the sidebar shows, worked out apart from drawing it: the history's
// group headings, the stored collapsed flag, the sync line, the memory
// figures and the network summary.

import type { MemoryReport } from './bridge'
import { NEW_CHAT_TITLE, historyGrouper } from '../chat/conversations'
import type { Conversation } from '../chat/types'
import type { AccountRecord } from './account'
import { formatBytes } from './format'
import { isNetworkPurpose, NETWORK_PURPOSES, type NetworkLogEntry, type NetworkPurposeKey } from './network'
import { THIS_MACHINE } from './platform'
import { readFlag, storageKey, writeFlag, type KeyValueStorage } from './storage'
import { pressureLabel, pressureTone, type PressureTone } from '../models/useMemoryReport'

// ---- the collapsed flag -----------------------------------------------------

export const SIDEBAR_COLLAPSED_KEY = storageKey('sidebar-collapsed', 1)

/** Hidden only when the stored text is exactly "1"; anything else, or a failed read, is shown. */
export function readCollapsed(storage: KeyValueStorage | null): boolean {
  return readFlag(SIDEBAR_COLLAPSED_KEY, false, storage)
}

export function writeCollapsed(collapsed: boolean, storage: KeyValueStorage | null): void {
  writeFlag(SIDEBAR_COLLAPSED_KEY, collapsed, storage)
}

// ---- the history -------------------------------------------------------------

export const PINNED_GROUP = 'Pinned'

export interface HistoryRow {
  conversation: Conversation
  /** The group heading drawn before this row, or null when it continues the group above. */
  heading: string | null
}

/**
 * The rows in the store's order, each with its group label; a heading is
 * drawn whenever the label differs from the row before (so a label can
 * come back further down when the store's order is not by date).
 */
export function historyRows(list: Conversation[], now: number = Date.now(), locale?: string | string[]): HistoryRow[] {
  let previous: string | null = null
  const group = historyGrouper(now, locale)
  return list.map((conversation) => {
    const label = conversation.pinned === true ? PINNED_GROUP : group(conversation.updatedAt)
    const heading = label === previous ? null : label
    previous = label
    return { conversation, heading }
  })
}

/** The title a row shows: the stored one, or "New chat" when it holds nothing but white space. */
export function shownTitle(title: string): string {
  return title.trim() === '' ? NEW_CHAT_TITLE : title
}

// ---- the sync line -------------------------------------------------------------

export function syncLine(account: Pick<AccountRecord, 'syncEnabled' | 'lastSyncedAt'>, locale?: string | string[]): string {
  if (!account.syncEnabled) return 'This device only'
  if (account.lastSyncedAt === null) return 'Sync on, not yet run'
  const time = new Date(account.lastSyncedAt).toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' })
  return `Synced · ${time}`
}

// ---- memory ---------------------------------------------------------------------

/** What the memory widget says of a figure it cannot trust. */
export const NO_FIGURE = '—'

// Past a petabyte a memory figure is a fault in the report, not memory.
const MAX_BYTES = 2 ** 50

/** A byte count that can be shown: a finite number from 0 up to a petabyte. */
function usable(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 && value <= MAX_BYTES
}

function bytesText(value: unknown): string {
  return usable(value) ? formatBytes(value) : NO_FIGURE
}

/** The loaded models as the sidebar is told of them. */
export interface LoadedModels {
  text: string | null
  voice: { name: string; bytes: number } | null
}

export interface MemoryLine {
  label: string
  value: string
  sub: boolean
}

export interface MemoryFigures {
  tone: PressureTone
  /** The button's text: "{app} used · {available} free". */
  summary: string
  rows: MemoryLine[]
  /** Rows after the separator. */
  machine: MemoryLine[]
  /** The closing sentence, with its full stop. */
  pressure: string
}

/**
 * The memory widget's texts for a report. Every figure that is missing,
 * not a number, negative or absurdly large shows as "—".
 */
export function memoryFigures(report: Partial<MemoryReport>, loaded: LoadedModels): MemoryFigures {
  const { app, model, available, total, swapUsed, pressure } = report
  const voiceBytes = loaded.voice ? loaded.voice.bytes : 0
  const interfaceBytes =
    usable(app) && usable(model) && usable(voiceBytes) ? Math.max(0, app - model - voiceBytes) : undefined
  const textModel =
    loaded.text === null ? 'None loaded' : usable(model) && model > 0 ? `${loaded.text} · ${formatBytes(model)}` : loaded.text
  const voiceModel = loaded.voice === null ? 'None loaded' : `${loaded.voice.name} · ${bytesText(loaded.voice.bytes)}`
  const machine: MemoryLine[] = [
    { label: 'Free right now', value: bytesText(available), sub: false },
    { label: THIS_MACHINE[0].toUpperCase() + THIS_MACHINE.slice(1), value: bytesText(total), sub: false },
  ]
  if (usable(swapUsed) && swapUsed > 0) machine.push({ label: 'Pushed to disk', value: formatBytes(swapUsed), sub: false })
  const known = typeof pressure === 'number' && Number.isFinite(pressure)
  return {
    tone: known ? pressureTone(pressure) : 'ok',
    summary: `${bytesText(app)} used · ${bytesText(available)} free`,
    rows: [
      { label: 'This app', value: bytesText(app), sub: false },
      { label: 'Interface', value: bytesText(interfaceBytes), sub: true },
      { label: 'Text model', value: textModel, sub: true },
      { label: 'Voice model', value: voiceModel, sub: true },
    ],
    machine,
    pressure: known ? `${pressureLabel(pressure)}.` : `${NO_FIGURE}.`,
  }
}

// ---- network -----------------------------------------------------------------------

export interface NetworkSummary {
  live: boolean
  /** The first running request's host, or "No network activity". */
  text: string
  /** How many requests run besides the first (0 for none). */
  more: number
}

export function networkSummary(active: NetworkPurposeKey[]): NetworkSummary {
  if (active.length === 0) return { live: false, text: 'No network activity', more: 0 }
  return { live: true, text: NETWORK_PURPOSES[active[0]].host, more: active.length - 1 }
}

/** "Last request: {title} · {time}" of the newest finished entry, or null. */
export function lastRequestLine(log: NetworkLogEntry[], locale?: string | string[]): string | null {
  const entry = log.find((e) => e.outcome === 'ok' || e.outcome === 'failed')
  if (!entry) return null
  const title = isNetworkPurpose(entry.purpose) ? NETWORK_PURPOSES[entry.purpose].title : entry.purpose
  return `Last request: ${title} · ${logTime(entry.startedAt, locale)}`
}

/** A log entry's time: short month, day, hour and two-digit minutes. */
export function logTime(time: number, locale?: string | string[]): string {
  return new Date(time).toLocaleString(locale, { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' })
}
