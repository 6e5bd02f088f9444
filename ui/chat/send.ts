// The send flow: checks that a turn can go, packs the typed text, its
// attachments and as much history as fits, stores the user's message and
// an empty reply in the open conversation, streams the reply into that
// conversation (also when another one is opened meanwhile), stores its
// statistics, reports the speed and asks for a title after a first reply.
// `ChatSession` calls it with its own state and the inputs of the turn.

import { errorText } from '../shell/bridge'
import { frameClock } from '../shell/frameClock'
import { newId as defaultNewId } from '../shell/storage'
import {
  MAX_OUTPUT_TOKENS,
  SYSTEM_PROMPT,
  generateTitle as defaultGenerateTitle,
  streamChat as defaultStreamChat,
  type EngineAccess,
  type PromptMessage,
} from './client'
import { describeSections, estimateTokens, imageTokens, overBudget, packDocument, promptBudget, sendableHistory, turnContext } from './packing'
import type { ConversationsValue } from './store'
import { groupDigits } from './text'
import { stripThinking } from './thinking'
import type { Attachment, ChatMessage, TakenAttachment } from './types'

/** The active model as the send flow needs it (a catalogue entry fits). */
export interface SendModel {
  id: string
  name: string
}

/** A model library entry (a `ModelEntry` fits). */
export interface SendEntry<M extends SendModel> {
  model: M
  state: { status: string }
}

export interface SendContext<M extends SendModel = SendModel> {
  /** The composer's text as typed. */
  draft: string
  generatingId: string | null
  /** `port` (0 when no engine runs) and `apiKey` of the model library. */
  engine: EngineAccess
  /** The context size the engine was started with. */
  activeContext: number
  /** The context the engine really runs at (GET /props); 0 or absent: not known. */
  engineContext?: number
  activeModel: M | null
  entries: SendEntry<M>[]
  readsImages: (model: M) => boolean
  thinkMode: (modelId: string) => 'think' | 'quick'
  recordTokenSpeed: (modelId: string, tokensPerSec: number) => void
  conversations: Pick<ConversationsValue, 'activeId' | 'messages' | 'setMessages' | 'suggestTitle' | 'holdSaves'>
  attachments: { attachments: Attachment[]; take: () => TakenAttachment[] }
  ui: {
    setDraft: (text: string) => void
    setChatError: (text: string | null) => void
    showChat: () => void
    setTrimmed: (count: number) => void
    setGeneratingId: (id: string | null) => void
    setStopReply: (stop: (() => void) | null) => void
    focusComposer: () => void
  }
  deps?: Partial<SendDeps>
}

export interface SendDeps {
  streamChat: typeof defaultStreamChat
  generateTitle: typeof defaultGenerateTitle
  now: () => number
  newId: () => string
  locale: string | string[] | undefined
  /** Runs `draw` in a frame to come: the page's clock's next step, in which pieces that came meanwhile are drawn together. */
  nextFrame: (draw: () => void) => void
}

export function tooLongText(tokens: number, budget: number, model: string | null, locale?: string | string[]): string {
  return `That message is about ${groupDigits(tokens, locale)} tokens, and ${model ?? 'this model'} can take about ${groupDigits(budget, locale)} at once. Shorten it, or start a new chat to free up room.`
}

export function cannotSeeText(model: string | null, readers: string[]): string {
  const next = readers.length > 0 ? `Switch to ${readers.join(' or ')} in Models to send this one.` : 'Download a model that reads images in Models to send this one.'
  return `${model ?? 'This model'} cannot see images. ${next}`
}

export async function sendMessage<M extends SendModel>(ctx: SendContext<M>): Promise<void> {
  const deps: SendDeps = {
    streamChat: defaultStreamChat,
    generateTitle: defaultGenerateTitle,
    now: () => Date.now(),
    newId: defaultNewId,
    locale: undefined,
    nextFrame: (draw) => frameClock.next(draw),
    ...ctx.deps,
  }
  const { ui, conversations } = ctx
  const text = ctx.draft.trim()
  const pending = ctx.attachments.attachments
  const conversationId = conversations.activeId
  if (text === '' && pending.length === 0) return
  if (ctx.generatingId !== null || ctx.engine.port === 0 || conversationId === null) return

  const model = ctx.activeModel
  const budget = promptBudget(turnContext(ctx.activeContext, ctx.engineContext ?? 0), MAX_OUTPUT_TOKENS, SYSTEM_PROMPT)
  // Pictures are counted first: the text must fit the room they leave.
  const imageCost = pending.reduce((sum, a) => sum + (a.kind === 'image' ? a.tokens : 0), 0)
  const room = Math.max(0, budget - imageCost)
  if (text !== '' && overBudget(text, room)) {
    ui.setChatError(tooLongText(estimateTokens(text), room, model?.name ?? null, deps.locale))
    ui.showChat()
    return
  }
  if (pending.some((a) => a.kind === 'image') && !(model && ctx.readsImages(model))) {
    const readers = ctx.entries.filter((e) => e.state.status === 'ready' && ctx.readsImages(e.model)).map((e) => e.model.name)
    ui.setChatError(cannotSeeText(model?.name ?? null, readers))
    ui.showChat()
    return
  }

  await runTurn(ctx, deps, text, budget, conversationId)
}

