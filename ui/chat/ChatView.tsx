// The screen of the open conversation: the thread of messages (following
// new text while the reader is near its end), the divider before the
// history that no longer fits, the notice line and the composer.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, type ReactNode, type RefObject } from 'react'
import { Composer } from './Composer'
import type { VoiceControls } from '../voice/VoiceBar'
import { MessageBubble } from './MessageBubble'
import { droppedForBudget } from './packing'
import { hashOf } from './text'
import type { Attachment, ChatMessage } from './types'
import '../styles/chat.css'

/** The thread keeps following new text while its end is closer than this. */
export const FOLLOW_DISTANCE_PX = 80
export const NO_MODEL_HINT = 'Load a model to reply in this chat'

/**
 * The turns go in blocks of about this many: a streamed piece lays out the
 * block it is in rather than every turn of the thread, a block out of view
 * is skipped whole, and the finished blocks are not drawn again (measured
 * in a 5 MB conversation of 1,049 turns: the layout after a piece took
 * 6.5 ms with every turn a child of the thread, 2.7 ms in blocks). A block
 * starts at each message whose id hashes to a multiple of it, so a deleted
 * message leaves every other block's turns where they are.
 */
export const BLOCK_TURNS = 32
/** Frames in which the end of the thread is looked for again after a jump to it. */
const MAX_JUMPS = 8
/**
 * Room kept below a streaming reply once it reaches the end of the view:
 * the new lines fill it without the thread moving, and the thread scrolls
 * once it is full, by this much at a time. Each scroll redraws the whole
 * view (software drawing); a growing line redraws only itself. The room
 * is made by a marker out of the flow, which nothing redraws as the text
 * grows into the room (a spacer that shrank would be redrawn with every
 * piece).
 */
export const RESERVE_PX = 84

// A turn's height, guessed from its text, for its block's size until the
// block is first drawn: the lines at about as many characters as fit a
// bubble at the usual width, and the bubble's padding and the gap. A far
// worse guess (a fixed 120 px, against 1,150 px for 5,000 characters) put
// the end of a long thread, as scrolled to, in its middle.
const GUESS_CHARS_PER_LINE = 90
const LINE_PX = 21
const TURN_CHROME_PX = 34
const guessed = new WeakMap<ChatMessage, number>()
function guessedHeight(message: ChatMessage): number {
  let px = guessed.get(message)
  if (px === undefined) {
    let lines = 0
    let start = 0
    for (;;) {
      const end = message.content.indexOf('\n', start)
      const length = (end < 0 ? message.content.length : end) - start
      lines += Math.max(1, Math.ceil(length / GUESS_CHARS_PER_LINE))
      if (end < 0) break
      start = end + 1
    }
    px = TURN_CHROME_PX + lines * LINE_PX
    guessed.set(message, px)
  }
  return px
}

// The reply being written is left out: a guess that changed with every
// piece would restyle its block, and a restyled block is repainted whole.
// The block is in view then anyway, and keeps the size it was drawn at.
function guessedBlockHeight(messages: ChatMessage[], streamingId: string | null): number {
  let px = 0
  for (const m of messages) if (m.id !== streamingId) px += guessedHeight(m)
  return px
}

export function trimDividerText(trimmed: number): string {
  return trimmed === 1
    ? '1 earlier message no longer fits and is not being sent'
    : `${trimmed} earlier messages no longer fit and are not being sent`
}

export interface ChatViewProps {
  /** Dictation, for the composer's microphone. */
  voice?: VoiceControls
  /** The active model, or null. */
  model: { id: string; name: string } | null
  messages: ChatMessage[]
  draft: string
  generating: boolean
  busyElsewhere: boolean
  error: string | null
  modelMenu?: ReactNode
  canSwitchChats: boolean
  /** History messages left out of the last turn. */
  trimmed: number
  attachments?: Attachment[]
  previews?: Record<string, string>
  attachBusy?: string | null
  dropping?: boolean
  attachError?: string | null
  onDismissAttachError?: () => void
  onAttach?: () => void
  onRemoveAttachment?: (id: string) => void
  /** A message to bring into view (a search hit). */
  target?: string | null
  onTargetShown?: () => void
  onDraftChange: (text: string) => void
  onSend: () => void
  onStop: () => void
  /** Must keep its identity between drawings: unchanged bubbles are not drawn again. */
  onDeleteMessage: (id: string) => void
  onViewImage?: (attachment: Attachment) => void
  inputRef?: RefObject<HTMLTextAreaElement | null>
}

