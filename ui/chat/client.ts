// The page's only client of the local engine's chat interface: streamed
// replies, short titles and the thinking-support probe. Every request goes
// to 127.0.0.1 at the port of the running engine with its per-start key;
// loopback traffic passes neither the consent gate nor the network log.

import { errorText } from '../shell/bridge'
import { cleanTitle } from './titles'
import { SseDecoder, type SseEvent } from './sse'
import { cutText } from './text'

export const SYSTEM_PROMPT =
  "You are a helpful assistant running entirely on the user's own computer, with no internet access. Be concise and direct. If a question needs current information or a web lookup, say plainly that you cannot check and answer from general knowledge instead."

export const MAX_OUTPUT_TOKENS = 2048
export const QUICK_MODE_OPTIONS = { reasoning_effort: 'none' } as const
export const MODEL_NAME = 'local-model'

export const TITLE_INSTRUCTION =
  'You write short titles for chat conversations. Reply with a title of at most six words. No quotes, no punctuation at the end, no preamble, no explanation.'
export const SALVAGE_INSTRUCTION =
  'Reply with nothing but a title of three to six words naming what this conversation is about.'

/** How much of the text a title request carries. */
export const TITLE_SOURCE_LIMIT = 900

/** Statuses answered by sending the request again, at most twice. */
const RETRY_DELAYS_MS = [2000, 4000]
const RETRY_AFTER_LIMIT_MS = 60_000

/** Where the running engine listens and the key it was started with. */
export interface EngineAccess {
  port: number
  /** The engine's per-start key (`apiKey` of `start_server`); null when unknown. */
  apiKey: string | null
}

export interface ImagePart {
  type: 'image'
  /** A PNG or JPEG data URI with base64 data. */
  image: string
}

export interface TextPart {
  type: 'text'
  text: string
}

export interface PromptMessage {
  role: 'user' | 'assistant'
  content: string | Array<ImagePart | TextPart>
}

export interface ChatStream {
  /** The reply's text pieces in arrival order. Fails only when the connection breaks after a piece came. */
  textStream: AsyncIterable<string>
  /** Cancels the request; the stream then ends without an error. */
  abort(): void
  /**
   * Once the stream has ended without an error: the text of what went
   * wrong, or null. Set when the request failed before the reply started
   * (the engine's own message for an error status) and when the engine
   * sent an error in the stream; null after a clean end or an abort.
   */
  failure(): string | null
}

export type TitleResult = { ok: true; title: string } | { ok: false; reason: 'thinking' | 'unusable' | 'unreachable' }

/** The I/O the client uses; tests pass fakes. */
export interface ClientDeps {
  fetch: (url: string, init: RequestInit) => Promise<Response>
  /** Resolves after ms, or early once the signal aborts. */
  sleep: (ms: number, signal: AbortSignal) => Promise<void>
  now: () => number
  log: (...args: unknown[]) => void
}

function realSleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve()
    const timer = setTimeout(done, ms)
    signal.addEventListener('abort', done, { once: true })
    function done() {
      clearTimeout(timer)
      signal.removeEventListener('abort', done)
      resolve()
    }
  })
}

export const defaultClientDeps: ClientDeps = {
  fetch: (url, init) => fetch(url, init),
  sleep: realSleep,
  now: () => Date.now(),
  log: (...args) => console.warn(...args),
}

function engineUrl(engine: EngineAccess, path: string): string {
  return `http://127.0.0.1:${engine.port}${path}`
}

function authHeaders(engine: EngineAccess): Record<string, string> {
  return engine.apiKey ? { Authorization: `Bearer ${engine.apiKey}` } : {}
}

type WireContent = string | Array<{ type: 'image_url'; image_url: { url: string } } | { type: 'text'; text: string }>

function wireContent(content: PromptMessage['content']): WireContent {
  if (typeof content === 'string') return content
  const parts: Exclude<WireContent, string> = []
  for (const part of content) {
    if (part.type === 'image') parts.push({ type: 'image_url', image_url: { url: part.image } })
    else if (part.text !== '') parts.push({ type: 'text', text: part.text })
  }
  return parts
}

/** The JSON body of a streamed reply, keys in the engine's expected order. */
export function chatRequestBody(messages: PromptMessage[], thinking: boolean): string {
  return JSON.stringify({
    model: MODEL_NAME,
    max_tokens: MAX_OUTPUT_TOKENS,
    temperature: 0.7,
    ...(thinking ? {} : QUICK_MODE_OPTIONS),
    messages: [
      { role: 'system', content: SYSTEM_PROMPT },
      ...messages.map((m) => ({ role: m.role, content: wireContent(m.content) })),
    ],
    stream: true,
  })
}

