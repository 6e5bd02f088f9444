import { describe, expect, it } from 'vitest'
import {
  NO_DATA_TEXT,
  SALVAGE_INSTRUCTION,
  SYSTEM_PROMPT,
  TITLE_INSTRUCTION,
  generateTitle,
  probeThinking,
  readCompletion,
  retryAfterMs,
  streamChat,
  type PromptMessage,
} from './client'
import { FakeEngine, completion, deltaEvent, drain, jsonResponse, sseResponse } from './fakeEngine'

const ENGINE = { port: 48213, apiKey: 'k3y-per-start' }
const SYS = JSON.stringify(SYSTEM_PROMPT)

describe('streamChat request', () => {
  const PNG = 'data:image/png;base64,iVBORw0KGgo='
  const JPG = 'data:image/jpeg;base64,/9j/4AAQ'
  it.each<[string, PromptMessage[], boolean, string]>([
    [
      'quick mode asks for no reasoning',
      [{ role: 'user', content: 'Hi' }],
      false,
      `{"model":"local-model","max_tokens":2048,"temperature":0.7,"reasoning_effort":"none","messages":[{"role":"system","content":${SYS}},{"role":"user","content":"Hi"}],"stream":true}`,
    ],
    [
      'think mode sends no reasoning_effort key',
      [{ role: 'user', content: 'Hi' }],
      true,
      `{"model":"local-model","max_tokens":2048,"temperature":0.7,"messages":[{"role":"system","content":${SYS}},{"role":"user","content":"Hi"}],"stream":true}`,
    ],
    [
      'an empty reply in the history goes as an empty string',
      [
        { role: 'user', content: 'a' },
        { role: 'assistant', content: '' },
        { role: 'user', content: 'b' },
      ],
      false,
      `{"model":"local-model","max_tokens":2048,"temperature":0.7,"reasoning_effort":"none","messages":[{"role":"system","content":${SYS}},{"role":"user","content":"a"},{"role":"assistant","content":""},{"role":"user","content":"b"}],"stream":true}`,
    ],
    [
      'two images and an empty text give exactly two image parts',
      [{ role: 'user', content: [{ type: 'image', image: PNG }, { type: 'image', image: JPG }, { type: 'text', text: '' }] }],
      false,
      `{"model":"local-model","max_tokens":2048,"temperature":0.7,"reasoning_effort":"none","messages":[{"role":"system","content":${SYS}},{"role":"user","content":[{"type":"image_url","image_url":{"url":"${PNG}"}},{"type":"image_url","image_url":{"url":"${JPG}"}}]}],"stream":true}`,
    ],
    [
      'an image goes before the text',
      [{ role: 'user', content: [{ type: 'image', image: PNG }, { type: 'text', text: 'What is this?' }] }],
      true,
      `{"model":"local-model","max_tokens":2048,"temperature":0.7,"messages":[{"role":"system","content":${SYS}},{"role":"user","content":[{"type":"image_url","image_url":{"url":"${PNG}"}},{"type":"text","text":"What is this?"}]}],"stream":true}`,
    ],
  ])('%s', async (_name, messages, thinking, body) => {
    const engine = new FakeEngine().answer(sseResponse(['data: [DONE]\n\n']))
    const stream = streamChat(ENGINE, messages, thinking, engine.deps)
    await drain(stream.textStream)
    expect(engine.requests).toEqual([
      {
        url: 'http://127.0.0.1:48213/v1/chat/completions',
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer k3y-per-start' },
        body,
      },
    ])
  })

  it('sends the request at once, before anything is read', async () => {
    const engine = new FakeEngine().answer(sseResponse(['data: [DONE]\n\n']))
    streamChat(ENGINE, [{ role: 'user', content: 'x' }], false, engine.deps)
    await Promise.resolve()
    expect(engine.requests).toHaveLength(1)
  })
})

