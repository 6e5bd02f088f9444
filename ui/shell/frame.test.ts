// Naming a conversation with the model, over a loopback server that answers
// as the engine would, and a port where nothing listens any more.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { completion } from '../chat/fakeEngine'
import { FakeDocuments, FakeFiles } from '../chat/fakeFiles'
import { ConversationStore } from '../chat/store'
import type { Conversation } from '../chat/types'
import type { ModelsStore } from '../models/store'
import { MemoryStorage } from '../test/memoryStorage'
import { FrameStore } from './frame'

type Reply = { status: number; body: unknown }
let answer: Reply = { status: 200, body: completion('') }
let asked = 0
let server: Server
let port = 0
let closedPort = 0

function listen(handler: (req: IncomingMessage, res: ServerResponse) => void): Promise<Server> {
  return new Promise((resolve) => {
    const s = createServer(handler)
    s.listen(0, '127.0.0.1', () => resolve(s))
  })
}

beforeAll(async () => {
  server = await listen((req, res) => {
    req.resume()
    req.on('end', () => {
      asked++
      res.writeHead(answer.status, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify(answer.body))
    })
  })
  port = (server.address() as AddressInfo).port
  // A port that answered once and is closed now: an engine that went away.
  const gone = await listen(() => {})
  closedPort = (gone.address() as AddressInfo).port
  await new Promise((r) => gone.close(r))
})
afterAll(() => new Promise((r) => server.close(r)))

const chat: Conversation = {
  id: 'c1',
  title: 'New chat',
  createdAt: 1,
  updatedAt: 1,
  messages: [
    { id: 'u', role: 'user', content: 'Why is the sky blue?' },
    { id: 'a', role: 'assistant', content: 'Light scatters off the air.' },
  ],
}

async function frameOver(enginePort: number) {
  const files = new FakeFiles({ 'conversations/conversations.json': JSON.stringify([chat]) })
  const history = new ConversationStore({ files, documents: new FakeDocuments(), storage: new MemoryStorage(), now: Date.now, coalesceMs: 0, log: () => {} })
  await history.start()
  const library = { snapshot: () => ({ port: enginePort, apiKey: 'key' }) } as unknown as ModelsStore
  const frame = new FrameStore(
    { library, history, session: () => null as never, focusComposer: () => {} },
    { collapsed: false, onboardingOpen: false },
  )
  return { frame, history }
}

describe('naming a conversation with the model', () => {
  it.each<[string, () => number, Reply | null, string | null, string]>([
    ['a title: renamed, no note', () => port, { status: 200, body: completion('Why the sky is blue') }, null, 'Why the sky is blue'],
    ['a model that only thinks', () => port, { status: 200, body: completion('', 'Let me think about it') }, 'Model kept thinking', 'New chat'],
    ['an empty answer', () => port, { status: 200, body: completion('') }, 'No name to suggest', 'New chat'],
    ['an engine that refuses', () => port, { status: 503, body: { error: 'loading' } }, 'Engine not responding', 'New chat'],
    ['an engine that no longer answers', () => closedPort, null, 'Engine not responding', 'New chat'],
    ['no engine port', () => 0, null, 'No model loaded', 'New chat'],
  ])('%s', async (_name, enginePort, reply, note, title) => {
    if (reply) answer = reply
    asked = 0
    const { frame, history } = await frameOver(enginePort())
    expect(await frame.nameWithAi('c1')).toBe(note)
    const stored = history.snapshot().conversations[0]
    expect(stored.title).toBe(title)
    expect(stored.renamed === true).toBe(note === null)
    if (reply) expect(asked).toBeGreaterThan(0)
  })

  it('a conversation that is not listed: "No model loaded", and nothing is asked', async () => {
    asked = 0
    const { frame } = await frameOver(port)
    expect(await frame.nameWithAi('gone')).toBe('No model loaded')
    expect(asked).toBe(0)
  })
})
