// Test helpers: a scripted stand-in for the engine's HTTP answers and a
// recorder of the requests the chat client makes. Used by the tests only.

import type { ClientDeps } from './client'

export interface RecordedRequest {
  url: string
  method: string
  headers: Record<string, string>
  body: string | null
}

/** One scripted answer: a response, or a thrown failure (a refused connection). */
export type Answer = Response | Error | ((signal: AbortSignal | undefined) => Promise<Response>)

/** A body that delivers the given chunks one read at a time. */
export function chunkedBody(chunks: Array<Uint8Array | string>, opts: { breakAfter?: boolean } = {}): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder()
  let i = 0
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (i < chunks.length) {
        const c = chunks[i++]
        controller.enqueue(typeof c === 'string' ? encoder.encode(c) : c)
      } else if (opts.breakAfter) controller.error(new TypeError('network connection was lost'))
      else controller.close()
    },
  })
}

export function sseResponse(chunks: Array<Uint8Array | string>, opts: { breakAfter?: boolean } = {}): Response {
  return new Response(chunkedBody(chunks, opts), { status: 200, headers: { 'Content-Type': 'text/event-stream' } })
}

export function jsonResponse(value: unknown, status = 200, headers: Record<string, string> = {}): Response {
  return new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json', ...headers } })
}

/** One SSE chunk carrying a content delta. */
export function deltaEvent(content: string): string {
  return `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`
}

export function completion(content: string, reasoning?: string): unknown {
  return { choices: [{ index: 0, message: { role: 'assistant', content, ...(reasoning ? { reasoning_content: reasoning } : {}) } }] }
}

export class FakeEngine {
  readonly requests: RecordedRequest[] = []
  readonly sleeps: number[] = []
  private answers: Answer[] = []
  /** Used when the script has run out. */
  fallback: (() => Answer) | null = null
  /** When set, sleep waits for the abort signal instead of resolving at once. */
  holdSleeps = false
  clock = 1_700_000_000_000

  answer(...answers: Answer[]): this {
    this.answers.push(...answers)
    return this
  }

  readonly deps: ClientDeps = {
    fetch: async (url, init) => {
      const headers: Record<string, string> = {}
      for (const [k, v] of Object.entries((init.headers ?? {}) as Record<string, string>)) headers[k] = v
      this.requests.push({ url, method: init.method ?? 'GET', headers, body: (init.body as string | undefined) ?? null })
      const next = this.answers.shift() ?? this.fallback?.()
      if (!next) throw new TypeError('Load failed')
      if (next instanceof Error) throw next
      if (typeof next === 'function') return next(init.signal ?? undefined)
      return next
    },
    sleep: (ms, signal) => {
      this.sleeps.push(ms)
      if (!this.holdSleeps) return Promise.resolve()
      return new Promise((resolve) => {
        if (signal.aborted) resolve()
        signal.addEventListener('abort', () => resolve(), { once: true })
      })
    },
    now: () => this.clock,
    log: () => {},
  }
}

/** Reads a whole text stream: the pieces, and the error text if reading failed. */
export async function drain(stream: AsyncIterable<string>): Promise<{ pieces: string[]; error: string | null }> {
  const pieces: string[] = []
  try {
    for await (const piece of stream) pieces.push(piece)
    return { pieces, error: null }
  } catch (error) {
    return { pieces, error: error instanceof Error ? error.message : String(error) }
  }
}