// Each stream is fed as bytes, cut in two at every offset (and once a
// byte at a time), so line ends, "[DONE]" and characters split across
// reads all have to be reassembled.
describe('reading the event stream', () => {
  const enc = new TextEncoder()
  const chunk = (content: unknown) => JSON.stringify({ choices: [{ delta: { content } }] })
  it.each<[string, string, string[], string | null]>([
    ['LF line ends', `data: ${chunk('Hel')}\n\ndata: ${chunk('lo')}\n\ndata: [DONE]\n\n`, ['Hel', 'lo'], null],
    ['CRLF line ends', `data: ${chunk('a')}\r\n\r\ndata: ${chunk('b')}\r\n\r\ndata: [DONE]\r\n\r\n`, ['a', 'b'], null],
    ['CR line ends', `data: ${chunk('a')}\r\rdata: ${chunk('b')}\r\rdata: [DONE]\r\r`, ['a', 'b'], null],
    ['comments and other fields are skipped', `: ping\n\nid: 7\nretry: 10\nevent\ndata:${chunk('x')}\n\n:keep-alive\ndata: [DONE]\n\n`, ['x'], null],
    ['a BOM at the start is dropped', `\uFEFFdata: ${chunk('ok')}\n\ndata: [DONE]\n\n`, ['ok'], null],
    ['characters of several bytes arrive whole', `data: ${chunk('é😀')}\n\ndata: ${chunk('漢字')}\n\ndata: [DONE]\n\n`, ['é😀', '漢字'], null],
    ['nothing after [DONE] is used', `data: ${chunk('a')}\n\ndata: [DONE]\n\ndata: ${chunk('late')}\n\n`, ['a'], null],
    ['empty, missing and reasoning deltas give no piece', `data: ${chunk('')}\n\ndata: {"choices":[{"delta":{"reasoning_content":"hm"}}]}\n\ndata: {"choices":[]}\n\ndata: ${chunk('z')}\n\ndata: [DONE]\n\n`, ['z'], null],
    ['an unreadable chunk is skipped', `data: {not json\n\ndata: ${chunk('y')}\n\ndata: [DONE]\n\n`, ['y'], null],
    ['data lines of one event are joined', `data: {"choices":[{"delta":\ndata: {"content":"j"}}]}\n\ndata: [DONE]\n\n`, ['j'], null],
    ['a CRLF split between reads is one line end', `data: {"choices":[{"delta":\r\ndata: {"content":"k"}}]}\r\n\r\ndata: [DONE]\r\n\r\n`, ['k'], null],
    ['an error chunk is kept for the end', `data: ${chunk('part')}\n\ndata: {"error":{"code":500,"message":"context size exceeded","type":"server_error"}}\n\n`, ['part'], 'context size exceeded'],
    ['an event cut off by the end is dropped', `data: ${chunk('a')}\n\ndata: ${chunk('b')}`, ['a'], null],
    ['a named event is not a message', `event: other\ndata: ${chunk('no')}\n\ndata: ${chunk('yes')}\n\ndata: [DONE]\n\n`, ['yes'], null],
  ])('%s', async (_name, text, pieces, failure) => {
    const bytes = enc.encode(text)
    const splits: Uint8Array[][] = []
    for (let k = 0; k <= bytes.length; k++) splits.push([bytes.slice(0, k), bytes.slice(k)])
    splits.push([...bytes].map((b) => Uint8Array.of(b)))
    for (const parts of splits) {
      const engine = new FakeEngine().answer(sseResponse(parts))
      const stream = streamChat(ENGINE, [{ role: 'user', content: 'q' }], false, engine.deps)
      const got = await drain(stream.textStream)
      const where = `split ${parts.map((p) => p.length).join('+')}`
      expect(got, where).toEqual({ pieces, error: null })
      expect(stream.failure(), where).toBe(failure)
    }
  })
})