async function runTurn<M extends SendModel>(ctx: SendContext<M>, deps: SendDeps, text: string, budget: number, conversationId: string): Promise<void> {
  const { ui, conversations } = ctx
  const model = ctx.activeModel
  ui.setDraft('')
  ui.setChatError(null)
  ui.showChat()
  const taken = ctx.attachments.take()

  // Pictures take context too: what they cost is set aside before any
  // document text or history is fitted.
  const images = taken.filter((t) => t.doc.image)
  const imageCost = images.reduce((sum, t) => sum + imageTokens(t.doc.image!.width, t.doc.image!.height), 0)
  const room = Math.max(0, budget - imageCost)
  let documentsText = ''
  const notes: string[] = []
  for (const { attachment, doc } of taken) {
    if (doc.image) continue
    const left = Math.max(0, room - estimateTokens(text) - estimateTokens(documentsText))
    const packed = packDocument(attachment.name, doc, left)
    if (packed.included.length === 0) {
      notes.push(`${attachment.name} did not fit and was not sent`)
      continue
    }
    documentsText += packed.text + '\n'
    if (packed.omitted.length > 0)
      notes.push(`${attachment.name}: sent ${describeSections(doc.kind, packed.included)}, left out ${describeSections(doc.kind, packed.omitted)}`)
  }
  if (notes.length > 0) ui.setChatError(notes.join('. ') + '.')

  const userMessage: ChatMessage = { id: deps.newId(), role: 'user', content: text }
  if (taken.length > 0) userMessage.attachments = taken.map((t) => t.attachment)
  const replyId = deps.newId()

  const earlier = conversations.messages
  const turnText = documentsText + text
  const { kept, firstSent } = sendableHistory([...earlier, { role: 'user' as const, content: turnText }], room)
  ui.setTrimmed(firstSent)
  const prompt: PromptMessage[] = kept.map((m) => ({ role: m.role, content: m.content }))
  if (images.length > 0) {
    prompt[prompt.length - 1] = {
      role: 'user',
      content: [...images.map((t) => ({ type: 'image' as const, image: t.doc.image!.dataUri })), { type: 'text' as const, text: turnText }],
    }
  }

  // Taken now: every update of this reply goes to this conversation.
  const setMessages = conversations.setMessages
  const patchReply = (patch: (reply: ChatMessage) => ChatMessage) =>
    setMessages((list) => list.map((m) => (m.id === replyId ? patch(m) : m)))
  const dropReply = () => setMessages((list) => list.filter((m) => m.id !== replyId))
  const firstTurn = earlier.length === 0
  setMessages((list) => [...list, userMessage, { id: replyId, role: 'assistant', content: '' }], model?.id)

  const start = deps.now()
  ui.setGeneratingId(conversationId)
  const releaseSaves = conversations.holdSaves()
  const thinking = model ? ctx.thinkMode(model.id) === 'think' : false
  const stream = deps.streamChat(ctx.engine, prompt, thinking)
  let stopped = false
  ui.setStopReply(() => {
    stopped = true
    stream.abort()
  })

  let pieces = 0
  let reply = ''
  let firstVisible: number | null = null
  // The pieces that come between two frames go into the conversation in
  // one update, drawn once.
  let unshown = ''
  let frameAsked = false
  const showPieces = () => {
    frameAsked = false
    if (unshown === '') return
    const text = unshown
    unshown = ''
    patchReply((m) => ({ ...m, content: m.content + text }))
  }
  try {
    for await (const piece of stream.textStream) {
      pieces++
      reply += piece
      unshown += piece
      if (!frameAsked) {
        frameAsked = true
        deps.nextFrame(showPieces)
      }
      if (firstVisible === null && stripThinking(reply).trim() !== '') firstVisible = deps.now()
    }
    showPieces()
    const failure = stream.failure()
    if (failure !== null && reply === '') {
      // Nothing came: the engine's own words say more than an empty
      // "Stopped" reply would.
      dropReply()
      ui.setChatError(failure)
      return
    }
    const end = deps.now()
    const seconds = (end - start) / 1000
    const thinkSeconds = ((firstVisible ?? end) - start) / 1000
    const stats: Partial<ChatMessage> = { seconds }
    if (seconds > 0) stats.tokensPerSec = pieces / seconds
    if (thinkSeconds >= 1) stats.thinkSeconds = thinkSeconds
    patchReply((m) => ({ ...m, ...stats }))
    if (stats.tokensPerSec && model) ctx.recordTokenSpeed(model.id, stats.tokensPerSec)
    if (failure !== null) ui.setChatError(failure)
    // A title is worth asking only over a whole, visible first reply.
    if (firstTurn && !stopped && failure === null && stripThinking(reply).trim() !== '') {
      void deps.generateTitle(ctx.engine, reply).then((result) => {
        if (result.ok) conversations.suggestTitle(conversationId, result.title)
      })
    }
  } catch (error) {
    showPieces()
    const message = errorText(error)
    if (!/abort/i.test(message)) ui.setChatError(message)
    if (reply === '') dropReply()
  } finally {
    ui.setStopReply(null)
    ui.setGeneratingId(null)
    releaseSaves()
    ui.focusComposer()
  }
}
