// The account: the stored record, the e-mail sign-in with its poll for the
// mailed link, sign-out and the sync switch. State and operations live in
// `AccountStore`; `useAccount` (useAccount.ts) gives them to the views.

import type { ConsentGate } from '../models/store'
import { errorText } from '../shell/bridge'
import { SIGNED_OUT, type AccountRecord } from '../shell/account'
import { isPlainObject, readObject, storageKey, writeJson, type KeyValueStorage } from '../shell/storage'
import {
  codeProblem,
  emailProblem,
  nativeTokens,
  pollSignIn,
  startSignIn,
  syncChats,
  verifySignIn,
  type SignInAnswer,
  type SignInIo,
  type TokenStore,
} from './api'

export const ACCOUNT_KEY = storageKey('account', 1)
export const POLL_MS = 2500
export const ATTEMPT_MS = 600_000
export const NEW_CODE_TEXT = 'Ask for a new code.'

export type AccountBusy = 'code' | 'verify' | 'sync' | null

export interface AccountSnapshot {
  account: AccountRecord
  busy: AccountBusy
  error: string | null
  awaitingCode: boolean
}

/** The stored record over the defaults, field by field; a field of the wrong type keeps its default. */
export function loadAccount(storage: KeyValueStorage | null): AccountRecord {
  const stored = readObject<Record<string, unknown>>(ACCOUNT_KEY, {}, storage)
  const record: AccountRecord = { ...SIGNED_OUT }
  if (!isPlainObject(stored)) return record
  if (typeof stored.email === 'string' || stored.email === null) record.email = stored.email
  if (typeof stored.syncEnabled === 'boolean') record.syncEnabled = stored.syncEnabled
  if ((typeof stored.lastSyncedAt === 'number' && Number.isFinite(stored.lastSyncedAt)) || stored.lastSyncedAt === null)
    record.lastSyncedAt = stored.lastSyncedAt
  return record
}

export function saveAccount(record: AccountRecord, storage: KeyValueStorage | null): void {
  writeJson(ACCOUNT_KEY, record, storage)
}

export interface AccountStoreOptions {
  network: ConsentGate
  /** Where the record is kept (the page's local storage). */
  storage: KeyValueStorage | null
  io?: SignInIo
  tokens?: TokenStore
  now?: () => number
}

interface Attempt {
  id: string
  poll: ReturnType<typeof setInterval>
  limit: ReturnType<typeof setTimeout>
}

export class AccountStore {
  private state: AccountSnapshot
  private listeners = new Set<() => void>()
  private network: ConsentGate
  private storage: KeyValueStorage | null
  private io: SignInIo
  private tokens: TokenStore
  private now: () => number
  private attempt: Attempt | null = null
  // Bumped whenever the attempt is dropped or replaced: an answer that
  // belongs to an older value is ignored.
  private attemptEpoch = 0
  // Bumped by every sign-in and sign-out: a keychain answer asked before
  // one of them says nothing about the account after it.
  private sessionEpoch = 0
  private live = false

