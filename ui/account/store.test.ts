import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { SIGNED_OUT, type AccountRecord } from '../shell/account'
import { CONSENT_KEY, NetworkStore, purposeDomain } from '../shell/network'
import { SYNC_HOST } from '../shell/settings'
import { MemoryStorage } from '../test/memoryStorage'
import { EMAIL_PROBLEM, CODE_PROBLEM, SYNC_MS, type TokenState } from './api'
import { FakeService, FakeTokens, type Answer } from './fakeService'
import { ACCOUNT_KEY, AccountStore, ATTEMPT_MS, NEW_CODE_TEXT, POLL_MS } from './store'

let storage: MemoryStorage
let service: FakeService
let tokens: FakeTokens
let network: NetworkStore
let store: AccountStore
const NOW = 1_750_000_000_000

/** Consent for the sign-in service's domain given once and for all (or not: every request then waits for an answer). */
function setUp({ allow = true, record }: { allow?: boolean; record?: string } = {}) {
  if (allow) storage.setItem(CONSENT_KEY, JSON.stringify({ [purposeDomain('sign-in')]: true }))
  if (record !== undefined) storage.setItem(ACCOUNT_KEY, record)
  network = new NetworkStore(storage, () => Date.now())
  store = new AccountStore({ network, storage, io: { fetch: service.fetch, base: 'http://service.test' }, tokens, now: () => Date.now() })
  store.start()
}

const stored = (): AccountRecord => JSON.parse(storage.getItem(ACCOUNT_KEY) ?? 'null')

/** Sends a code for ada and waits for the attempt. */
async function awaitingCode() {
  expect(await store.sendCode(' ada@example.com ')).toBe(true)
  expect(store.snapshot().awaitingCode).toBe(true)
}

beforeEach(() => {
  vi.useFakeTimers({ now: NOW })
  storage = new MemoryStorage()
  service = new FakeService()
  tokens = new FakeTokens()
})

afterEach(() => {
  store?.stop()
  vi.useRealTimers()
})

describe('at start', () => {
  const signedIn = JSON.stringify({ email: 'ada@example.com', syncEnabled: true, lastSyncedAt: 5 })
  it.each<[string, string | undefined, TokenState, AccountRecord]>([
    ['a signed-in record whose token is gone', signedIn, 'absent', SIGNED_OUT],
    ['a signed-in record whose token is there', signedIn, 'present', { email: 'ada@example.com', syncEnabled: true, lastSyncedAt: 5 }],
    // A locked or missing keychain says nothing about the session.
    ['a signed-in record and a keychain that cannot be read', signedIn, 'unreadable', { email: 'ada@example.com', syncEnabled: true, lastSyncedAt: 5 }],
    ['a signed-out record with sync on', '{"email":null,"syncEnabled":true}', 'absent', { email: null, syncEnabled: true, lastSyncedAt: null }],
    ['nothing stored', undefined, 'absent', SIGNED_OUT],
    ['a record that does not parse', '{"email":', 'absent', SIGNED_OUT],
    ['fields of the wrong type', '{"email":5,"syncEnabled":"yes","lastSyncedAt":"x"}', 'present', SIGNED_OUT],
  ])('%s', async (_, record, state, expected) => {
    tokens.state = state
    setUp({ record })
    await vi.advanceTimersByTimeAsync(0)
    expect(store.snapshot().account).toEqual(expected)
    expect(stored()).toEqual(expected)
  })

  it('a keychain answer that comes after a sign-in is ignored', async () => {
    let answer: (s: TokenState) => void = () => {}
    tokens.check = () => new Promise<TokenState>((r) => (answer = r))
    setUp()
    await awaitingCode()
    expect(await store.confirmCode('123456')).toBe(true)
    answer('absent')
    await vi.advanceTimersByTimeAsync(0)
    expect(store.snapshot().account.email).toBe('Ada@Example.com')
  })
})

