// The screen the application opens on: a greeting, three suggestions that
// put a ready-made prompt into the draft, and the composer. Until a model
// is on disk it walks the user through getting one instead.

import type { ReactNode, RefObject } from 'react'
import { Composer, type ComposerProps } from '../chat/Composer'
import type { VoiceControls } from '../voice/VoiceBar'
import type { CatalogueEntry, DownloadProgress, ModelsValue } from '../models/types'
import { formatBytes } from './format'
import { downloadPercent, greetingForHour, homeFacts } from './home'
import { BoltIcon, ChatIcon, SparkleIcon } from './icons'
import { THIS_MACHINE } from './platform'

export interface SuggestionCard {
  title: string
  body: string
  prompt: string
  icon: ReactNode
  tone: 'a' | 'b' | 'c'
}

export const SUGGESTION_CARDS: readonly SuggestionCard[] = [
  {
    title: 'Think through a problem',
    body: 'Trade-offs, edge cases, and the reasoning behind them.',
    prompt: 'What are the tradeoffs between SQLite and Postgres for a desktop app?',
    icon: <BoltIcon size={16} />,
    tone: 'a',
  },
  {
    title: 'Sharpen your writing',
    body: 'Tighten a draft without losing what you meant.',
    prompt: 'Rewrite this to be shorter and clearer:\n\n',
    icon: <SparkleIcon size={16} />,
    tone: 'b',
  },
  {
    title: 'Explain anything',
    body: 'Plain answers, and follow-ups until it lands.',
    prompt: 'Explain how jet lag works, and what actually helps.',
    icon: <ChatIcon size={16} />,
    tone: 'c',
  },
]

/** The cards rise one after another. */
export function cardDelayMs(position: number): number {
  return 90 + 70 * position
}

export interface HomeViewProps {
  models: ModelsValue
  draft: string
  generating: boolean
  busyElsewhere: boolean
  modelMenu?: ReactNode
  inputRef?: RefObject<HTMLTextAreaElement | null>
  /** Dictation's state and actions for the composer's microphone. */
  voice?: VoiceControls
  onBrowse: () => void
  onUse: (entry: CatalogueEntry) => void
  onDraftChange: (text: string) => void
  onSend: () => void
  onStop: () => void
  onPick: (prompt: string) => void
  /** The local hour (tests); the clock's otherwise. */
  hour?: number
  /** The pending attachments and their operations, for the composer. */
  files?: Pick<ComposerProps, 'attachments' | 'previews' | 'busy' | 'dropping' | 'attachError' | 'onDismissAttachError' | 'onAttach' | 'onRemoveAttachment'>
}

export function HomeView({
  models,
  draft,
  generating,
  busyElsewhere,
  modelMenu,
  inputRef,
  voice,
  onBrowse,
  onUse,
  onDraftChange,
  onSend,
  onStop,
  onPick,
  hour = new Date().getHours(),
  files,
}: HomeViewProps) {
  const facts = homeFacts(models)
  const { stage } = models

  const send = () => {
    // With a model on disk but none loaded, the first ready one loads and
    // the draft waits for it.
    if (models.active === null && models.ready.length > 0) {
      onUse(models.ready[0].model)
      return
    }
    onSend()
  }

  return (
    <section className="home" aria-label="Home">
      <div className="home-body">
        <h1 className="home-hero">
          <span className="grad">{greetingForHour(hour)}</span>
          <br />
          How can I help you today?
        </h1>
        {models.error && <p className="error">{models.error}</p>}
        {facts.state === 'ready' ? (
          <div className="cards">
            {SUGGESTION_CARDS.map((card, i) => (
              <button
                type="button"
                key={card.title}
                className="card"
                data-tone={card.tone}
                disabled={stage !== null}
                style={{ animationDelay: `${cardDelayMs(i)}ms` }}
                onClick={() => onPick(card.prompt)}
              >
                <span className="card-icon">{card.icon}</span>
                <span className="card-title">{card.title}</span>
                <span className="card-body">{card.body}</span>
              </button>
            ))}
          </div>
        ) : (
          <FirstRunSetup
            suggested={facts.suggestion}
            stage={stage}
            checking={models.checking}
            catalogError={models.catalogError}
            downloading={facts.downloading}
            onCheck={() => void models.check()}
            onDownload={() => {
              if (facts.suggestion) void models.download(facts.suggestion)
              onBrowse()
            }}
            onBrowse={onBrowse}
          />
        )}
      </div>
      <Composer
        draft={draft}
        generating={generating}
        busyElsewhere={busyElsewhere}
        disabled={!facts.composerEnabled}
        hint={facts.hint}
        modelMenu={modelMenu}
        canSwitchChats={false}
        inputRef={inputRef}
        voice={voice}
        onDraftChange={onDraftChange}
        onSend={send}
        onStop={onStop}
        {...files}
      />
    </section>
  )
}

export interface FirstRunSetupProps {
  suggested: CatalogueEntry | null
  stage: string | null
  checking: boolean
  catalogError: string | null
  downloading: DownloadProgress | null
  onCheck: () => void
  onDownload: () => void
  onBrowse: () => void
}

export function FirstRunSetup({ suggested, stage, checking, catalogError, downloading, onCheck, onDownload, onBrowse }: FirstRunSetupProps) {
  if (suggested) {
    return (
      <div className="setup">
        <div className="setup-step">Set up · Last step</div>
        <h2>Pick a model and you're running</h2>
        <p>
          Downloading needs a connection. Once the model is on {THIS_MACHINE} you can use Kelo offline. No account, no
          server, and nothing you type leaves the machine.
        </p>
        <div className="setup-actions">
          <button type="button" className="primary big" disabled={stage !== null || downloading !== null} onClick={onDownload}>
            {downloading
              ? `Downloading ${downloadPercent(downloading)}%`
              : `Get ${suggested.name} · ${formatBytes(suggested.sizeBytes)} download`}
          </button>
          <button type="button" className="ghost centered" onClick={onBrowse}>
            Browse all models
          </button>
        </div>
      </div>
    )
  }
  return (
    <div className="setup">
      <div className="setup-step">Set up · Step 1 of 2</div>
      <h2>First, see what's available</h2>
      <p>
        You'll need an internet connection to browse and download a model. After that Kelo works offline: everything runs
        on {THIS_MACHINE}, and nothing you type is ever sent anywhere.
      </p>
      <div className="setup-actions">
        <button type="button" className="primary big" disabled={checking} onClick={onCheck}>
          {checking ? 'Looking…' : 'Find available models'}
        </button>
      </div>
      {catalogError && <p className="error">{catalogError}</p>}
    </div>
  )
}
