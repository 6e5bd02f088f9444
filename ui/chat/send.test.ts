import { beforeEach, describe, expect, it } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import type { ChatStream, EngineAccess, PromptMessage, TitleResult } from './client'
import { FakeDocuments, FakeFiles } from './fakeFiles'
import { imageTokens } from './packing'
import { sendMessage, type SendContext, type SendModel } from './send'
import { ConversationStore } from './store'
import type { ExtractedDocument, TakenAttachment } from './types'

interface Model extends SendModel {
  vision: boolean
}
const TINY: Model = { id: 'owner/tiny/tiny.gguf', name: 'Tiny', vision: false }
const SEER: Model = { id: 'owner/seer/seer.gguf', name: 'Seer', vision: true }
const LOOK: Model = { id: 'owner/look/look.gguf', name: 'Look', vision: true }
const FAR: Model = { id: 'owner/far/far.gguf', name: 'Far', vision: true }

/** A stream the test drives piece by piece. */
class ScriptedStream implements ChatStream {
  private queue: Array<{ piece?: string; error?: Error }> = []
  private ended = false
  private wake: (() => void) | null = null
  aborted = false
  endFailure: string | null = null

  push(piece: string) {
    this.queue.push({ piece })
    this.poke()
  }
  end(failure: string | null = null) {
    this.endFailure = failure
    this.ended = true
    this.poke()
  }
  break(message: string) {
    this.queue.push({ error: new Error(message) })
    this.poke()
  }
  private poke() {
    this.wake?.()
    this.wake = null
  }
  abort() {
    this.aborted = true
    this.end()
  }
  failure() {
    return this.aborted ? null : this.endFailure
  }
  textStream = {
    [Symbol.asyncIterator]: () => {
      const self = this
      return (async function* () {
        for (;;) {
          const next = self.queue.shift()
          if (next?.error) throw next.error
          if (next?.piece !== undefined) {
            yield next.piece
            continue
          }
          if (self.ended) return
          await new Promise<void>((r) => (self.wake = r))
        }
      })()
    },
  }
}

const tick = () => new Promise((r) => setTimeout(r, 0))

const DOC = (kind: 'pdf' | 'docx', pages: number, chars: number): ExtractedDocument => ({
  kind,
  sections: Array.from({ length: pages }, (_, i) => ({ index: i + 1, text: 'p'.repeat(chars) })),
})
const taken = (id: string, name: string, doc: ExtractedDocument): TakenAttachment => ({
  attachment: { id, name, kind: doc.image ? 'image' : doc.kind, bytes: 100, tokens: 10, sectionCount: Math.max(1, doc.sections.length) },
  doc,
})
const IMAGE = (id: string, w = 800, h = 600): TakenAttachment => {
  const t = taken(id, `${id}.png`, { kind: 'image', sections: [], image: { dataUri: `data:image/png;base64,${id}`, width: w, height: h } })
  // What the document store records for a picture.
  return { ...t, attachment: { ...t.attachment, tokens: imageTokens(w, h), sectionCount: 1 } }
}

class Harness {
  clock = 1_000_000
  store: ConversationStore
  streams: ScriptedStream[] = []
  requests: Array<{ engine: EngineAccess; messages: PromptMessage[]; thinking: boolean }> = []
  titles: Array<{ text: string; resolve: (r: TitleResult) => void }> = []
  speeds: Array<[string, number]> = []
  pending: TakenAttachment[] = []
  state = {
    draft: '',
    chatError: null as string | null,
    view: 'home',
    trimmed: -1,
    generatingId: null as string | null,
    stopReply: null as (() => void) | null,
    focused: 0,
    generatingSeen: [] as Array<string | null>,
  }
  model: Model | null = TINY
  context = 8192
  /** What the engine's /props tells; 0: not known. */
  engineContext = 0
  port = 4321
  entries = [
    { model: TINY, state: { status: 'ready' } },
    { model: SEER, state: { status: 'ready' } },
    { model: FAR, state: { status: 'absent' } },
    { model: LOOK, state: { status: 'ready' } },
  ]
  thinkModes: Record<string, 'think' | 'quick'> = {}
  files = new FakeFiles()
  documents = new FakeDocuments()
  /** When set, frames are drawn only when a test runs them; otherwise at once. */
  frames: Array<() => void> | null = null