describe('sending a code', () => {
  it('sends the trimmed address after the sign-in consent, logged under its purpose', async () => {
    setUp()
    await awaitingCode()
    expect(service.sent).toEqual([{ route: 'start', url: 'http://service.test/api/auth/start', body: { email: 'ada@example.com' } }])
    expect(network.snapshot().log.map((e) => [e.purpose, e.outcome])).toEqual([['sign-in', 'ok']])
    expect(store.snapshot()).toMatchObject({ busy: null, error: null })
  })

  it.each([
    ['no at sign', 'ada.example.com'],
    ['no full stop after the at sign', 'ada@example'],
    ['nothing', '   '],
  ])('refuses %s before asking anything', async (_, email) => {
    setUp({ allow: false })
    expect(await store.sendCode(email)).toBe(false)
    expect(store.snapshot().error).toBe(EMAIL_PROBLEM)
    expect(network.snapshot().pending).toBeNull()
    expect(service.sent).toEqual([])
  })

  it('a refused consent ends it quietly: no request, no error, nothing logged', async () => {
    setUp({ allow: false })
    const sending = store.sendCode('ada@example.com')
    await vi.advanceTimersByTimeAsync(0)
    expect(network.snapshot().pending?.purpose).toBe('sign-in')
    network.resolvePending(false, false)
    expect(await sending).toBe(false)
    expect(store.snapshot()).toMatchObject({ busy: null, error: null, awaitingCode: false })
    expect(service.sent).toEqual([])
    expect(network.snapshot().log).toEqual([])
  })

  it.each<[string, Answer, string]>([
    ['the service\'s own error', { status: 429, body: { error: 'Too many codes; wait a minute.' } }, 'Too many codes; wait a minute.'],
    ['a failure without one', { status: 500, body: 'down' }, 'Could not send a code.'],
    ['a success without an attempt', { status: 200, body: {} }, 'Could not send a code.'],
    ['an unreachable service', { status: 0 }, 'Load failed'],
  ])('%s shows as the error and no attempt is held', async (_, answer, error) => {
    setUp()
    service.answer('start', answer)
    expect(await store.sendCode('ada@example.com')).toBe(false)
    expect(store.snapshot()).toMatchObject({ error, busy: null, awaitingCode: false })
    expect(network.snapshot().log[0].outcome).toBe('failed')
  })

  it('reads busy "code" while the request runs', async () => {
    setUp()
    service.hold('start')
    const sending = store.sendCode('ada@example.com')
    await vi.advanceTimersByTimeAsync(0)
    expect(store.snapshot().busy).toBe('code')
    service.release('start')
    expect(await sending).toBe(true)
    expect(store.snapshot().busy).toBeNull()
  })
})