export function ChatView(props: ChatViewProps) {
  const { model, messages, generating, trimmed, error, target, onTargetShown, onDeleteMessage, onViewImage } = props
  const threadRef = useRef<HTMLDivElement>(null)
  const follow = useRef(true)
  // Our own smooth scroll towards the end passes through positions far
  // from it; those must not count as the reader leaving the end.
  const autoScroll = useRef({ running: false, lastTop: 0 })
  // The room below the reply: where the messages end (a mark in the flow),
  // the marker that holds the thread open below them (placed here, never
  // by React), where the room ends and the conversation it is for.
  const endRef = useRef<HTMLDivElement>(null)
  const roomRef = useRef<HTMLDivElement>(null)
  const room = useRef<Room>({ end: 0, first: undefined })

  const onScroll = useCallback(() => {
    const thread = threadRef.current
    if (!thread) return
    const near = thread.scrollHeight - thread.scrollTop - thread.clientHeight < FOLLOW_DISTANCE_PX
    const auto = autoScroll.current
    const goingDown = thread.scrollTop >= auto.lastTop
    auto.lastTop = thread.scrollTop
    if (near) {
      follow.current = true
      auto.running = false
    } else if (!(auto.running && goingDown)) {
      follow.current = false
      auto.running = false
    }
  }, [])

  // Every change of the thread (a message, a streamed piece, a deletion)
  // scrolls it to its end.
  //
  // While a reply streams the end moves by a line at a time and is followed
  // at once, in the drawing that brought the pieces: a smooth scroll would
  // keep the newest line out of view for its whole animation and redraw the
  // thread on every frame of it, and a scroll in the next frame would make
  // each drawn piece two updates of the page (each costs a repaint, however
  // little changed). Reading the end here lays out nothing the frame would
  // not: the live paragraph has mostly just read its lines, and nothing
  // changes the page after this before the frame is drawn.
  //
  // The room below the reply is kept after it: taken away at its end, it
  // would drop the thread by its height under the reader's eyes. Other
  // changes never leave more than the room's own height below the messages
  // (a deleted message shrinks it); another conversation starts without it.
  useLayoutEffect(() => {
    const first = messages[0]?.id
    if (room.current.first !== first) {
      room.current.first = first
      placeRoom(roomRef.current, room.current, 0)
    } else if (!generating && room.current.end > 0 && threadRef.current && endRef.current) {
      const content = contentEnd(threadRef.current, endRef.current)
      placeRoom(roomRef.current, room.current, Math.min(room.current.end, content + RESERVE_PX))
    }
  }, [messages, generating])
  useLayoutEffect(() => {
    const thread = threadRef.current
    if (!generating || !thread || !follow.current) return
    if (endRef.current) keepRoom(thread, endRef.current, roomRef.current, room.current)
    autoScroll.current = { running: true, lastTop: thread.scrollTop }
    thread.scrollTop = thread.scrollHeight
  }, [messages, generating])
  // Other changes scroll smoothly, once per frame however many came: the
  // end is measured after the browser's own layout. An end farther than a
  // view away (a long conversation just opened) is jumped to instead: a
  // smooth scroll would draw every message on the way there. The blocks it
  // lands on are then drawn at their true size, which moves the end, so it
  // is looked for again in the frames after, until it holds still.
  const frame = useRef<number | null>(null)
  const streamingNow = useRef(generating)
  streamingNow.current = generating
  useEffect(() => {
    if (generating || !follow.current || frame.current !== null) return
    let jumps = 0
    const toEnd = () => {
      frame.current = requestAnimationFrame(() => {
        frame.current = null
        const thread = threadRef.current
        if (!thread || !follow.current || streamingNow.current) return
        autoScroll.current = { running: true, lastTop: thread.scrollTop }
        const far = thread.scrollHeight - thread.scrollTop - thread.clientHeight > thread.clientHeight && jumps < MAX_JUMPS
        if (far || typeof thread.scrollTo !== 'function') thread.scrollTop = thread.scrollHeight
        else thread.scrollTo({ top: thread.scrollHeight, behavior: 'smooth' })
        if (far) {
          jumps++
          toEnd()
        }
      })
    }
    toEnd()
  }, [messages, generating])
  useEffect(
    () => () => {
      if (frame.current !== null) cancelAnimationFrame(frame.current)
    },
    [],
  )

  useEffect(() => {
    if (!target) return
    const thread = threadRef.current
    const bubble = thread
      ? [...thread.querySelectorAll<HTMLElement>('[data-mid]')].find((el) => el.dataset.mid === target)
      : undefined
    if (bubble) {
      follow.current = false
      autoScroll.current.running = false
      bubble.scrollIntoView?.({ behavior: 'smooth', block: 'center' })
      // Restarts the highlight when the same bubble is shown again.
      bubble.classList.remove('flash')
      void bubble.offsetWidth
      bubble.classList.add('flash')
    }
    onTargetShown?.()
  }, [target, onTargetShown])

  const last = messages[messages.length - 1]
  const streamingId = generating && last?.role === 'assistant' ? last.id : null
  const dropped = trimmed > 0 ? droppedForBudget(messages, trimmed) : 0
  const blocks = useMemo(() => turnBlocks(messages), [messages])
  return (
    <section className="chat" aria-label="Chat">
      <div className="thread" ref={threadRef} onScroll={onScroll}>
        {blocks.map((block, b) => (
          <TurnBlock
            key={block.messages[0].id}
            messages={block.messages}
            dividerAt={trimmed > 0 && trimmed >= block.start && trimmed < block.start + block.messages.length ? trimmed - block.start : -1}
            dropped={dropped}
            streamingId={b === blocks.length - 1 ? streamingId : null}
            onDeleteMessage={onDeleteMessage}
            onViewImage={onViewImage}
          />
        ))}
        <div className="thread-end" ref={endRef} />
        <div className="thread-room" ref={roomRef} aria-hidden="true" />
      </div>
      {error && <p className="error inline">{error}</p>}
      <Composer
        draft={props.draft}
        generating={generating}
        busyElsewhere={props.busyElsewhere}
        disabled={model === null}
        hint={NO_MODEL_HINT}
        modelMenu={props.modelMenu}
        canSwitchChats={props.canSwitchChats}
        attachments={props.attachments}
        previews={props.previews}
        busy={props.attachBusy}
        dropping={props.dropping}
        attachError={props.attachError}
        onDismissAttachError={props.onDismissAttachError}
        onDraftChange={props.onDraftChange}
        onSend={props.onSend}
        onStop={props.onStop}
        onAttach={props.onAttach}
        onRemoveAttachment={props.onRemoveAttachment}
        inputRef={props.inputRef}
        voice={props.voice}
      />
    </section>
  )
}