  constructor() {
    this.store = new ConversationStore({
      files: this.files,
      documents: this.documents,
      now: () => this.clock,
      coalesceMs: 1000,
      log: () => {},
      storage: new MemoryStorage(),
    })
  }

  get view() {
    return this.store.snapshot()
  }

  context_(): SendContext<Model> {
    const s = this.state
    let ids = 0
    return {
      draft: s.draft,
      generatingId: s.generatingId,
      engine: { port: this.port, apiKey: 'key' },
      activeContext: this.context,
      engineContext: this.engineContext,
      activeModel: this.model,
      entries: this.entries,
      readsImages: (m) => m.vision,
      thinkMode: (id) => this.thinkModes[id] ?? 'quick',
      recordTokenSpeed: (id, tps) => this.speeds.push([id, tps]),
      conversations: this.view,
      attachments: {
        attachments: this.pending.map((p) => p.attachment),
        take: () => {
          const all = this.pending
          this.pending = []
          return all
        },
      },
      ui: {
        setDraft: (t) => (s.draft = t),
        setChatError: (t) => (s.chatError = t),
        showChat: () => (s.view = 'chat'),
        setTrimmed: (n) => (s.trimmed = n),
        setGeneratingId: (id) => {
          s.generatingId = id
          s.generatingSeen.push(id)
        },
        setStopReply: (f) => (s.stopReply = f),
        focusComposer: () => s.focused++,
      },
      deps: {
        now: () => this.clock,
        nextFrame: (draw) => (this.frames ? this.frames.push(draw) : draw()),
        newId: () => `${this.clock}-${this.streams.length}-${ids++}`,
        locale: 'en-US',
        streamChat: (engine, messages, thinking) => {
          this.requests.push({ engine, messages, thinking })
          const stream = new ScriptedStream()
          this.streams.push(stream)
          return stream
        },
        generateTitle: (_engine, text) => new Promise<TitleResult>((resolve) => this.titles.push({ text, resolve })),
      },
    }
  }

  /** Starts a send; the returned promise ends with the turn. */
  send(draft: string): Promise<void> {
    this.state.draft = draft
    return sendMessage(this.context_())
  }

  get stream() {
    return this.streams.at(-1)!
  }

  /** A whole reply: pieces at the given seconds after the send. */
  async turn(draft: string, pieces: Array<[string, number]>, endAt?: number) {
    const start = this.clock
    const done = this.send(draft)
    for (const [piece, at] of pieces) {
      this.clock = start + at * 1000
      this.stream.push(piece)
      await tick()
    }
    if (endAt !== undefined) this.clock = start + endAt * 1000
    this.stream.end()
    await done
  }
}

let h: Harness
beforeEach(() => {
  h = new Harness()
})