  constructor({ network, storage, io, tokens, now }: AccountStoreOptions) {
    this.network = network
    this.storage = storage
    this.io = io ?? { fetch: (input, init) => fetch(input, init) }
    this.tokens = tokens ?? nativeTokens
    this.now = now ?? Date.now
    this.state = { account: loadAccount(storage), busy: null, error: null, awaitingCode: false }
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  snapshot = (): AccountSnapshot => this.state

  private set(change: Partial<AccountSnapshot>): void {
    this.state = { ...this.state, ...change }
    if (change.account) saveAccount(change.account, this.storage)
    for (const listener of [...this.listeners]) listener()
  }

  /**
   * Writes the record and checks once that a signed-in record still has
   * its token. Only a keychain that answers "no token" signs the user out:
   * one that cannot be read (locked, no Secret Service yet) leaves the
   * record as it is.
   */
  start = (): void => {
    this.live = true
    saveAccount(this.state.account, this.storage)
    const epoch = this.sessionEpoch
    void this.tokens.check().then((token) => {
      if (!this.live || epoch !== this.sessionEpoch) return
      if (token === 'absent' && this.state.account.email !== null) this.set({ account: { ...SIGNED_OUT } })
    })
  }

  /** Ends polling; answers that arrive later are ignored. */
  stop = (): void => {
    this.live = false
    this.dropAttempt()
  }

  /** The common frame of the requests that need consent: null when refused or failed. */
  private async runWithConsent<T>(busy: Exclude<AccountBusy, null>, purpose: 'sign-in' | 'sync', work: () => Promise<T>): Promise<T | null> {
    this.set({ error: null })
    if (!(await this.network.request(purpose))) return null
    this.set({ busy })
    try {
      return await this.network.track(purpose, work)
    } catch (error) {
      if (this.live) this.set({ error: errorText(error) })
      return null
    } finally {
      if (this.live) this.set({ busy: null })
    }
  }

  sendCode = async (email: string): Promise<boolean> => {
    const problem = emailProblem(email)
    if (problem) {
      this.set({ error: problem })
      return false
    }
    const epoch = this.attemptEpoch
    const id = await this.runWithConsent('code', 'sign-in', () => startSignIn(email, this.io))
    // Cancelled or signed out meanwhile: that attempt is not taken up.
    if (id === null || !this.live || epoch !== this.attemptEpoch) return false
    this.hold(id)
    return true
  }

  confirmCode = async (code: string): Promise<boolean> => {
    const problem = codeProblem(code)
    if (problem) {
      this.set({ error: problem })
      return false
    }
    const attempt = this.attempt
    if (!attempt) {
      this.set({ error: NEW_CODE_TEXT })
      return false
    }
    const epoch = this.attemptEpoch
    const answer = await this.runWithConsent('verify', 'sign-in', () => verifySignIn(attempt.id, code, this.io))
    // An answer to an attempt left with Back, replaced, or ended by
    // sign-out signs nobody in.
    if (answer === null || !this.live || epoch !== this.attemptEpoch) return false
    return this.finishSignIn(answer)
  }

  cancelSignIn = (): void => {
    this.dropAttempt()
  }

  sync = async (): Promise<void> => {
    const at = await this.runWithConsent('sync', 'sync', () => syncChats(this.now))
    if (at !== null && this.live) this.set({ account: { ...this.state.account, lastSyncedAt: at } })
  }

  setSyncEnabled = async (on: boolean): Promise<void> => {
    if (!on) {
      this.set({ account: { ...this.state.account, syncEnabled: false } })
      return
    }
    if ((await this.network.request('sync')) && this.live) this.set({ account: { ...this.state.account, syncEnabled: true } })
  }

  signOut = (): void => {
    void this.tokens.drop()
    this.dropAttempt()
    this.sessionEpoch++
    this.set({ account: { ...SIGNED_OUT } })
  }

  private hold(id: string): void {
    this.dropAttempt()
    const epoch = this.attemptEpoch
    const poll = setInterval(() => void this.pollOnce(id, epoch), POLL_MS)
    const limit = setTimeout(() => {
      if (epoch === this.attemptEpoch) this.dropAttempt()
    }, ATTEMPT_MS)
    this.attempt = { id, poll, limit }
    this.set({ awaitingCode: true })
  }

  private dropAttempt(): void {
    this.attemptEpoch++
    const attempt = this.attempt
    if (!attempt) return
    clearInterval(attempt.poll)
    clearTimeout(attempt.limit)
    this.attempt = null
    if (this.live) this.set({ awaitingCode: false })
  }

  // Polls overlap when the service is slow; only an answer for the
  // current attempt counts. Not asked through the gate and not logged: it
  // runs only after a code was sent, which needed the "sign-in" consent.
  private async pollOnce(id: string, epoch: number): Promise<void> {
    let answer: SignInAnswer | null = null
    try {
      answer = await pollSignIn(id, this.io)
    } catch {
      answer = null
    }
    if (answer && this.live && epoch === this.attemptEpoch) await this.finishSignIn(answer)
  }

  // The attempt is taken first, so the poll and the code cannot both
  // finish it; a sign-out while the token is being stored wins.
  private async finishSignIn(answer: SignInAnswer): Promise<boolean> {
    this.dropAttempt()
    const epoch = ++this.sessionEpoch
    await this.tokens.save(answer.token)
    if (!this.live || epoch !== this.sessionEpoch) return false
    this.set({ account: { ...this.state.account, email: answer.email } })
    return true
  }
}
