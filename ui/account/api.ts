// The sign-in requests to the account service, the checks made before any
// of them, and the native token commands. None of these asks consent: the
// account store does that before calling them.

import { invokeCommand } from '../shell/bridge'
import { API_BASE_URL } from '../shell/settings'

export const EMAIL_PROBLEM = 'That does not look like an email address.'
export const CODE_PROBLEM = 'Enter the 6-digit code.'
export const SEND_FAILED = 'Could not send a code.'
export const SIGN_IN_FAILED = 'Could not sign in.'

/** How the requests reach the service (tests give their own). */
export interface SignInIo {
  fetch: typeof fetch
  base?: string
}

export interface SignInAnswer {
  token: string
  email: string
}

const EMAIL = /^[^@\s]+@[^@\s]+\.[^@\s]+$/

/** Null for one at sign between non-blank parts and a full stop after it; else the problem. */
export function emailProblem(text: string): string | null {
  return EMAIL.test(text.trim()) ? null : EMAIL_PROBLEM
}

/** Null for exactly six decimal digits once trimmed; else the problem. */
export function codeProblem(text: string): string | null {
  return /^[0-9]{6}$/.test(text.trim()) ? null : CODE_PROBLEM
}

/** The service's own `error` text from a failed answer, or the fallback. */
export async function errorFromResponse(response: Response, fallback: string): Promise<string> {
  try {
    const body: unknown = await response.json()
    if (typeof body === 'object' && body !== null && typeof (body as { error?: unknown }).error === 'string')
      return (body as { error: string }).error
  } catch {
    // Not JSON: the fallback says it.
  }
  return fallback
}

const ok = (response: Response) => response.status >= 200 && response.status <= 299

function post(io: SignInIo, path: string, body: object): Promise<Response> {
  return io.fetch(`${io.base ?? API_BASE_URL}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    credentials: 'omit',
  })
}

/** A token and an e-mail, both texts, or null. */
function answerOf(body: unknown): SignInAnswer | null {
  if (typeof body !== 'object' || body === null) return null
  const { token, email } = body as { token?: unknown; email?: unknown }
  return typeof token === 'string' && token !== '' && typeof email === 'string' && email !== '' ? { token, email } : null
}

/** Asks the service to mail a code; answers the attempt id. */
export async function startSignIn(email: string, io: SignInIo): Promise<string> {
  const response = await post(io, '/api/auth/start', { email: email.trim() })
  if (!ok(response)) throw new Error(await errorFromResponse(response, SEND_FAILED))
  const body: unknown = await response.json()
  const id = typeof body === 'object' && body !== null ? (body as { attemptId?: unknown }).attemptId : undefined
  if (typeof id !== 'string' || id === '') throw new Error(SEND_FAILED)
  return id
}

/** Trades the mailed code for a session. */
export async function verifySignIn(attemptId: string, code: string, io: SignInIo): Promise<SignInAnswer> {
  const response = await post(io, '/api/auth/verify', { attemptId, code: code.trim() })
  if (!ok(response)) throw new Error(await errorFromResponse(response, SIGN_IN_FAILED))
  // An answer without a session cannot sign anyone in.
  const answer = answerOf(await response.json())
  if (!answer) throw new Error(SIGN_IN_FAILED)
  return answer
}

/** The session once the mailed link was opened; null while it was not (204, a failure, an answer without one). */
export async function pollSignIn(attemptId: string, io: SignInIo): Promise<SignInAnswer | null> {
  const base = io.base ?? API_BASE_URL
  const response = await io.fetch(`${base}/api/auth/poll?attemptId=${encodeURIComponent(attemptId)}`, { credentials: 'omit' })
  if (response.status === 204 || !ok(response)) return null
  return answerOf(await response.json())
}

export const SYNC_MS = 800

/** The sync placeholder: sends nothing, waits, answers when it finished. */
export function syncChats(now: () => number = Date.now): Promise<number> {
  return new Promise((resolve) => setTimeout(() => resolve(now()), SYNC_MS))
}

// ---- the session token in the system keychain --------------------------

/** Whether the keychain holds a session token. */
export type TokenState = 'present' | 'absent' | 'unreadable'

export interface TokenStore {
  save(token: string): Promise<void>
  /** Tells a keychain without a token from one that could not be read. */
  check(): Promise<TokenState>
  drop(): Promise<void>
}

export const nativeTokens: TokenStore = {
  save: (token) => invokeCommand('store_session_token', { token }).then(
    () => {},
    () => {},
  ),
  check: () =>
    invokeCommand('load_session_token', {}).then(
      (token) => (typeof token === 'string' ? 'present' : 'absent'),
      () => 'unreadable' as const,
    ),
  drop: () => invokeCommand('clear_session_token', {}).then(
    () => {},
    () => {},
  ),
}