describe('guards and refusals', () => {
  it.each<[string, (h: Harness) => void, string]>([
    ['an empty draft without attachments', () => {}, '  \n '],
    ['a reply under way elsewhere', (h) => (h.state.generatingId = 'other'), 'hi'],
    ['no engine port', (h) => (h.port = 0), 'hi'],
  ])('%s sends nothing, silently', async (_name, arrange, draft) => {
    arrange(h)
    await h.send(draft)
    expect(h.requests).toEqual([])
    expect(h.view.messages).toEqual([])
    expect(h.state.chatError).toBeNull()
    expect(h.state.draft).toBe(draft)
  })

  it.each<[string, number, number, string | null]>([
    ['5568 tokens pass at 8192', 8192, 22_272, null],
    ['5569 tokens are refused at 8192', 8192, 22_273, 'That message is about 5,569 tokens, and Tiny can take about 5,568 at once. Shorten it, or start a new chat to free up room.'],
    ['any text is refused with a budget of 0', 2624, 1, 'That message is about 1 tokens, and Tiny can take about 0 at once. Shorten it, or start a new chat to free up room.'],
  ])('%s', async (_name, context, length, refusal) => {
    h.context = context
    h.pending = [taken('d1', 'a.pdf', DOC('pdf', 1, 10))]
    const done = h.send('x'.repeat(length))
    expect(h.state.view).toBe('chat')
    if (refusal) {
      await done
      expect(h.state.chatError).toBe(refusal)
      expect(h.state.draft).toBe('x'.repeat(length))
      expect(h.pending).toHaveLength(1)
      expect(h.requests).toEqual([])
    } else {
      h.stream.end()
      await done
      expect(h.requests).toHaveLength(1)
      expect(h.state.draft).toBe('')
    }
  })

  it.each<[string, number, number, number, string | null]>([
    ['an engine capped below the chosen window packs for its own', 8192, 4096, 5889, 'That message is about 1,473 tokens, and Tiny can take about 1,472 at once. Shorten it, or start a new chat to free up room.'],
    ['an engine capped below the reply reserve takes nothing', 4096, 512, 1, 'That message is about 1 tokens, and Tiny can take about 0 at once. Shorten it, or start a new chat to free up room.'],
    ['an engine at the chosen window changes nothing', 8192, 8192, 22_272, null],
    ['an engine that reports more than it was started with packs for the start', 4096, 8192, 5889, 'That message is about 1,473 tokens, and Tiny can take about 1,472 at once. Shorten it, or start a new chat to free up room.'],
    ['an engine that did not tell packs for the start', 8192, 0, 22_272, null],
  ])('%s', async (_name, context, engineContext, length, refusal) => {
    h.context = context
    h.engineContext = engineContext
    const done = h.send('x'.repeat(length))
    if (refusal) {
      await done
      expect(h.state.chatError).toBe(refusal)
      expect(h.requests).toEqual([])
    } else {
      h.stream.end()
      await done
      expect(h.requests).toHaveLength(1)
    }
  })

  it('names "this model" when none is active', async () => {
    h.model = null
    await h.send('x'.repeat(22_273))
    expect(h.state.chatError).toContain('and this model can take about')
  })

  it.each<[string, Model | null, string]>([
    ['a model that cannot see, readers on disk', TINY, 'Tiny cannot see images. Switch to Seer or Look in Models to send this one.'],
    ['no model active', null, 'This model cannot see images. Switch to Seer or Look in Models to send this one.'],
  ])('an image with %s is refused and stays pending', async (_name, model, text) => {
    h.model = model
    h.pending = [IMAGE('i1')]
    await h.send('what is this')
    expect(h.state.chatError).toBe(text)
    expect(h.pending).toHaveLength(1)
    expect(h.requests).toEqual([])
  })

  it('without a reader on disk the refusal says to download one', async () => {
    h.entries = h.entries.filter((e) => !e.model.vision || e.state.status !== 'ready')
    h.pending = [IMAGE('i1')]
    await h.send('')
    expect(h.state.chatError).toBe('Tiny cannot see images. Download a model that reads images in Models to send this one.')
  })
})

