// One message of the thread: its files, its visible text (thinking
// hidden), the waiting dots while a reply has shown nothing yet, its
// statistics and a delete button.

import { useEffect, useState } from 'react'
import { AttachmentThumbnail } from '../documents/AttachmentThumbnail'
import { BouncingDots } from '../shell/BouncingDots'
import { BookIcon, DocumentIcon, TrashIcon } from '../shell/icons'
import { formatSeconds } from './format'
import { FormattedText } from './FormattedText'
import { stripThinking } from './thinking'
import type { Attachment, ChatMessage, DocumentKind } from './types'

/** From this many seconds of waiting on, the dots carry a count. */
export const WAITING_LABEL_FROM_S = 3
const WAITING_TICK_MS = 500

export interface MessageBubbleProps {
  message: ChatMessage
  /** This is the reply being generated. */
  streaming: boolean
  onDelete: () => void
  onViewImage?: (attachment: Attachment) => void
}

/** The icon of an attached file's kind. */
export function FileKindIcon({ kind }: { kind: DocumentKind }) {
  return kind === 'epub' ? <BookIcon size={14} /> : <DocumentIcon size={14} />
}

export function MessageBubble({ message, streaming, onDelete, onViewImage }: MessageBubbleProps) {
  const visible = stripThinking(message.content)
  const waiting = message.role === 'assistant' && streaming && visible === ''
  const waited = useWaitingSeconds(waiting)

  let content = null
  if (visible !== '') content = <FormattedText text={visible} live={streaming} />
  else if (message.role === 'assistant' && !streaming) content = <span className="meta stopped">Stopped</span>
  else if (waiting)
    content = (
      <span className="waiting">
        <BouncingDots className="dots" role="img" label="Writing" />
        {waited >= WAITING_LABEL_FROM_S && <span className="dots-label">{waited}s</span>}
      </span>
    )

  const shownSeconds = message.seconds ? formatSeconds(message.seconds) : null
  const shownSpeed = message.tokensPerSec ? `${message.tokensPerSec.toFixed(1)} tok/s` : null

  return (
    <div className={`bubble ${message.role}`} data-mid={message.id}>
      {message.attachments && message.attachments.length > 0 && (
        <div className="bubble-files">
          {message.attachments.map((a) => (
            <div className="bubble-file" key={a.id}>
              {a.kind === 'image' ? (
                <AttachmentThumbnail id={a.id} alt={a.name} onOpen={onViewImage ? () => onViewImage(a) : undefined} />
              ) : (
                <DocumentIcon size={12} />
              )}
              <span className="bubble-file-name">{a.name}</span>
            </div>
          ))}
        </div>
      )}
      {content !== null && <div className="content">{content}</div>}
      {(shownSeconds !== null || shownSpeed !== null) && (
        <div className="bubble-foot stat">
          {shownSeconds}
          {shownSeconds !== null && shownSpeed !== null && ' · '}
          {shownSpeed}
        </div>
      )}
      <button type="button" className="bubble-del" aria-label="Delete this message" title="Delete this message" onClick={onDelete}>
        <TrashIcon size={12} />
      </button>
    </div>
  )
}

/** Whole seconds since `waiting` last became true; 0 while it is false. */
function useWaitingSeconds(waiting: boolean): number {
  const [seconds, setSeconds] = useState(0)
  useEffect(() => {
    setSeconds(0)
    if (!waiting) return
    const since = Date.now()
    const timer = setInterval(() => setSeconds(Math.floor((Date.now() - since) / 1000)), WAITING_TICK_MS)
    return () => clearInterval(timer)
  }, [waiting])
  return seconds
}