describe('failures and retries', () => {
  const ok = () => sseResponse([deltaEvent('fine'), 'data: [DONE]\n\n'])
  const status = (code: number, headers: Record<string, string> = {}) =>
    jsonResponse({ error: { code, message: `engine says ${code}`, type: 'server_error' } }, code, headers)
  it.each<[string, Array<Response | Error>, number[], string[], string | null]>([
    ['500 then success', [status(500), ok()], [2000], ['fine'], null],
    ['408, 429, then success', [status(408), status(429), ok()], [2000, 4000], ['fine'], null],
    ['409 with retry-after 1', [status(409, { 'Retry-After': '1' }), ok()], [1000], ['fine'], null],
    ['retry-after of a minute or more is not waited for', [status(503, { 'Retry-After': '60' }), ok()], [2000], ['fine'], null],
    ['retry-after as a date', [status(502, { 'Retry-After': new Date(1_700_000_005_000).toUTCString() }), ok()], [5000], ['fine'], null],
    ['three 5xx: two retries, then the engine message', [status(500), status(503), status(500)], [2000, 4000], [], 'engine says 500'],
    ['400 is not retried', [status(400)], [], [], 'engine says 400'],
    ['an error status without a message', [new Response('oops', { status: 404 })], [], [], 'The engine answered with status 404'],
    ['a refused connection is not retried', [new TypeError('Connection refused')], [], [], 'Could not reach the engine: Connection refused'],
    ['a success status with an empty body', [new Response('', { status: 200 })], [], [], NO_DATA_TEXT],
    ['a success status without a body', [new Response(null, { status: 200 })], [], [], NO_DATA_TEXT],
    ['a success status with only comments', [sseResponse([': ping\n\n'])], [], [], NO_DATA_TEXT],
    ['a success status with [DONE] only is a reply that came out empty', [sseResponse(['data: [DONE]\n\n'])], [], [], null],
  ])('%s', async (_name, answers, sleeps, pieces, failure) => {
    const engine = new FakeEngine().answer(...answers)
    const stream = streamChat(ENGINE, [{ role: 'user', content: 'q' }], false, engine.deps)
    expect(await drain(stream.textStream)).toEqual({ pieces, error: null })
    expect(engine.sleeps).toEqual(sleeps)
    expect(engine.requests).toHaveLength(sleeps.length + 1)
    expect(new Set(engine.requests.map((r) => r.body)).size).toBe(1)
    expect(stream.failure()).toBe(failure)
  })

  it('an abort during the wait sends nothing more and ends quietly', async () => {
    const engine = new FakeEngine().answer(status(503), ok())
    engine.holdSleeps = true
    const stream = streamChat(ENGINE, [{ role: 'user', content: 'q' }], false, engine.deps)
    const reading = drain(stream.textStream)
    await new Promise((r) => setTimeout(r, 5))
    expect(engine.sleeps).toEqual([2000])
    stream.abort()
    expect(await reading).toEqual({ pieces: [], error: null })
    await new Promise((r) => setTimeout(r, 5))
    expect(engine.requests).toHaveLength(1)
    expect(stream.failure()).toBeNull()
  })

  it('an abort mid-reply keeps the pieces so far and ends without an error', async () => {
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const engine = new FakeEngine().answer(async (signal) => {
      const enc = new TextEncoder()
      let sent = false
      const body = new ReadableStream<Uint8Array>({
        async pull(controller) {
          if (!sent) {
            sent = true
            controller.enqueue(enc.encode(deltaEvent('one')))
            return
          }
          await gate
          if (signal?.aborted) controller.error(new DOMException('The operation was aborted.', 'AbortError'))
        },
      })
      return new Response(body, { status: 200 })
    })
    const stream = streamChat(ENGINE, [{ role: 'user', content: 'q' }], false, engine.deps)
    const pieces: string[] = []
    for await (const piece of stream.textStream) {
      pieces.push(piece)
      stream.abort()
      release()
    }
    expect(pieces).toEqual(['one'])
    expect(stream.failure()).toBeNull()
  })

  it('after an abort no piece that arrived but was not yet handed out comes', async () => {
    const engine = new FakeEngine().answer(sseResponse([deltaEvent('a') + deltaEvent('b') + deltaEvent('c'), 'data: [DONE]\n\n']))
    const stream = streamChat(ENGINE, [{ role: 'user', content: 'q' }], false, engine.deps)
    const pieces: string[] = []
    await new Promise((r) => setTimeout(r, 5))
    for await (const piece of stream.textStream) {
      pieces.push(piece)
      stream.abort()
    }
    expect(pieces).toEqual(['a'])
  })

  it('a connection that breaks after a piece fails the reading with its text', async () => {
    const engine = new FakeEngine().answer(sseResponse([deltaEvent('so far')], { breakAfter: true }))
    const stream = streamChat(ENGINE, [{ role: 'user', content: 'q' }], false, engine.deps)
    expect(await drain(stream.textStream)).toEqual({ pieces: ['so far'], error: 'network connection was lost' })
  })

  it('a connection that breaks before any piece ends quietly with a failure', async () => {
    const engine = new FakeEngine().answer(sseResponse([': ping\n\n'], { breakAfter: true }))
    const stream = streamChat(ENGINE, [{ role: 'user', content: 'q' }], false, engine.deps)
    expect(await drain(stream.textStream)).toEqual({ pieces: [], error: null })
    expect(stream.failure()).toBe('Could not reach the engine: network connection was lost')
  })

  it.each([
    ['7', 7000],
    [' 0 ', 0],
    ['59', 59000],
    ['60', null],
    ['soon', null],
    ['-3', null],
  ])('retry-after %j waits %s ms', (header, ms) => {
    expect(retryAfterMs(header, 0)).toBe(ms)
  })
})

