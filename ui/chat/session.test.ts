import { describe, expect, it } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import type { ChatStream } from './client'
import { FakeDocuments, FakeFiles } from './fakeFiles'
import { ChatSession, type ChatSessionValue } from './session'
import { ConversationStore } from './store'

const TINY = { id: 'owner/tiny/tiny.gguf', name: 'Tiny' }

/** A stream that gives its pieces when the test ends it, or nothing when stopped. */
function heldStream(pieces: string[]) {
  let release: () => void = () => {}
  const ended = new Promise<void>((r) => (release = r))
  let aborted = false
  const stream: ChatStream = {
    abort: () => {
      aborted = true
      release()
    },
    failure: () => null,
    textStream: (async function* () {
      await ended
      if (!aborted) yield* pieces
    })(),
  }
  return { stream, end: release, aborted: () => aborted }
}

function setup() {
  const store = new ConversationStore({ files: new FakeFiles(), documents: new FakeDocuments(), now: () => 1000, coalesceMs: 1000, log: () => {}, storage: new MemoryStorage() })
  store.startNew(TINY.id)
  const streams: ReturnType<typeof heldStream>[] = []
  const seen: ChatSessionValue[] = []
  let shown = 0
  let ids = 0
  const session = new ChatSession({
    readsImages: () => false,
    thinkMode: () => 'quick',
    recordTokenSpeed: () => {},
    showChat: () => shown++,
    focusComposer: () => {},
    newId: () => `id-${ids++}`,
    nextFrame: (draw) => draw(),
    now: () => 1000,
    generateTitle: async () => ({ ok: false, reason: 'unusable' }),
    streamChat: () => {
      const held = heldStream(['Hel', 'lo'])
      streams.push(held)
      return held.stream
    },
    turn: () => ({
      engine: { port: 4321, apiKey: 'key' },
      activeContext: 8192,
      activeModel: TINY,
      entries: [{ model: TINY, state: { status: 'ready' } }],
      conversations: store.snapshot(),
      attachments: { attachments: [], take: () => [] },
    }),
  })
  session.subscribe(() => seen.push(session.snapshot()))
  return { session, store, streams, seen, shown: () => shown }
}

describe('ChatSession', () => {
  it('runs one turn at a time: a second send before any redraw starts nothing', async () => {
    const t = setup()
    t.session.setDraft('one')
    const first = t.session.sendMessage()
    expect(t.session.snapshot()).toMatchObject({ draft: '', generatingId: t.store.snapshot().activeId })
    t.session.setDraft('two')
    await t.session.sendMessage()
    expect(t.streams).toHaveLength(1)
    expect(t.session.snapshot().draft).toBe('two')
    t.streams[0].end()
    await first
    expect(t.session.snapshot().generatingId).toBeNull()
    expect(t.store.snapshot().messages.map((m) => m.content)).toEqual(['one', 'Hello'])
    expect(t.shown()).toBe(1)
  })

  it('stop aborts the reply under way; stop with none running does nothing', async () => {
    const t = setup()
    t.session.stop()
    t.session.setDraft('hi')
    const done = t.session.sendMessage()
    t.session.stop()
    await done
    expect(t.streams[0].aborted()).toBe(true)
    expect(t.session.snapshot()).toMatchObject({ generatingId: null, error: null })
    // The stop is gone with its turn.
    t.session.stop()
  })

  it('reset clears the error and the trimmed count, and the draft only when asked', () => {
    const t = setup()
    t.session.setDraft('kept')
    t.session.setError('bad')
    t.session.setTrimmed(3)
    t.session.reset(false)
    expect(t.session.snapshot()).toEqual({ draft: 'kept', error: 'bad', trimmed: 0, generatingId: null })
    t.session.reset(true)
    expect(t.session.snapshot()).toEqual({ draft: '', error: null, trimmed: 0, generatingId: null })
    const count = t.seen.length
    t.session.reset(true)
    t.session.setDraft('')
    expect(t.seen).toHaveLength(count)
  })
})