describe('packing a turn', () => {
  it('notes a document sent in part and one that did not fit', async () => {
    // Budget 400: header and footer of a.pdf take 14 tokens, each page 102.
    h.context = 2624 + 400
    h.pending = [taken('d1', 'a.pdf', DOC('pdf', 9, 396)), taken('d2', 'b.docx', DOC('docx', 1, 396))]
    const done = h.send('')
    h.stream.end()
    await done
    expect(h.state.chatError).toBe('a.pdf: sent pages 1–3, left out pages 4–9. b.docx did not fit and was not sent.')
    const sent = h.requests[0].messages
    expect(sent).toHaveLength(1)
    expect(sent[0].content).toMatch(/^--- Attached document: a\.pdf ---\n\[page 1\]\np+\n\n\[page 2\]\np+\n\n\[page 3\]\np+\n\n--- End of a\.pdf ---\n\n$/)
    // The stored message keeps only the typed text and the attachment records.
    expect(h.view.messages[0]).toMatchObject({ role: 'user', content: '', attachments: [{ id: 'd1' }, { id: 'd2' }] })
  })

  it('a budget of 0 sends every document as nothing and notes each', async () => {
    h.context = 2624
    h.pending = [taken('d1', 'a.pdf', DOC('pdf', 1, 4)), taken('d2', 'b.docx', DOC('docx', 1, 4))]
    const done = h.send('')
    h.stream.end()
    await done
    expect(h.state.chatError).toBe('a.pdf did not fit and was not sent. b.docx did not fit and was not sent.')
    expect(h.requests[0].messages).toEqual([{ role: 'user', content: '' }])
  })

  it('images go first as parts and count against the budget before documents', async () => {
    h.model = SEER
    // Budget 700; the picture takes 613, leaving 87: a 100-token page no longer fits.
    h.context = 2624 + 700
    h.pending = [IMAGE('i1'), taken('d1', 'notes.docx', DOC('docx', 1, 360)), IMAGE('i2', 28, 28)]
    const done = h.send('  compare  ')
    h.stream.end()
    await done
    expect(h.requests[0].messages).toEqual([
      {
        role: 'user',
        content: [
          { type: 'image', image: 'data:image/png;base64,i1' },
          { type: 'image', image: 'data:image/png;base64,i2' },
          { type: 'text', text: 'compare' },
        ],
      },
    ])
    expect(h.state.chatError).toBe('notes.docx did not fit and was not sent.')
    expect(h.view.messages[0]).toMatchObject({ content: 'compare', attachments: [{ id: 'i1' }, { id: 'd1' }, { id: 'i2' }] })
  })

  it('a text that fits the budget but not the room the images leave is refused, and nothing is taken', async () => {
    h.model = SEER
    // Budget 700; the picture takes 613: 88 tokens of text no longer fit.
    h.context = 2624 + 700
    h.pending = [IMAGE('i1')]
    await h.send('t'.repeat(88 * 4))
    expect(h.requests).toHaveLength(0)
    expect(h.state.chatError).toBe('That message is about 88 tokens, and Seer can take about 87 at once. Shorten it, or start a new chat to free up room.')
    expect(h.pending).toHaveLength(1)
    const done = h.send('t'.repeat(87 * 4))
    h.stream.end()
    await done
    expect(h.requests).toHaveLength(1)
  })

  it('trims history that no longer fits and sends it from a user turn', async () => {
    h.context = 2624 + 300
    await h.turn('a'.repeat(400), [['b'.repeat(400), 1]], 2)
    await h.turn('c'.repeat(400), [['d'.repeat(400), 1]], 2)
    const done = h.send('e'.repeat(400))
    h.stream.end()
    await done
    const roles = h.requests[2].messages.map((m) => m.role)
    expect(roles[0]).toBe('user')
    expect(roles.at(-1)).toBe('user')
    expect(h.state.trimmed).toBe(4 - (roles.length - 1))
    expect(h.state.trimmed).toBeGreaterThan(0)
  })
})