/** The JSON body of a title request. */
export function titleRequestBody(text: string, instruction: string, temperature: number): string {
  return JSON.stringify({
    model: MODEL_NAME,
    messages: [
      { role: 'system', content: instruction },
      { role: 'user', content: `${cutText(text, TITLE_SOURCE_LIMIT)}\n\n---\n${instruction}` },
    ],
    chat_template_kwargs: { enable_thinking: false },
    max_tokens: 48,
    temperature,
    stream: false,
  })
}

function isRetryable(status: number): boolean {
  return status === 408 || status === 409 || status === 429 || status >= 500
}

/** The wait a retry-after header names, when it is under a minute. */
export function retryAfterMs(header: string | null, now: number): number | null {
  if (header === null) return null
  const text = header.trim()
  let ms: number
  if (/^\d+$/.test(text)) ms = Number(text) * 1000
  else {
    const date = Date.parse(text)
    if (Number.isNaN(date)) return null
    ms = Math.max(0, date - now)
  }
  return ms < RETRY_AFTER_LIMIT_MS ? ms : null
}

/** The engine's own message for an error status, else the status. */
async function statusText(response: Response): Promise<string> {
  try {
    const body = JSON.parse(await response.text()) as { error?: { message?: unknown } }
    const message = body?.error?.message
    if (typeof message === 'string' && message.trim() !== '') return message
  } catch {
    // Not JSON: the status has to do.
  }
  return `The engine answered with status ${response.status}`
}

/** A reply with a success status that carried no data at all. */
export const NO_DATA_TEXT = 'The engine answered, but its reply held no data'

function reachText(error: unknown): string {
  return `Could not reach the engine: ${errorText(error)}`
}

/** A one-reader queue of pieces: pushes never wait, the reader waits for the next piece or the end. */
class PieceQueue {
  private items: string[] = []
  private head = 0
  private state: 'open' | 'ended' | 'failed' = 'open'
  private error: Error | null = null
  private wake: (() => void) | null = null

  push(piece: string): void {
    if (this.state !== 'open') return
    this.items.push(piece)
    this.signal()
  }

  end(): void {
    if (this.state !== 'open') return
    this.state = 'ended'
    this.signal()
  }

  /** Ends now: pieces not yet handed out are dropped. */
  stop(): void {
    this.items = []
    this.head = 0
    this.end()
  }

  fail(error: Error): void {
    if (this.state !== 'open') return
    this.state = 'failed'
    this.error = error
    this.signal()
  }

  private signal(): void {
    const wake = this.wake
    this.wake = null
    wake?.()
  }

  async *pieces(): AsyncGenerator<string> {
    for (;;) {
      if (this.head < this.items.length) {
        const piece = this.items[this.head]
        this.items[this.head++] = ''
        yield piece
        continue
      }
      if (this.state === 'failed') throw this.error
      if (this.state === 'ended') return
      await new Promise<void>((resolve) => (this.wake = resolve))
    }
  }
}

interface ChunkShape {
  error?: { message?: unknown }
  choices?: Array<{ delta?: { content?: unknown } }>
}

/**
 * Opens one streamed chat completion and sends it at once. `thinking` is
 * true in think mode; quick mode asks for no reasoning.
 */