interface Room {
  /** Where the room ends in the thread's scrolled content (0: no room). */
  end: number
  first: string | undefined
}

/** Where the messages end in the thread's scrolled content. */
function contentEnd(thread: HTMLElement, end: HTMLElement): number {
  return end.getBoundingClientRect().top - thread.getBoundingClientRect().top + thread.scrollTop
}

function placeRoom(marker: HTMLElement | null, room: Room, end: number) {
  if (room.end === end) return
  room.end = end
  if (!marker) return
  if (end > 0) marker.style.top = `${end - 1}px`
  else marker.style.removeProperty('top')
}

/**
 * Keeps the room below a streaming reply: none while the messages fit the
 * view; once they reach past the room's end, a new room of `RESERVE_PX`
 * below them.
 */
function keepRoom(thread: HTMLElement, end: HTMLElement, marker: HTMLElement | null, room: Room) {
  const content = contentEnd(thread, end)
  if (content <= thread.clientHeight) placeRoom(marker, room, 0)
  else if (content > room.end) placeRoom(marker, room, content + RESERVE_PX)
}

/** The messages cut into blocks, each with the place of its first message. */
export function turnBlocks(messages: ChatMessage[]): Array<{ start: number; messages: ChatMessage[] }> {
  const blocks: Array<{ start: number; messages: ChatMessage[] }> = []
  messages.forEach((message, i) => {
    if (blocks.length === 0 || hashOf(message.id) % BLOCK_TURNS === 0) blocks.push({ start: i, messages: [] })
    blocks[blocks.length - 1].messages.push(message)
  })
  return blocks
}

interface TurnBlockProps {
  messages: ChatMessage[]
  /** The place in this block of the first message sent, or -1. */
  dividerAt: number
  dropped: number
  /** The reply being written, when it is in this block (the last). */
  streamingId: string | null
  onDeleteMessage: (id: string) => void
  onViewImage?: (attachment: Attachment) => void
}

// A streamed piece changes one message: the other blocks keep their
// messages and are not drawn again, however long the history.
const TurnBlock = memo(function TurnBlock({ messages, dividerAt, dropped, streamingId, onDeleteMessage, onViewImage }: TurnBlockProps) {
  return (
    <div className="turn-block" style={{ containIntrinsicSize: `auto ${guessedBlockHeight(messages, streamingId)}px` }}>
      {messages.map((message, i) => (
        <Turn
          key={message.id}
          message={message}
          divider={i === dividerAt ? dropped : 0}
          streaming={message.id === streamingId}
          onDeleteMessage={onDeleteMessage}
          onViewImage={onViewImage}
        />
      ))}
    </div>
  )
}, sameTurnBlock)

function sameTurnBlock(a: TurnBlockProps, b: TurnBlockProps): boolean {
  if (a.onDeleteMessage !== b.onDeleteMessage || a.onViewImage !== b.onViewImage || a.streamingId !== b.streamingId) return false
  if (a.dividerAt !== b.dividerAt || (b.dividerAt >= 0 && a.dropped !== b.dropped)) return false
  return a.messages.length === b.messages.length && a.messages.every((m, i) => m === b.messages[i])
}

const Turn = memo(function Turn({
  message,
  divider,
  streaming,
  onDeleteMessage,
  onViewImage,
}: {
  message: ChatMessage
  divider: number
  streaming: boolean
  onDeleteMessage: (id: string) => void
  onViewImage?: (attachment: Attachment) => void
}) {
  const onDelete = useCallback(() => onDeleteMessage(message.id), [onDeleteMessage, message.id])
  return (
    <div className="turn">
      {divider > 0 && <div className="trim-divider">{trimDividerText(divider)}</div>}
      <MessageBubble message={message} streaming={streaming} onDelete={onDelete} onViewImage={onViewImage} />
    </div>
  )
})
