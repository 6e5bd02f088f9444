// The message input of the chat view and the Home screen: pending
// attachment chips, the text field that grows with its text, the model
// menu slot, the send and stop buttons and the key hint line. It keeps
// nothing of its own: everything comes from the app shell.

import { memo, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode, type Ref, type RefObject } from 'react'
import { ArrowIcon, MicIcon, PaperclipIcon } from '../shell/icons'
import { MOD_KEY, shortcutKeys } from '../shell/platform'
import { Tooltip } from '../shell/Tooltip'
import { FileKindIcon } from './MessageBubble'
import { sectionUnit } from './packing'
import { groupDigits } from './text'
import { VoiceBar, type VoiceControls } from '../voice/VoiceBar'
import type { Attachment } from './types'
import '../styles/chat.css'

/** The text field grows with its text up to this height. */
export const FIELD_MAX_PX = 200
export const DEFAULT_HINT = 'Download a model to begin'
export const PLACEHOLDER = 'Enter your prompt here…'
export const ATTACH_LABEL = 'Attach a PDF, Word file, ebook or text file'

export interface ComposerProps {
  draft: string
  /** The open conversation's reply is being generated. */
  generating: boolean
  /** A reply is being generated in another conversation. */
  busyElsewhere: boolean
  disabled: boolean
  /** The placeholder while disabled. */
  hint?: string
  modelMenu?: ReactNode
  canSwitchChats: boolean
  attachments?: Attachment[]
  /** Preview data URIs of pending images, by attachment id. */
  previews?: Record<string, string>
  /** The name of the file being read. */
  busy?: string | null
  /** Files are being dragged over the window. */
  dropping?: boolean
  attachError?: string | null
  onDismissAttachError?: () => void
  onDraftChange: (text: string) => void
  onSend: () => void
  onStop: () => void
  /** Without it the composer offers no attach button. */
  onAttach?: () => void
  onRemoveAttachment?: (id: string) => void
  inputRef?: RefObject<HTMLTextAreaElement | null>
  /** Dictation; without it the composer offers no microphone. */
  voice?: VoiceControls
}

export const Composer = memo(function Composer(props: ComposerProps) {
  const {
    draft,
    generating,
    busyElsewhere,
    disabled,
    hint,
    modelMenu,
    canSwitchChats,
    attachments = [],
    previews = {},
    busy = null,
    dropping = false,
    attachError = null,
    onDismissAttachError,
    onDraftChange,
    onSend,
    onStop,
    onAttach,
    onRemoveAttachment,
    inputRef,
    voice,
  } = props
  const recording = voice?.recording === true
  const transcribing = voice?.transcribing === true

  // One row at first, growing with the text up to the cap. Measuring from
  // one row moves the field and back, which lays out and repaints the whole
  // column around it; typed text that only adds at the end never needs
  // fewer lines, so it is measured at the field's present height.
  const measured = useRef<string | null>(null)
  useLayoutEffect(() => {
    const field = inputRef?.current
    if (!field) return
    const before = measured.current
    measured.current = draft
    if (before === null || !draft.startsWith(before)) field.style.height = 'auto'
    const height = `${Math.min(field.scrollHeight, FIELD_MAX_PX)}px`
    if (field.style.height !== height) field.style.height = height
  }, [draft, inputRef])

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey) return
    // Enter that confirms an input method's composition is not a send.
    if (event.nativeEvent.isComposing || event.keyCode === 229) return
    event.preventDefault()
    if (recording) voice?.onToggle()
    else if (!transcribing && !disabled) onSend()
  }

  const canSend =
    !disabled && !busyElsewhere && !recording && !transcribing && (draft.trim() !== '' || attachments.length > 0)
  const sticky = dropping || generating || recording || (voice?.flash ?? null) !== null

  return (
    <div className="composer-wrap">
      <div className="composer" data-disabled={disabled ? 'true' : 'false'} data-drop={dropping ? 'true' : 'false'}>
        {attachError && (
          <div className="attach-error" role="alert">
            <span>{attachError}</span>
            {onDismissAttachError && (
              <button type="button" className="icon-btn" aria-label="Dismiss" onClick={onDismissAttachError}>
                ✕
              </button>
            )}
          </div>
        )}
        {(attachments.length > 0 || busy) && (
          <div className="chips">
            {attachments.map((a) => (
              <div className="chip" key={a.id}>
                {a.kind === 'image' && previews[a.id] ? <img className="thumb" src={previews[a.id]} alt="" /> : <FileKindIcon kind={a.kind} />}
                <span className="chip-name" title={a.name}>
                  {a.name}
                </span>
                <span className="chip-cost">
                  {a.sectionCount} {sectionUnit(a.kind, a.sectionCount !== 1)} · {groupDigits(a.tokens)} tok
                </span>
                <button type="button" className="chip-x" aria-label={`Remove ${a.name}`} onClick={() => onRemoveAttachment?.(a.id)}>
                  ✕
                </button>
              </div>
            ))}
            {busy && (
              <div className="chip busy">
                <span className="net-spinner small" aria-hidden="true" />
                Reading {busy}…
              </div>
            )}
          </div>
        )}
        {(recording || transcribing) && voice && <VoiceBar voice={voice} />}
        <textarea
          ref={inputRef as Ref<HTMLTextAreaElement>}
          rows={1}
          value={draft}
          disabled={disabled}
          placeholder={disabled ? (hint ?? DEFAULT_HINT) : PLACEHOLDER}
          aria-label="Message"
          onChange={(event) => onDraftChange(event.target.value)}
          onKeyDown={onKeyDown}
        />
        <div className="composer-foot">
          <div className="composer-foot-left">
            {onAttach && (
              <Tooltip label={ATTACH_LABEL}>
                <button type="button" className="attach" aria-label={ATTACH_LABEL} disabled={disabled || busy !== null} onClick={onAttach}>
                  <PaperclipIcon size={16} />
                </button>
              </Tooltip>
            )}
            {modelMenu}
          </div>
          <div className="composer-foot-right">
            {voice && <MicButton voice={voice} disabled={disabled} />}
            {generating ? (
              <button type="button" className="send stop" aria-label="Stop generating" onClick={onStop}>
                <span className="stop-square" />
              </button>
            ) : (
              <button type="button" className="send" aria-label="Send" disabled={!canSend} onClick={onSend}>
                <ArrowIcon size={16} />
              </button>
            )}
          </div>
        </div>
      </div>
      <div className="composer-hint" data-keys={sticky ? 'false' : 'true'}>
        <HintLine
          dropping={dropping}
          busyElsewhere={busyElsewhere}
          generating={generating}
          canSwitchChats={canSwitchChats}
          voice={voice}
        />
      </div>
    </div>
  )
})

