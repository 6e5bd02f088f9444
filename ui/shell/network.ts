// The network consent gate: every request the interface makes to the
// internet is asked for by its purpose, answered by the user one at a
// time in the order asked (unless its domain is always allowed), and
// logged with its outcome while it runs. The state lives in
// `NetworkStore`; `NetworkProvider` (NetworkProvider.tsx) gives it to the
// views.

import { API_BASE_URL, hostOf, MODEL_HUB_URL, SITE_URL, SYNC_HOST } from './settings'
import {
  createIdGenerator,
  isPlainObject,
  readList,
  readObject,
  removeKey,
  storageKey,
  writeJson,
  type KeyValueStorage,
} from './storage'

export type NetworkPurposeKey = 'model-download' | 'engine' | 'catalog' | 'app-update' | 'sign-in' | 'sync'

export interface NetworkPurpose {
  /** The dialog's heading and the log's label. */
  title: string
  /** The host the request goes to. */
  host: string
  /** What is sent. */
  what: string
  /** What is not. */
  never: string
}

/** The purposes, in the order every derived list follows. */
export const NETWORK_PURPOSES: Readonly<Record<NetworkPurposeKey, NetworkPurpose>> = Object.freeze({
  'model-download': {
    title: 'Download model weights',
    host: hostOf(MODEL_HUB_URL),
    what: 'A request for the model file. The download is anonymous.',
    never: 'No account, no identifiers, and none of your chats or prompts.',
  },
  engine: {
    title: 'Download the inference engine',
    host: hostOf(SITE_URL),
    what: 'The engine that runs models on this machine. About 10 MB, fetched once.',
    never: 'No account, no identifiers, and nothing you have typed.',
  },
  catalog: {
    title: 'Check the model list',
    host: hostOf(API_BASE_URL),
    what: 'One small file describing the models on offer: their sizes, licences and how popular they are.',
    never: 'No account, no identifiers, nothing you have typed.',
  },
  'app-update': {
    title: 'Check for a new version',
    host: hostOf(SITE_URL),
    what: 'A request for a small file naming the current version.',
    never: 'No account, no identifiers, and no record of how you use the app.',
  },
  'sign-in': {
    title: 'Sign in',
    host: hostOf(API_BASE_URL),
    what: 'Your email address, so a sign-in code can be mailed to it and a session created.',
    never: 'Your chats stay on this machine.',
  },
  sync: {
    title: 'Sync chats',
    host: SYNC_HOST,
    what: 'Your conversations, encrypted on this machine first. The server stores unreadable ciphertext.',
    never: 'The key never leaves your devices, so the server cannot read any of it.',
  },
})

export const NETWORK_PURPOSE_KEYS = Object.keys(NETWORK_PURPOSES) as NetworkPurposeKey[]

export const NETWORK_LOG_LIMIT = 50

export const CONSENT_KEY = storageKey('network-consent', 2)
export const NETWORK_LOG_KEY = storageKey('network-log', 1)

export type NetworkOutcome = 'running' | 'ok' | 'failed'

export interface NetworkLogEntry {
  id: string
  purpose: string
  host: string
  startedAt: number
  outcome: NetworkOutcome
  endedAt?: number
}

/** Domain to true: the always-allowed domains. */
export type RememberedDomains = Record<string, true>

export function isNetworkPurpose(key: unknown): key is NetworkPurposeKey {
  return typeof key === 'string' && Object.prototype.hasOwnProperty.call(NETWORK_PURPOSES, key)
}

/**
 * The domain consent is remembered under: the last two dot-separated
 * labels of the host. An IP address, or a host of one or two labels, is
 * its own domain; case and a trailing dot do not count.
 */
export function domainOfHost(host: string): string {
  const h = host.trim().toLowerCase().replace(/\.$/, '')
  if (h.includes(':') || /^\d{1,3}(\.\d{1,3}){3}$/.test(h)) return h
  return h.split('.').slice(-2).join('.')
}

export function purposeDomain(purpose: NetworkPurposeKey): string {
  return domainOfHost(NETWORK_PURPOSES[purpose].host)
}

export function purposesForDomain(domain: string): NetworkPurposeKey[] {
  return NETWORK_PURPOSE_KEYS.filter((key) => purposeDomain(key) === domain)
}

export function consentDomains(): string[] {
  return [...new Set(NETWORK_PURPOSE_KEYS.map(purposeDomain))]
}

/** The other purposes one answer for this purpose's domain also covers, or null. */
export function consentCoverageNote(purpose: NetworkPurposeKey): string | null {
  const others = purposesForDomain(purposeDomain(purpose))
    .filter((key) => key !== purpose)
    .map((key) => NETWORK_PURPOSES[key].title.toLowerCase())
  if (others.length === 0) return null
  const list = others.length === 1 ? others[0] : `${others.slice(0, -1).join(', ')} and ${others[others.length - 1]}`
  return `This also covers ${list}. You can change it later in Preferences.`
}

/** The stored always-allowed domains; only entries whose value is true count. */
export function loadRememberedDomains(storage: KeyValueStorage | null): RememberedDomains {
  const stored = readObject<Record<string, unknown>>(CONSENT_KEY, {}, storage)
  const domains: RememberedDomains = {}
  for (const [domain, value] of Object.entries(stored)) if (value === true) domains[domain] = true
  return domains
}