export function streamChat(
  engine: EngineAccess,
  messages: PromptMessage[],
  thinking: boolean,
  deps: ClientDeps = defaultClientDeps,
): ChatStream {
  const controller = new AbortController()
  const signal = controller.signal
  const queue = new PieceQueue()
  let failure: string | null = null
  const body = chatRequestBody(messages, thinking)

  const fail = (text: string, detail?: unknown) => {
    failure ??= text
    deps.log('chat request failed:', text, detail ?? '')
  }

  const onEvent = (event: SseEvent, delivered: { count: number; events: number }): boolean => {
    if (event.type !== 'message') return false
    delivered.events++
    if (event.data === '[DONE]') return true
    let chunk: ChunkShape
    try {
      chunk = JSON.parse(event.data) as ChunkShape
    } catch {
      deps.log('chat stream: unreadable chunk', event.data)
      return false
    }
    if (chunk && typeof chunk === 'object' && chunk.error) {
      const message = typeof chunk.error.message === 'string' ? chunk.error.message : JSON.stringify(chunk.error)
      fail(message, chunk.error)
      return false
    }
    const content = chunk?.choices?.[0]?.delta?.content
    if (typeof content === 'string' && content !== '') {
      delivered.count++
      queue.push(content)
    }
    return false
  }

  const read = async (response: Response) => {
    const delivered = { count: 0, events: 0 }
    if (!response.body) {
      fail(NO_DATA_TEXT)
      return
    }
    const reader = response.body.getReader()
    let done = false
    const decoder = new SseDecoder((event) => {
      if (!done && onEvent(event, delivered)) done = true
    })
    try {
      while (!done) {
        const { done: ended, value } = await reader.read()
        if (ended) break
        decoder.push(value)
      }
      if (!done) decoder.finish()
      // A success status and not one event: say so rather than show an empty reply.
      if (delivered.events === 0 && !signal.aborted) fail(NO_DATA_TEXT)
    } catch (error) {
      if (signal.aborted) return
      const text = errorText(error)
      if (delivered.count > 0) {
        deps.log('chat stream broke:', text)
        queue.fail(new Error(text))
      } else fail(reachText(error), error)
      return
    }
    // After "[DONE]" nothing more is read; let the connection go.
    reader.cancel().catch(() => {})
  }

  const run = async () => {
    for (let attempt = 0; ; attempt++) {
      if (signal.aborted) return
      let response: Response
      try {
        response = await deps.fetch(engineUrl(engine, '/v1/chat/completions'), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', ...authHeaders(engine) },
          body,
          signal,
        })
      } catch (error) {
        // A refused connection is not sent again.
        if (!signal.aborted) fail(reachText(error), error)
        return
      }
      if (response.ok) return read(response)
      if (isRetryable(response.status) && attempt < RETRY_DELAYS_MS.length) {
        const wait = retryAfterMs(response.headers.get('retry-after'), deps.now()) ?? RETRY_DELAYS_MS[attempt]
        response.body?.cancel().catch(() => {})
        await deps.sleep(wait, signal)
        continue
      }
      fail(await statusText(response))
      return
    }
  }

  run()
    .catch((error) => {
      if (!signal.aborted) fail(errorText(error), error)
    })
    .finally(() => queue.end())

  return {
    textStream: { [Symbol.asyncIterator]: () => queue.pieces() },
    abort() {
      if (signal.aborted) return
      controller.abort()
      // What was handed out stays; nothing more comes, whatever the fetch does.
      failure = null
      queue.stop()
    },
    failure: () => (signal.aborted ? null : failure),
  }
}

/** The first choice's message text and reasoning of a non-streamed completion. */
export function readCompletion(reply: unknown): { content: string; reasoning: string } {
  const message = (reply as { choices?: Array<{ message?: { content?: unknown; reasoning_content?: unknown } }> })
    ?.choices?.[0]?.message
  return {
    content: typeof message?.content === 'string' ? message.content : '',
    reasoning: typeof message?.reasoning_content === 'string' ? message.reasoning_content : '',
  }
}

/**
 * Asks the engine for a short title of the text. Never fails: a missing
 * title comes back with its reason.
 */
export async function generateTitle(
  engine: EngineAccess,
  text: string,
  options: { salvage?: boolean } = {},
  deps: ClientDeps = defaultClientDeps,
): Promise<TitleResult> {
  const salvage = options.salvage ?? false
  let reached = false
  let thinking = false

  const ask = async (instruction: string, temperature: number): Promise<string | null> => {
    const response = await deps.fetch(engineUrl(engine, '/v1/chat/completions'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...authHeaders(engine) },
      body: titleRequestBody(text, instruction, temperature),
    })
    if (!response.ok) return null
    reached = true
    const { content, reasoning } = readCompletion(await response.json())
    if (content.trim() === '' && reasoning !== '') thinking = true
    return content
  }

  try {
    const first = await ask(TITLE_INSTRUCTION, 0.2)
    const title = first === null ? null : cleanTitle(first, salvage)
    if (title !== null) return { ok: true, title }
    if (salvage) {
      const second = await ask(SALVAGE_INSTRUCTION, 0)
      const retry = second === null ? null : cleanTitle(second, true)
      if (retry !== null) return { ok: true, title: retry }
    }
  } catch (error) {
    deps.log('title request failed:', errorText(error))
  }
  if (reached) return { ok: false, reason: thinking ? 'thinking' : 'unusable' }
  return { ok: false, reason: 'unreachable' }
}

/** Whether the loaded model's chat template supports thinking. Never fails. */
export async function probeThinking(engine: EngineAccess, deps: ClientDeps = defaultClientDeps): Promise<boolean> {
  try {
    const response = await deps.fetch(engineUrl(engine, '/props'), { method: 'GET', headers: authHeaders(engine) })
    if (!response.ok) return false
    const props = (await response.json()) as { chat_template?: unknown }
    return typeof props?.chat_template === 'string' && props.chat_template.includes('enable_thinking')
  } catch {
    return false
  }
}