describe('a reply', () => {
  it('streams into the conversation, stores its figures, reports the speed and asks a title once', async () => {
    const id = h.view.activeId!
    await h.turn('Plan a picnic', [['<think>', 0.5], ['hm', 2], ['</think>', 3], ['Hi', 4.5], ['!', 5]], 5)
    expect(h.view.messages).toEqual([
      { id: expect.any(String), role: 'user', content: 'Plan a picnic' },
      { id: expect.any(String), role: 'assistant', content: '<think>hm</think>Hi!', seconds: 5, tokensPerSec: 1, thinkSeconds: 4.5 },
    ])
    expect(h.view.active).toMatchObject({ title: 'Plan a picnic', modelId: TINY.id })
    expect(h.speeds).toEqual([[TINY.id, 1]])
    expect(h.titles.map((t) => t.text)).toEqual(['<think>hm</think>Hi!'])
    h.titles[0].resolve({ ok: true, title: 'Greetings' })
    await tick()
    expect(h.view.active?.title).toBe('Greetings')
    expect(h.state).toMatchObject({ generatingId: null, stopReply: null, focused: 1, generatingSeen: [id, null], trimmed: 0 })

    await h.turn('again', [['ok', 1]], 2)
    expect(h.titles).toHaveLength(1)
    expect(h.requests[1].messages.map((m) => m.content)).toEqual(['Plan a picnic', '<think>hm</think>Hi!', 'again'])
  })

  it.each<[string, Array<[string, number]>, number, number | undefined]>([
    ['visible text after 0.8 s stores no think time', [['Hi', 0.8]], 2, undefined],
    ['no visible text stores the whole time', [['<think>x', 0.2]], 1.2, 1.2],
    ['no visible text under a second stores none', [['<think>x', 0.2]], 0.9, undefined],
  ])('%s', async (_name, pieces, end, think) => {
    await h.turn('q', pieces, end)
    expect(h.view.messages[1].thinkSeconds).toBe(think)
  })

  it('think mode is read for the active model', async () => {
    h.thinkModes[TINY.id] = 'think'
    await h.turn('q', [], 1)
    h.model = null
    await h.turn('q2', [], 1)
    expect(h.requests.map((r) => r.thinking)).toEqual([true, false])
  })

  it('a stop before any text keeps an empty reply, asks no title, and the next turn sends it', async () => {
    const done = h.send('first')
    h.clock += 1500
    h.state.stopReply!()
    await done
    expect(h.view.messages[1]).toEqual({ id: expect.any(String), role: 'assistant', content: '', seconds: 1.5, tokensPerSec: 0, thinkSeconds: 1.5 })
    expect(h.speeds).toEqual([])
    expect(h.titles).toEqual([])
    await h.turn('second', [], 1)
    expect(h.requests[1].messages).toEqual([
      { role: 'user', content: 'first' },
      { role: 'assistant', content: '' },
      { role: 'user', content: 'second' },
    ])
  })

  it('a first reply stopped after some text keeps it with its figures and asks no title', async () => {
    const done = h.send('first')
    h.clock += 2000
    h.stream.push('Half an ans')
    await tick()
    h.state.stopReply!()
    await done
    expect(h.view.messages[1]).toMatchObject({ content: 'Half an ans', seconds: 2, tokensPerSec: 0.5 })
    expect(h.speeds).toEqual([[TINY.id, 0.5]])
    expect(h.titles).toEqual([])
  })

  it('a failure before the reply shows the engine message instead of an empty reply', async () => {
    const done = h.send('first')
    h.stream.end('the request exceeds the available context size')
    await done
    expect(h.state.chatError).toBe('the request exceeds the available context size')
    expect(h.view.messages.map((m) => m.role)).toEqual(['user'])
    expect(h.titles).toEqual([])
    expect(h.speeds).toEqual([])
    // The unanswered question is not sent again beside the new one.
    await h.turn('shorter', [['ok', 1]], 1)
    expect(h.requests[1].messages).toEqual([{ role: 'user', content: 'shorter' }])
    expect(h.state.chatError).toBeNull()
  })

  it('an engine error after some text keeps the text with its figures and shows the error', async () => {
    const done = h.send('q')
    h.clock += 1000
    h.stream.push('partial')
    await tick()
    h.clock += 1000
    h.stream.end('context size exceeded')
    await done
    expect(h.view.messages[1]).toMatchObject({ content: 'partial', seconds: 2, tokensPerSec: 0.5 })
    expect(h.state.chatError).toBe('context size exceeded')
    expect(h.titles).toEqual([])
  })

  it.each<[string, boolean, string | null, string[]]>([
    ['a break after text keeps the text without figures', true, 'network connection was lost', ['user', 'assistant']],
    ['a break before text removes the empty reply', false, 'network connection was lost', ['user']],
  ])('%s', async (_name, withText, error, roles) => {
    const done = h.send('q')
    if (withText) {
      h.stream.push('so far')
      await tick()
    }
    h.stream.break('network connection was lost')
    await done
    expect(h.state.chatError).toBe(error)
    expect(h.view.messages.map((m) => m.role)).toEqual(roles)
    if (withText) expect(h.view.messages[1]).toEqual({ id: expect.any(String), role: 'assistant', content: 'so far' })
    expect(h.state.generatingId).toBeNull()
  })

  it('an abort error text is not shown', async () => {
    const done = h.send('q')
    h.stream.break('AbortError: The operation was aborted.')
    await done
    expect(h.state.chatError).toBeNull()
  })

  it('lands in the conversation it was sent in while another is opened, and titles that one', async () => {
    const a = h.view.activeId!
    await h.turn('older chat', [['x', 1]], 1)
    h.titles[0].resolve({ ok: false, reason: 'unusable' })
    h.store.startNew()
    const b = h.view.activeId!
    const done = h.send('question in B')
    h.store.select(a)
    h.stream.push('answer for B')
    await tick()
    h.stream.end()
    await done
    h.titles[1].resolve({ ok: true, title: 'B title' })
    await tick()
    expect(h.view.activeId).toBe(a)
    const byId = new Map(h.view.conversations.map((c) => [c.id, c]))
    expect(byId.get(b)?.messages.map((m) => m.content)).toEqual(['question in B', 'answer for B'])
    expect(byId.get(b)?.title).toBe('B title')
    expect(byId.get(a)?.messages.map((m) => m.content)).toEqual(['older chat', 'x'])
    expect(byId.get(a)?.title).toBe('older chat')
  })

  it('a second send while a reply streams does nothing', async () => {
    const first = h.send('one')
    await h.send('two')
    expect(h.requests).toHaveLength(1)
    h.stream.end()
    await first
  })

  it('pieces that come between two frames reach the conversation in one update; the rest at the end', async () => {
    h.frames = []
    const done = h.send('q')
    await tick()
    const replyText = () => h.view.messages.at(-1)?.content
    let updates = 0
    const unsubscribe = h.store.subscribe(() => updates++)
    for (const p of ['a', 'b', 'c']) {
      h.stream.push(p)
      await tick()
    }
    expect(replyText()).toBe('')
    expect(h.frames).toHaveLength(1)
    h.frames.shift()!()
    expect(replyText()).toBe('abc')
    expect(updates).toBe(1)
    h.stream.push('d')
    await tick()
    expect(replyText()).toBe('abc')
    h.clock += 2000
    h.stream.end()
    await done
    unsubscribe()
    // Counted piece by piece, however they were drawn.
    expect(h.view.messages.at(-1)).toMatchObject({ content: 'abcd', tokensPerSec: 2 })
    // A frame that comes after the end changes nothing.
    const after = updates
    for (const draw of h.frames.splice(0)) draw()
    expect(updates).toBe(after)
    expect(replyText()).toBe('abcd')
  })

  it('holds piece-by-piece saves while streaming and writes when the reply ends', async () => {
    await h.store.start()
    const done = h.send('q')
    await tick()
    const before = h.files.writes.length
    for (const p of ['a', 'b', 'c']) {
      h.stream.push(p)
      await tick()
    }
    expect(h.files.writes.length).toBe(before)
    h.stream.end()
    await done
    await h.store.flush()
    expect(h.files.writes.at(-1)?.contents).toContain('"content":"abc"')
  })
})
