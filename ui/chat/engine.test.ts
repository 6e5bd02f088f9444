// The chat client and the send flow against the real engine (llama-server
// built by engine/build) on the tiny fixture model, over loopback with a
// per-start key, started with the arguments the application gives it (as
// the native side builds them, printed by the build's
// kelo_engine_arguments).
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { createServer } from 'node:net'
import { resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import { generateTitle, streamChat, type EngineAccess } from './client'
import { FakeDocuments, FakeFiles } from './fakeFiles'
import { drain } from './fakeEngine'
import { sendMessage } from './send'
import { ConversationStore } from './store'

const ROOT = resolve(__dirname, '../..')
const BUILD = process.env.KELO_BUILD_DIR ?? resolve(ROOT, 'build/local')
const MODEL = resolve(process.env.KELO_FIXTURES_DIR ?? resolve(ROOT, '../shared/fixtures'), 'stories260k.gguf')

function engineFolder(): string {
  try {
    return execFileSync(`${ROOT}/engine/build`, ['--print'], { encoding: 'utf8' }).trim()
  } catch {
    throw new Error(`the engine is not built: run ${ROOT}/engine/build`)
  }
}

/** The engine's arguments as the application builds them, threads chosen for this process's CPUs. */
function engineArguments(model: string, port: number, context: number): string[] {
  let text: string
  try {
    text = execFileSync(`${BUILD}/kelo_engine_arguments`, [model, String(port), String(context)], { encoding: 'utf8' })
  } catch {
    throw new Error(`the native build is missing: build ${BUILD} (kelo_engine_arguments)`)
  }
  return JSON.parse(text) as string[]
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.listen(0, '127.0.0.1', () => {
      const address = server.address()
      server.close(() => (typeof address === 'object' && address ? resolve(address.port) : reject(new Error('no port'))))
    })
  })
}

let child: ChildProcess | null = null
let engine: EngineAccess

beforeAll(async () => {
  const port = await freePort()
  const apiKey = randomBytes(16).toString('hex')
  child = spawn(`${engineFolder()}/llama-server`, engineArguments(MODEL, port, 512), {
    env: { ...process.env, LLAMA_API_KEY: apiKey },
    stdio: 'ignore',
  })
  engine = { port, apiKey }
  const deadline = Date.now() + 30_000
  for (;;) {
    try {
      if ((await fetch(`http://127.0.0.1:${port}/health`)).ok) break
    } catch {
      // Not listening yet.
    }
    if (Date.now() > deadline) throw new Error('the engine did not become healthy within 30 s')
    await new Promise((r) => setTimeout(r, 100))
  }
}, 40_000)

afterAll(async () => {
  if (!child || child.exitCode !== null) return
  const exited = new Promise((r) => child!.once('exit', r))
  child.kill('SIGKILL')
  await exited
})

describe('the real engine', () => {
  it.each([false, true])('streams a reply (thinking %s)', async (thinking) => {
    const stream = streamChat(engine, [{ role: 'user', content: 'Once upon a time' }], thinking)
    const { pieces, error } = await drain(stream.textStream)
    expect(error).toBeNull()
    expect(stream.failure()).toBeNull()
    expect(pieces.length).toBeGreaterThan(0)
    expect(pieces.join('').trim()).not.toBe('')
  }, 120_000)

  it('refuses a request without the engine key, and the reason reaches the caller', async () => {
    const stream = streamChat({ port: engine.port, apiKey: 'wrong' }, [{ role: 'user', content: 'hi' }], false)
    expect(await drain(stream.textStream)).toEqual({ pieces: [], error: null })
    expect(stream.failure()).toMatch(/api key/i)
  })

  it('a prompt beyond the context comes back as the engine message', async () => {
    const stream = streamChat(engine, [{ role: 'user', content: 'word '.repeat(3000) }], false)
    expect((await drain(stream.textStream)).pieces).toEqual([])
    expect(stream.failure()).toMatch(/context/i)
  }, 120_000)

  it('a stop ends the reply at once and frees the engine for the next one', async () => {
    const stream = streamChat(engine, [{ role: 'user', content: 'Once upon a time' }], false)
    const pieces: string[] = []
    for await (const piece of stream.textStream) {
      pieces.push(piece)
      stream.abort()
    }
    expect(pieces).toHaveLength(1)
    expect(stream.failure()).toBeNull()
    const next = streamChat(engine, [{ role: 'user', content: 'The dog' }], false)
    expect((await drain(next.textStream)).pieces.length).toBeGreaterThan(0)
  }, 120_000)

  it('answers a title request; a wrong key is "unreachable"', async () => {
    const result = await generateTitle(engine, 'Once upon a time there was a little dog.', { salvage: true })
    expect(result).not.toEqual({ ok: false, reason: 'unreachable' })
    expect(await generateTitle({ port: engine.port, apiKey: 'wrong' }, 'x')).toEqual({ ok: false, reason: 'unreachable' })
  }, 120_000)

  it('a whole turn through the send flow lands in the conversation with its figures', async () => {
    const store = new ConversationStore({
      files: new FakeFiles(),
      documents: new FakeDocuments(),
      now: Date.now,
      coalesceMs: 1000,
      log: () => {},
      storage: new MemoryStorage(),
    })
    await store.start()
    const speeds: number[] = []
    const titles: string[] = []
    const state = { generatingId: null as string | null, chatError: null as string | null }
    await sendMessage({
      draft: 'Once upon a time',
      generatingId: null,
      engine,
      activeContext: 4096,
      activeModel: { id: 'stories', name: 'Stories' },
      entries: [],
      readsImages: () => false,
      thinkMode: () => 'quick',
      recordTokenSpeed: (_id, tps) => speeds.push(tps),
      conversations: store.snapshot(),
      attachments: { attachments: [], take: () => [] },
      ui: {
        setDraft: () => {},
        setChatError: (t) => (state.chatError = t),
        showChat: () => {},
        setTrimmed: () => {},
        setGeneratingId: (id) => (state.generatingId = id),
        setStopReply: () => {},
        focusComposer: () => {},
      },
      deps: {
        generateTitle: async (e, text) => {
          titles.push(text)
          return generateTitle(e, text)
        },
      },
    })
    const [question, reply] = store.snapshot().messages
    expect(question).toMatchObject({ role: 'user', content: 'Once upon a time' })
    expect(reply.role).toBe('assistant')
    expect(reply.content.length).toBeGreaterThan(0)
    expect(reply.seconds).toBeGreaterThan(0)
    expect(reply.tokensPerSec).toBeGreaterThan(0)
    expect(speeds).toEqual([reply.tokensPerSec])
    expect(titles).toEqual([reply.content])
    expect(state).toEqual({ generatingId: null, chatError: null })
  }, 120_000)
})