describe('confirming the code', () => {
  it('signs in: the token goes to the keychain, the address to the record, the attempt ends', async () => {
    setUp()
    await awaitingCode()
    expect(await store.confirmCode(' 123456 ')).toBe(true)
    expect(service.sent[1]).toMatchObject({ route: 'verify', body: { attemptId: 'attempt-1', code: '123456' } })
    expect(tokens.saved).toEqual(['token-1'])
    expect(store.snapshot()).toMatchObject({ awaitingCode: false, busy: null, error: null })
    expect(stored()).toEqual({ email: 'Ada@Example.com', syncEnabled: false, lastSyncedAt: null })
    // The attempt is over: no more polls.
    const polls = service.count('poll')
    await vi.advanceTimersByTimeAsync(POLL_MS * 3)
    expect(service.count('poll')).toBe(polls)
  })

  it.each<[string, Answer, string]>([
    ['a wrong code', { status: 401, body: { error: 'That code is not right.' } }, 'That code is not right.'],
    ['an expired code', { status: 410, body: { error: 'That code has expired. Ask for a new one.' } }, 'That code has expired. Ask for a new one.'],
    ['a failure without a text', { status: 503 }, 'Could not sign in.'],
    ['a success without a session', { status: 200, body: { email: 'ada@example.com' } }, 'Could not sign in.'],
  ])('%s shows the error, signs nobody in and keeps the attempt for another try', async (_, answer, error) => {
    setUp()
    await awaitingCode()
    service.answer('verify', answer)
    expect(await store.confirmCode('123456')).toBe(false)
    expect(store.snapshot()).toMatchObject({ error, busy: null, awaitingCode: true })
    expect(store.snapshot().account.email).toBeNull()
    expect(tokens.saved).toEqual([])
    service.answer('verify', { status: 200, body: { token: 'token-2', email: 'ada@example.com' } })
    expect(await store.confirmCode('654321')).toBe(true)
    expect(tokens.saved).toEqual(['token-2'])
  })

  it.each([['12345'], ['12345a'], ['']])('refuses the code %j before any request', async (code) => {
    setUp()
    await awaitingCode()
    expect(await store.confirmCode(code)).toBe(false)
    expect(store.snapshot().error).toBe(CODE_PROBLEM)
    expect(service.count('verify')).toBe(0)
  })

  it('without an attempt asks for a new code', async () => {
    setUp()
    expect(await store.confirmCode('123456')).toBe(false)
    expect(store.snapshot().error).toBe(NEW_CODE_TEXT)
    expect(service.count('verify')).toBe(0)
  })

  it.each([
    ['Back', () => store.cancelSignIn()],
    ['sign-out', () => store.signOut()],
  ])('an answer that arrives after %s signs nobody in', async (_, leave) => {
    setUp()
    await awaitingCode()
    service.hold('verify')
    const confirming = store.confirmCode('123456')
    await vi.advanceTimersByTimeAsync(0)
    expect(store.snapshot().busy).toBe('verify')
    leave()
    service.release('verify')
    expect(await confirming).toBe(false)
    expect(store.snapshot().account.email).toBeNull()
    expect(stored().email).toBeNull()
    expect(tokens.saved).toEqual([])
    expect(store.snapshot()).toMatchObject({ busy: null, awaitingCode: false })
  })

  it('a start answer that arrives after Back holds no attempt', async () => {
    setUp()
    service.hold('start')
    const sending = store.sendCode('ada@example.com')
    await vi.advanceTimersByTimeAsync(0)
    store.cancelSignIn()
    service.release('start')
    expect(await sending).toBe(false)
    expect(store.snapshot().awaitingCode).toBe(false)
    await vi.advanceTimersByTimeAsync(POLL_MS * 2)
    expect(service.count('poll')).toBe(0)
  })

  it('a sign-out while the token is being stored wins', async () => {
    setUp()
    await awaitingCode()
    tokens.holdSaves()
    const confirming = store.confirmCode('123456')
    await vi.advanceTimersByTimeAsync(0)
    expect(tokens.saved).toEqual(['token-1'])
    store.signOut()
    tokens.releaseSaves()
    expect(await confirming).toBe(false)
    expect(store.snapshot().account).toEqual(SIGNED_OUT)
    expect(tokens.drops).toBe(1)
  })
})