function isLogEntry(value: unknown): value is NetworkLogEntry {
  if (!isPlainObject(value)) return false
  const { id, purpose, host, startedAt, outcome, endedAt } = value
  return (
    typeof id === 'string' &&
    typeof purpose === 'string' &&
    typeof host === 'string' &&
    typeof startedAt === 'number' &&
    Number.isFinite(startedAt) &&
    (outcome === 'running' || outcome === 'ok' || outcome === 'failed') &&
    (endedAt === undefined || (typeof endedAt === 'number' && Number.isFinite(endedAt)))
  )
}

/**
 * The stored log, newest first. An entry still "running" belonged to a
 * page that ended before its request did: it reads as "failed" and keeps
 * no end time. Entries that are not log entries are left out, so a
 * damaged record cannot break the views that draw the log.
 */
export function loadNetworkLog(storage: KeyValueStorage | null): NetworkLogEntry[] {
  return readList<unknown>(NETWORK_LOG_KEY, [], storage)
    .filter(isLogEntry)
    .slice(0, NETWORK_LOG_LIMIT)
    .map((entry) => (entry.outcome === 'running' ? { ...entry, outcome: 'failed' as const } : entry))
}

export interface PendingRequest {
  purpose: NetworkPurposeKey
  resolve: (allow: boolean) => void
  /** Tells one pending request from the next (the dialog starts afresh for each). */
  seq: number
}

export interface NetworkSnapshot {
  remembered: RememberedDomains
  pending: PendingRequest | null
  active: NetworkPurposeKey[]
  log: NetworkLogEntry[]
}

/**
 * The gate's state and operations, kept in the storage given (its errors
 * are dropped by the storage module); the clock is injected.
 */
export class NetworkStore {
  private state: NetworkSnapshot
  private queue: PendingRequest[] = []
  private listeners = new Set<() => void>()
  private nextLogId: () => string
  private nextSeq = 0

  constructor(
    private readonly storage: KeyValueStorage | null,
    private now: () => number = Date.now,
  ) {
    this.nextLogId = createIdGenerator(now)
    this.state = { remembered: loadRememberedDomains(storage), pending: null, active: [], log: loadNetworkLog(storage) }
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  snapshot = (): NetworkSnapshot => this.state

  private set(change: Partial<NetworkSnapshot>): void {
    this.state = { ...this.state, ...change }
    for (const listener of [...this.listeners]) listener()
  }

  /**
   * Asks whether a request of this purpose may run. True at once when its
   * domain is always allowed; otherwise queued behind the requests already
   * waiting and answered by `resolvePending`. A purpose that is not in the
   * table is refused at once: it could never be shown, and waiting for it
   * would stall every request behind it.
   */
  request = (purpose: NetworkPurposeKey): Promise<boolean> => {
    if (!isNetworkPurpose(purpose)) return Promise.resolve(false)
    if (this.state.remembered[purposeDomain(purpose)]) return Promise.resolve(true)
    return new Promise<boolean>((resolve) => {
      this.queue.push({ purpose, resolve, seq: this.nextSeq++ })
      if (!this.state.pending) this.set({ pending: this.queue.shift() ?? null })
    })
  }

  /** Answers the request the dialog shows; the next one in the queue follows. */
  resolvePending = (allow: boolean, remember: boolean): void => {
    const pending = this.state.pending
    if (!pending) return
    pending.resolve(allow)
    let remembered = this.state.remembered
    if (allow && remember) {
      remembered = { ...remembered, [purposeDomain(pending.purpose)]: true }
      writeJson(CONSENT_KEY, remembered, this.storage)
    }
    // Requests queued before this answer are each asked in turn, even
    // when their domain has just been remembered.
    this.set({ remembered, pending: this.queue.shift() ?? null })
  }

  /**
   * Runs work as a request of this purpose: lists it as active and logs it
   * running, then ok or failed. Gives the work's result, or its error
   * unchanged. It does not ask: callers ask with `request` first.
   */
  track = async <T>(purpose: NetworkPurposeKey, work: () => Promise<T>): Promise<T> => {
    if (!isNetworkPurpose(purpose)) throw new Error(`unknown network purpose: ${String(purpose)}`)
    const id = this.nextLogId()
    const entry: NetworkLogEntry = {
      id,
      purpose,
      host: NETWORK_PURPOSES[purpose].host,
      startedAt: this.now(),
      outcome: 'running',
    }
    this.set({ active: [...this.state.active, purpose] })
    this.storeLog([entry, ...this.state.log])
    try {
      const result = await work()
      this.finish(id, 'ok')
      return result
    } catch (error) {
      this.finish(id, 'failed')
      throw error
    } finally {
      const active = [...this.state.active]
      const at = active.indexOf(purpose)
      if (at >= 0) active.splice(at, 1)
      this.set({ active })
    }
  }

  private finish(id: string, outcome: NetworkOutcome): void {
    // An entry that dropped out of the log (cut or cleared) stays out.
    if (!this.state.log.some((e) => e.id === id)) return
    const endedAt = this.now()
    this.storeLog(this.state.log.map((e) => (e.id === id ? { ...e, outcome, endedAt } : e)))
  }

  private storeLog(log: NetworkLogEntry[]): void {
    const kept = log.slice(0, NETWORK_LOG_LIMIT)
    this.set({ log: kept })
    writeJson(NETWORK_LOG_KEY, kept, this.storage)
  }

  forget = (): void => {
    this.set({ remembered: {} })
    removeKey(CONSENT_KEY, this.storage)
  }

  setRemember = (domain: string, on: boolean): void => {
    const remembered = { ...this.state.remembered }
    if (on) remembered[domain] = true
    else delete remembered[domain]
    this.set({ remembered })
    writeJson(CONSENT_KEY, remembered, this.storage)
  }

  clearLog = (): void => {
    this.storeLog([])
  }
}