const Key = ({ children }: { children: string }) => <kbd className="kbd">{children}</kbd>

function MicButton({ voice, disabled }: { voice: VoiceControls; disabled: boolean }) {
  const tip = !voice.ready
    ? 'Download the voice model to dictate'
    : voice.transcribing
      ? 'Transcribing…'
      : voice.recording
        ? 'Stop and transcribe'
        : 'Dictate'
  return (
    <Tooltip label={tip} keys={voice.ready && !voice.transcribing ? shortcutKeys('D') : undefined}>
      <button
        type="button"
        className="mic"
        data-on={voice.recording ? 'true' : 'false'}
        aria-label={voice.recording ? 'Stop recording' : 'Dictate'}
        aria-keyshortcuts="Control+D"
        disabled={disabled || voice.transcribing}
        onClick={voice.onToggle}
      >
        {voice.transcribing ? (
          <span className="net-spinner small" aria-hidden="true" />
        ) : voice.recording ? (
          <span className="mic-level" style={{ transform: `scale(${1 + 0.6 * voice.level})` }}>
            <MicIcon size={16} />
          </span>
        ) : (
          <MicIcon size={16} />
        )}
      </button>
    </Tooltip>
  )
}

function HintLine({
  dropping,
  busyElsewhere,
  generating,
  canSwitchChats,
  voice,
}: {
  dropping: boolean
  busyElsewhere: boolean
  generating: boolean
  canSwitchChats: boolean
  voice?: VoiceControls
}) {
  if (dropping) return <>Drop to attach a PDF, Word file, ebook or text</>
  if (voice?.transcribing) return null
  if (voice?.recording)
    return (
      <>
        <Key>Enter</Key> to finish · <Key>Esc</Key> to discard
      </>
    )
  if (voice?.flash === 'transcribed')
    return (
      <>
        Added to your message · <Key>Enter</Key> to send · <Key>{`${MOD_KEY}+D`}</Key> to add more
      </>
    )
  if (voice?.flash === 'empty') return <>Nothing was heard. Hold the microphone open a moment longer</>
  if (busyElsewhere) return <>Waiting for a reply in another chat</>
  if (generating)
    return (
      <>
        Generating · <Key>Esc</Key> to stop
      </>
    )
  return (
    <>
      <Key>Enter</Key> to send · <Key>Shift</Key>+<Key>Enter</Key> for a new line
      {canSwitchChats && (
        <>
          {' · '}
          <Key>↑</Key> <Key>↓</Key> to switch chats
        </>
      )}
      {voice?.ready && (
        <>
          {' · '}
          <Key>{`${MOD_KEY}+D`}</Key> to dictate
        </>
      )}
    </>
  )
}
