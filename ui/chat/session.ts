// The chat session: what the frame shows around the thread (the draft,
// the error line, how many earlier messages the last turn left out) and
// the one reply under way across all chats, with how to stop it. The
// send flow runs through `sendMessage`; `AppShell` only subscribes.
// Like `ModelsStore` and `ConversationStore`, it takes its I/O in its
// constructor, so tests drive it with scripted streams and a clock.

import { sendMessage as runSend, type SendContext, type SendDeps, type SendEntry, type SendModel } from './send'

export interface ChatSessionValue {
  /** The composer's text as typed. */
  draft: string
  /** The error line under the thread, or null. */
  error: string | null
  /** How many earlier messages the last turn did not send. */
  trimmed: number
  /** The conversation whose reply is under way, or null. */
  generatingId: string | null
}

/** What the session needs besides its state: the model's settings and the screen. */
export interface ChatSessionIo<M extends SendModel = SendModel> extends Partial<SendDeps> {
  readsImages: (model: M) => boolean
  thinkMode: (modelId: string) => 'think' | 'quick'
  recordTokenSpeed: (modelId: string, tokensPerSec: number) => void
  /** Brings the chat screen up (a turn or its refusal shows there). */
  showChat: () => void
  /** Gives the composer the focus once a turn ends. */
  focusComposer: () => void
  /** The model library and the open conversation as they stand now. */
  turn: () => ChatTurn<M>
}

/** The inputs of one turn, as they stand when it is sent. */
export interface ChatTurn<M extends SendModel = SendModel> {
  engine: SendContext<M>['engine']
  activeContext: number
  engineContext?: number
  activeModel: M | null
  entries: SendEntry<M>[]
  conversations: SendContext<M>['conversations']
  attachments: SendContext<M>['attachments']
}

const EMPTY: ChatSessionValue = { draft: '', error: null, trimmed: 0, generatingId: null }

export class ChatSession<M extends SendModel = SendModel> {
  private value: ChatSessionValue = EMPTY
  private listeners = new Set<() => void>()
  private stopReply: (() => void) | null = null

  constructor(private readonly io: ChatSessionIo<M>) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  snapshot = (): ChatSessionValue => this.value

  private patch(change: Partial<ChatSessionValue>): void {
    const next = { ...this.value, ...change }
    if ((Object.keys(change) as (keyof ChatSessionValue)[]).every((k) => next[k] === this.value[k])) return
    this.value = next
    for (const listener of [...this.listeners]) listener()
  }

  setDraft = (draft: string): void => this.patch({ draft })
  setError = (error: string | null): void => this.patch({ error })
  setTrimmed = (trimmed: number): void => this.patch({ trimmed })

  /** A new or another chat: no error, nothing trimmed; `clearDraft` empties the composer too. */
  reset = (clearDraft: boolean): void => this.patch(clearDraft ? { error: null, trimmed: 0, draft: '' } : { trimmed: 0 })

  /** Stops the reply under way, if any. */
  stop = (): void => this.stopReply?.()

  /**
   * Sends the draft as a turn. One reply at a time across all chats: the
   * session's own state says at once that one runs, so two sends in a row
   * start one turn.
   */
  sendMessage = (): Promise<void> => {
    const { readsImages, thinkMode, recordTokenSpeed, showChat, focusComposer, turn, ...deps } = this.io
    return runSend<M>({
      ...turn(),
      draft: this.value.draft,
      generatingId: this.value.generatingId,
      readsImages,
      thinkMode,
      recordTokenSpeed,
      ui: {
        setDraft: this.setDraft,
        setChatError: this.setError,
        showChat,
        setTrimmed: this.setTrimmed,
        setGeneratingId: (generatingId) => this.patch({ generatingId }),
        setStopReply: (stop) => {
          this.stopReply = stop
        },
        focusComposer,
      },
      deps,
    })
  }
}