describe('generateTitle', () => {
  const title = (content: string, reasoning?: string) => jsonResponse(completion(content, reasoning))
  const body = (text: string, instruction: string, temperature: number) =>
    `{"model":"local-model","messages":[{"role":"system","content":${JSON.stringify(instruction)}},{"role":"user","content":${JSON.stringify(`${text}\n\n---\n${instruction}`)}}],"chat_template_kwargs":{"enable_thinking":false},"max_tokens":48,"temperature":${temperature},"stream":false}`

  it('sends the byte-exact title request with the engine key', async () => {
    const engine = new FakeEngine().answer(title('Trip to Rome'))
    expect(await generateTitle(ENGINE, 'Plan a trip', {}, engine.deps)).toEqual({ ok: true, title: 'Trip to Rome' })
    expect(engine.requests).toEqual([
      {
        url: 'http://127.0.0.1:48213/v1/chat/completions',
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer k3y-per-start' },
        body: body('Plan a trip', TITLE_INSTRUCTION, 0.2),
      },
    ])
  })

  it('salvage asks a second time with its own instruction at temperature 0', async () => {
    const engine = new FakeEngine().answer(title('Sure!'), title('Family trip planning'))
    expect(await generateTitle(ENGINE, 'User: plan', { salvage: true }, engine.deps)).toEqual({ ok: true, title: 'Family trip planning' })
    expect(engine.requests.map((r) => r.body)).toEqual([
      body('User: plan', TITLE_INSTRUCTION, 0.2),
      body('User: plan', SALVAGE_INSTRUCTION, 0),
    ])
  })

  it('carries the first 900 characters, never half a surrogate pair', async () => {
    const engine = new FakeEngine().answer(title('x y'))
    const text = 'a'.repeat(899) + '😀' + 'tail'
    await generateTitle(ENGINE, text, {}, engine.deps)
    const sent = JSON.parse(engine.requests[0].body!).messages[1].content as string
    expect(sent).toBe('a'.repeat(899) + '\n\n---\n' + TITLE_INSTRUCTION)
  })

  it.each<[string, Array<Response | Error>, boolean, unknown, number]>([
    ['unterminated thinking with reasoning text', [title('', 'let me think')], false, { ok: false, reason: 'thinking' }, 1],
    ['unterminated thinking in the content', [title('<think>hmm, a title')], false, { ok: false, reason: 'unusable' }, 1],
    ['salvage: both tries answered 500', [jsonResponse({}, 500), jsonResponse({}, 500)], true, { ok: false, reason: 'unreachable' }, 2],
    ['salvage: success status, unusable answers', [title('.'), title('!')], true, { ok: false, reason: 'unusable' }, 2],
    ['no connection', [new TypeError('Load failed')], true, { ok: false, reason: 'unreachable' }, 1],
    ['an unreadable body after a success status', [new Response('<html>', { status: 200 })], false, { ok: false, reason: 'unusable' }, 1],
    ['without salvage one try only', [title('This conversation is about planning a weekend trip to Rome, with hotels and trains')], false, { ok: false, reason: 'unusable' }, 1],
    ['with salvage the long answer is shortened', [title('This conversation is about planning a weekend trip to Rome, with hotels and trains')], true, { ok: true, title: 'Planning a weekend trip to Rome' }, 1],
  ])('%s', async (_name, answers, salvage, result, requests) => {
    const engine = new FakeEngine().answer(...answers)
    expect(await generateTitle(ENGINE, 'text', { salvage }, engine.deps)).toEqual(result)
    expect(engine.requests).toHaveLength(requests)
  })

  it.each([
    [{ choices: [{ message: { content: 'a', reasoning_content: 'b' } }] }, { content: 'a', reasoning: 'b' }],
    [{ choices: [{ message: { content: null } }] }, { content: '', reasoning: '' }],
    [{}, { content: '', reasoning: '' }],
    [null, { content: '', reasoning: '' }],
  ])('readCompletion(%j)', (reply, parsed) => {
    expect(readCompletion(reply)).toEqual(parsed)
  })
})

describe('probeThinking', () => {
  it.each<[string, Response | Error, boolean]>([
    ['a template that mentions enable_thinking inside a condition', jsonResponse({ chat_template: '{% if enable_thinking is defined %}x{% endif %}' }), true],
    ['a template without it', jsonResponse({ chat_template: '{{ messages }}' }), false],
    ['a chat_template that is not a text', jsonResponse({ chat_template: { enable_thinking: true } }), false],
    ['an error status', jsonResponse({ chat_template: 'enable_thinking' }, 401), false],
    ['an unreadable body', new Response('nope', { status: 200 }), false],
    ['no connection', new TypeError('Load failed'), false],
  ])('%s', async (_name, answer, expected) => {
    const engine = new FakeEngine().answer(answer)
    expect(await probeThinking(ENGINE, engine.deps)).toBe(expected)
    expect(engine.requests[0]).toMatchObject({ url: 'http://127.0.0.1:48213/props', method: 'GET', headers: { Authorization: 'Bearer k3y-per-start' } })
  })
})