describe('the poll for the mailed link', () => {
  it('takes up a sign-in made through the link at the next poll, then stops', async () => {
    setUp()
    await awaitingCode()
    service.answer('poll', { status: 204 }, { status: 204 }, { status: 200, body: { token: 'link-token', email: 'ada@example.com' } })
    await vi.advanceTimersByTimeAsync(POLL_MS * 2)
    expect(service.count('poll')).toBe(2)
    expect(store.snapshot().account.email).toBeNull()
    await vi.advanceTimersByTimeAsync(POLL_MS)
    expect(store.snapshot().account.email).toBe('ada@example.com')
    expect(tokens.saved).toEqual(['link-token'])
    expect(store.snapshot().awaitingCode).toBe(false)
    expect(service.sent.find((s) => s.route === 'poll')?.url).toBe('http://service.test/api/auth/poll?attemptId=attempt-1')
    // Polls are neither asked nor logged.
    expect(network.snapshot().log).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(POLL_MS * 4)
    expect(service.count('poll')).toBe(3)
    expect(await store.confirmCode('123456')).toBe(false)
    expect(store.snapshot().error).toBe(NEW_CODE_TEXT)
  })

  it('slow polls overlap; their answers after Back are ignored, and one session is stored once', async () => {
    setUp()
    await awaitingCode()
    service.answer('poll', { status: 200, body: { token: 'link-token', email: 'ada@example.com' } })
    service.hold('poll')
    await vi.advanceTimersByTimeAsync(POLL_MS * 3)
    expect(service.count('poll')).toBe(3) // sent on time, none answered yet
    service.release('poll')
    await vi.advanceTimersByTimeAsync(0)
    expect(tokens.saved).toEqual(['link-token'])

    // Once more, and Back before the answers come.
    store.signOut()
    await awaitingCode()
    service.hold('poll')
    await vi.advanceTimersByTimeAsync(POLL_MS * 2)
    store.cancelSignIn()
    service.release('poll')
    await vi.advanceTimersByTimeAsync(POLL_MS * 2)
    expect(store.snapshot().account.email).toBeNull()
    expect(tokens.saved).toEqual(['link-token'])
  })

  it('a poll that fails counts as not yet', async () => {
    setUp()
    await awaitingCode()
    service.answer('poll', { status: 0 }, { status: 500 }, { status: 200, body: 'not json' }, { status: 200, body: { token: 't', email: 'a@b.c' } })
    await vi.advanceTimersByTimeAsync(POLL_MS * 3)
    expect(store.snapshot().account.email).toBeNull()
    await vi.advanceTimersByTimeAsync(POLL_MS)
    expect(store.snapshot().account.email).toBe('a@b.c')
    expect(store.snapshot().error).toBeNull()
  })

  it('ends 600 seconds after the code was sent', async () => {
    setUp()
    await awaitingCode()
    await vi.advanceTimersByTimeAsync(ATTEMPT_MS - 1)
    expect(store.snapshot().awaitingCode).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(store.snapshot().awaitingCode).toBe(false)
    const polls = service.count('poll')
    expect(polls).toBeGreaterThanOrEqual(Math.floor((ATTEMPT_MS - 1) / POLL_MS))
    await vi.advanceTimersByTimeAsync(POLL_MS * 2)
    expect(service.count('poll')).toBe(polls)
    expect(await store.confirmCode('123456')).toBe(false)
    expect(store.snapshot().error).toBe(NEW_CODE_TEXT)
  })

  it('stops when the store goes away', async () => {
    setUp()
    await awaitingCode()
    store.stop()
    await vi.advanceTimersByTimeAsync(POLL_MS * 2)
    expect(service.count('poll')).toBe(0)
  })
})

describe('sync and sign-out', () => {
  async function signedIn() {
    setUp()
    await awaitingCode()
    expect(await store.confirmCode('123456')).toBe(true)
  }

  it('switching sync on asks the sync consent and logs nothing; off asks nothing', async () => {
    await signedIn()
    network.forget() // the product's domain is no longer always allowed
    const before = network.snapshot().log.length
    const on = store.setSyncEnabled(true)
    await vi.advanceTimersByTimeAsync(0)
    expect(network.snapshot().pending?.purpose).toBe('sync')
    network.resolvePending(false, false)
    await on
    expect(store.snapshot().account.syncEnabled).toBe(false)
    const again = store.setSyncEnabled(true)
    await vi.advanceTimersByTimeAsync(0)
    network.resolvePending(true, false)
    await again
    expect(stored().syncEnabled).toBe(true)
    await store.setSyncEnabled(false)
    expect(network.snapshot().pending).toBeNull()
    expect(stored().syncEnabled).toBe(false)
    expect(network.snapshot().log).toHaveLength(before)
    expect(store.snapshot().busy).toBeNull()
  })

  it('"Sync now" takes 800 ms, logs a sync entry and records the time', async () => {
    await signedIn()
    network.setRemember(purposeDomain('sync'), true)
    const syncing = store.sync()
    await vi.advanceTimersByTimeAsync(0)
    expect(store.snapshot().busy).toBe('sync')
    await vi.advanceTimersByTimeAsync(SYNC_MS)
    await syncing
    expect(store.snapshot().busy).toBeNull()
    expect(stored().lastSyncedAt).toBe(NOW + SYNC_MS)
    expect(network.snapshot().log[0]).toMatchObject({ purpose: 'sync', host: SYNC_HOST, outcome: 'ok' })
    expect(service.sent.map((s) => s.route)).toEqual(['start', 'verify'])
  })

  it('sign-out clears the token and returns the record to its defaults', async () => {
    await signedIn()
    store.signOut()
    expect(tokens.drops).toBe(1)
    expect(store.snapshot().account).toEqual(SIGNED_OUT)
    expect(stored()).toEqual(SIGNED_OUT)
  })
})
