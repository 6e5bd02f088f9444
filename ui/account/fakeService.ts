// Stand-ins for the account service and the keychain, for the page's tests.

import type { TokenState, TokenStore } from './api'

export type Route = 'start' | 'verify' | 'poll'
export interface Answer {
  status: number
  body?: unknown
}

/**
 * The account service as the store sees it through fetch: each route
 * answers from a queue (the last answer repeats), and a route can be held
 * so its answers wait until released.
 */
export class FakeService {
  readonly sent: { route: Route; body: unknown; url: string }[] = []
  private queues: Record<Route, Answer[]> = {
    start: [{ status: 200, body: { attemptId: 'attempt-1' } }],
    verify: [{ status: 200, body: { token: 'token-1', email: 'Ada@Example.com' } }],
    poll: [{ status: 204 }],
  }
  private held: Partial<Record<Route, (() => void)[]>> = {}

  answer(route: Route, ...answers: Answer[]): void {
    this.queues[route] = answers
  }

  /** Answers of this route wait until `release` is called. */
  hold(route: Route): void {
    this.held[route] = []
  }

  release(route: Route): void {
    const waiting = this.held[route] ?? []
    delete this.held[route]
    for (const go of waiting) go()
  }

  count(route: Route): number {
    return this.sent.filter((s) => s.route === route).length
  }

  fetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = String(input)
    const route = (['start', 'verify', 'poll'] as const).find((r) => url.includes(`/api/auth/${r}`))
    if (!route) throw new TypeError('Load failed')
    this.sent.push({ route, url, body: init?.body ? JSON.parse(String(init.body)) : undefined })
    const queue = this.queues[route]
    const next = queue.length > 1 ? queue.shift()! : queue[0]
    const waiting = this.held[route]
    if (waiting) await new Promise<void>((go) => waiting.push(go))
    if (next.status === 0) throw new TypeError('Load failed')
    const body = next.body === undefined ? null : typeof next.body === 'string' ? next.body : JSON.stringify(next.body)
    return new Response(next.status === 204 ? null : body, { status: next.status })
  }
}

export class FakeTokens implements TokenStore {
  saved: string[] = []
  drops = 0
  state: TokenState = 'absent'
  private saving: (() => void)[] | null = null
  holdSaves(): void {
    this.saving = []
  }
  releaseSaves(): void {
    const waiting = this.saving ?? []
    this.saving = null
    for (const go of waiting) go()
  }
  save = async (token: string) => {
    this.saved.push(token)
    if (this.saving) await new Promise<void>((go) => this.saving!.push(go))
  }
  check = async () => this.state
  drop = async () => {
    this.drops++
  }
}
