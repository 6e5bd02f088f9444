// The interface's frame: the one view below `NetworkProvider` that holds
// the shared interface state, decides which screen the stage shows and
// hands each screen its inputs. It holds the model library and the
// conversations, routes the keyboard shortcuts and the menu events, and
// lets one reply be generated at a time across all chats.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { ChatView } from '../chat/ChatView'
import { probeThinking } from '../chat/client'
import { Composer } from '../chat/Composer'
import { sendMessage } from '../chat/send'
import type { ConversationStore } from '../chat/store'
import type { TakenAttachment } from '../chat/types'
import { useConversations } from '../chat/useConversations'
import { readsImages } from '../models/memory'
import { ModelMenu } from '../models/ModelMenu'
import { ModelsView, type ModelsTab } from '../models/ModelsView'
import { MAX_RECORDING_SECONDS } from '../voice/models'
import { useVoice } from '../voice/useVoice'
import type { VoiceControls } from '../voice/VoiceBar'
import { recordTokenSpeed, thinkMode } from '../models/settings'
import type { ModelsStore } from '../models/store'
import type { CatalogueEntry } from '../models/types'
import { useModels } from '../models/useModels'
import { listenEvent } from './bridge'
import { ChatIcon, LayersIcon } from './icons'
import { useNetwork } from './NetworkProvider'
import { shortcutKeys } from './platform'

/** The screen shown in the stage. */
export type AppView = 'home' | 'chat' | 'models' | 'settings'

/** How long after a choice the composer takes the focus (lets the screen settle). */
export const FOCUS_DELAY_MS = 60

/** The four events of the native menu, each handled by one operation of the frame. */
export const MENU_EVENTS = ['menu:new-chat', 'menu:toggle-models', 'menu:dictate', 'menu:check-updates'] as const

// Pending attachments come with the document reader; until then a turn
// carries typed text only.
const NO_ATTACHMENTS = { attachments: [], take: (): TakenAttachment[] => [] }

/** Command or Control: the shortcut modifier, whichever keyboard the user has. */
function withModifier(event: KeyboardEvent): boolean {
  return event.ctrlKey || event.metaKey
}

/** A single-line input field or an editable element (the multi-line message field is neither). */
function isFieldOrEditable(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  return target instanceof HTMLInputElement || target.isContentEditable
}

export interface AppShellProps {
  /** Ready-made stores (tests). */
  modelsStore?: ModelsStore
  conversationStore?: ConversationStore
}

export function AppShell({ modelsStore, conversationStore }: AppShellProps = {}) {
  // Taken first of all, so the frame fails at once outside the provider.
  useNetwork()
  const models = useModels(modelsStore)
  const conversations = useConversations({ store: conversationStore })

  const [view, setView] = useState<AppView>('home')
  const [modelsTab, setModelsTab] = useState<ModelsTab>('text')
  const [canThink, setCanThink] = useState(false)
  const [draft, setDraft] = useState('')
  const [chatError, setChatError] = useState<string | null>(null)
  const [trimmed, setTrimmed] = useState(0)
  // The one reply under way across all chats, and how to stop it.
  const [generatingId, setGeneratingId] = useState<string | null>(null)
  const stopReply = useRef<(() => void) | null>(null)
  const generating = generatingId !== null
  const openGenerating = generating && generatingId === conversations.activeId
  const inputRef = useRef<HTMLTextAreaElement | null>(null)

  // A transcript joins the message being written after one space.
  const appendDictation = useCallback((text: string) => {
    setDraft((d) => (d.trim() !== '' ? `${d.trimEnd()} ${text}` : text))
    setTimeout(() => inputRef.current?.focus(), FOCUS_DELAY_MS)
  }, [])
  const voice = useVoice(appendDictation)
  const voiceNow = useRef(voice)
  voiceNow.current = voice
  const toggleDictation = useCallback(() => {
    const v = voiceNow.current
    if (v.transcribing) return
    if (v.recording) void v.stop()
    else if (!v.ready) {
      setModelsTab('voice')
      setView('models')
    } else void v.start()
  }, [])
  const discardDictation = useCallback(() => voiceNow.current.cancel(), [])
  // Stable while nothing of dictation changes, so that a streamed reply
  // does not draw the composer again.
  const { ready, recording, transcribing, level, levels, seconds, flash } = voice
  const voiceControls = useMemo<VoiceControls>(
    () => ({
      ready,
      recording,
      transcribing,
      level,
      levels,
      seconds,
      maxSeconds: MAX_RECORDING_SECONDS,
      flash,
      onToggle: toggleDictation,
      onDiscard: discardDictation,
    }),
    [ready, recording, transcribing, level, levels, seconds, flash, toggleDictation, discardDictation],
  )

  // Whether the running engine's chat template can think: asked again for
  // every engine started, kept until the answer comes, and dropped when
  // another engine has started meanwhile.
  const { port, apiKey } = models
  useEffect(() => {
    if (port === 0) {
      setCanThink(false)
      return
    }
    let current = true
    void probeThinking({ port, apiKey }).then((answer) => {
      if (current) setCanThink(answer)
    })
    return () => {
      current = false
    }
  }, [port, apiKey])

  // Home always works on an empty conversation; the one left stays in the history.
  const activeModelId = models.active?.id ?? null
  const openHasMessages = conversations.messages.length > 0
  const { startNew } = conversations
  useEffect(() => {
    if (view === 'home' && openHasMessages) startNew(activeModelId)
  }, [view, openHasMessages, startNew, activeModelId])

  const focusComposer = useCallback(() => {
    setTimeout(() => inputRef.current?.focus(), FOCUS_DELAY_MS)
  }, [])

  const toggleModels = useCallback(() => setView((v) => (v === 'models' ? 'home' : 'models')), [])

  const startNewChat = () => {
    conversations.startNew(models.active?.id ?? null)
    setChatError(null)
    setTrimmed(0)
    setDraft('')
    setView(models.active ? 'chat' : 'home')
    focusComposer()
  }

  const openConversation = (id: string) => {
    conversations.select(id)
    setTrimmed(0)
    setView('chat')
  }

  // The listed conversations (those with messages), one step up or down
  // from the open one; from an unlisted chat either step opens the first.
  const stepConversation = (step: -1 | 1) => {
    const listed = conversations.conversations
    if (listed.length === 0) return
    const at = listed.findIndex((c) => c.id === conversations.activeId)
    const next = Math.min(listed.length - 1, Math.max(0, at + step))
    if (listed[next].id !== conversations.activeId) openConversation(listed[next].id)
  }

  const chooseModel = useCallback(
    async (entry: CatalogueEntry, context?: number) => {
      if (await models.use(entry, context)) focusComposer()
    },
    [models, focusComposer],
  )

  const unloadModel = useCallback(async () => {
    await models.unload()
    setChatError(null)
    setView((v) => (v === 'models' ? v : 'home'))
  }, [models])

  const sendNow = () => {
    void sendMessage({
      draft,
      generatingId,
      engine: { port: models.port, apiKey: models.apiKey },
      activeContext: models.activeContext,
      activeModel: models.active,
      entries: models.entries,
      readsImages,
      thinkMode,
      recordTokenSpeed,
      conversations,
      attachments: NO_ATTACHMENTS,
      ui: {
        setDraft,
        setChatError,
        showChat: () => setView('chat'),
        setTrimmed,
        setGeneratingId,
        setStopReply: (stop) => {
          stopReply.current = stop
        },
        focusComposer,
      },
    })
  }

  // Stable, with the model menu below: a streamed piece then redraws the
  // thread's last bubble and not the composer.
  const latestSend = useRef(sendNow)
  latestSend.current = sendNow
  const send = useCallback(() => latestSend.current(), [])
  const stop = useCallback(() => stopReply.current?.(), [])

  // Stable, so that a streamed piece redraws only the bubble it changes.
  const latestConversations = useRef(conversations)
  latestConversations.current = conversations
  const deleteMessage = useCallback((id: string) => {
    latestConversations.current.removeMessage(id)
    setTrimmed(0)
  }, [])

  // Shortcuts and menu events reach the operations as they stand now.
  const latest = useRef({ toggleModels, startNewChat, stepConversation, stop, view, draft, openGenerating, toggleDictation, voice })
  latest.current = { toggleModels, startNewChat, stepConversation, stop, view, draft, openGenerating, toggleDictation, voice }

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const now = latest.current
      const key = event.key.length === 1 ? event.key.toLowerCase() : event.key
      if (withModifier(event)) {
        if (key === 'k') {
          event.preventDefault()
          now.toggleModels()
          return
        }
        if (key === 'n') {
          event.preventDefault()
          now.startNewChat()
          return
        }
        if (key === 'd') {
          event.preventDefault()
          now.toggleDictation()
          return
        }
        if (key === ',') {
          event.preventDefault()
          setView('settings')
          return
        }
        // The web view's own actions on these keys (reload, print, find
        // next, view source) never run in the application.
        if (key === 'r' || key === 'p' || key === 'g' || key === 'u') {
          event.preventDefault()
          return
        }
      }
      if ((key === 'ArrowUp' || key === 'ArrowDown') && now.view === 'chat') {
        if (isFieldOrEditable(event.target)) return
        if (!event.altKey && now.draft !== '') return
        event.preventDefault()
        now.stepConversation(key === 'ArrowUp' ? -1 : 1)
        return
      }
      if (key === 'Escape' && now.voice.recording) {
        event.preventDefault()
        now.voice.cancel()
        return
      }
      if (key === 'Escape' && now.openGenerating) now.stop()
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [])

  useEffect(() => {
    const handlers: Record<(typeof MENU_EVENTS)[number], () => void> = {
      'menu:new-chat': () => latest.current.startNewChat(),
      'menu:toggle-models': () => latest.current.toggleModels(),
      'menu:dictate': () => latest.current.toggleDictation(),
      // Updates arrive with their own module; until then this item has nothing to run.
      'menu:check-updates': () => {},
    }
    let removed = false
    const removers: (() => void)[] = []
    const keep = (remove: () => void) => {
      // The frame may already be gone when the registration answers.
      if (removed) remove()
      else removers.push(remove)
    }
    for (const name of MENU_EVENTS) void listenEvent(name, handlers[name]).then(keep)
    return () => {
      removed = true
      for (const remove of removers.splice(0)) remove()
    }
  }, [])

  // The page's own context menu shows only where it helps: in text fields
  // and over selected text.
  useEffect(() => {
    const onContextMenu = (event: MouseEvent) => {
      const target = event.target
      if (target instanceof HTMLTextAreaElement || target instanceof HTMLInputElement) return
      if (target instanceof HTMLElement && target.isContentEditable) return
      const selection = window.getSelection()
      if (selection && !selection.isCollapsed && selection.toString() !== '') return
      event.preventDefault()
    }
    document.addEventListener('contextmenu', onContextMenu)
    return () => document.removeEventListener('contextmenu', onContextMenu)
  }, [])

  const modelMenu = useMemo(
    () => (
      <ModelMenu
        models={models}
        generating={generating}
        onUse={(entry) => void chooseModel(entry)}
        onUnload={() => void unloadModel()}
        onBrowse={() => setView('models')}
      />
    ),
    [models, generating, chooseModel, unloadModel],
  )

  const busyElsewhere = generating && !openGenerating
  let screen: ReactNode
  if (view === 'models')
    screen = (
      <ModelsView
        models={models}
        voice={voice}
        generating={generating}
        canThink={canThink}
        tab={modelsTab}
        onTab={setModelsTab}
        onUse={(entry, context) => void chooseModel(entry, context)}
        onUnload={() => void unloadModel()}
      />
    )
  else if (view === 'settings') screen = <section className="settings" aria-label="Settings" />
  else if (view === 'chat')
    screen = (
      <ChatView
        model={models.active}
        messages={conversations.messages}
        draft={draft}
        generating={openGenerating}
        busyElsewhere={busyElsewhere}
        error={chatError}
        modelMenu={modelMenu}
        canSwitchChats={draft === '' && conversations.conversations.length > 1}
        trimmed={trimmed}
        inputRef={inputRef}
        voice={voiceControls}
        onDraftChange={setDraft}
        onSend={send}
        onStop={stop}
        onDeleteMessage={deleteMessage}
      />
    )
  else
    screen = (
      // A stand-in until the Home screen comes: the composer at the foot,
      // its model menu's popover opening upwards.
      <section
        className="home"
        aria-label="Home"
        style={{ height: '100%', display: 'flex', flexDirection: 'column', justifyContent: 'flex-end' }}
      >
        <Composer
          draft={draft}
          generating={openGenerating}
          busyElsewhere={busyElsewhere}
          disabled={models.active === null}
          modelMenu={modelMenu}
          canSwitchChats={false}
          inputRef={inputRef}
          voice={voiceControls}
          onDraftChange={setDraft}
          onSend={send}
          onStop={stop}
        />
      </section>
    )

  return (
    <div className="app">
      <aside className="sidebar">
        <div className="sidebar-top" />
        <div className="brand">Kelo</div>
        <nav className="nav">
          <NavButton icon={<ChatIcon size={15} />} label="Home" active={view === 'home'} onClick={() => setView('home')} />
          <NavButton
            icon={<LayersIcon size={15} />}
            label="Models"
            active={view === 'models'}
            kbd={shortcutKeys('K')}
            onClick={() => setView('models')}
          />
        </nav>
      </aside>
      <div className="main">
        <header className="topbar" />
        {/* Drawn anew for every screen: no screen keeps passing state between visits. */}
        <main className="stage" key={view}>
          {screen}
        </main>
      </div>
    </div>
  )
}

function NavButton({
  icon,
  label,
  active,
  kbd,
  onClick,
}: {
  icon: ReactNode
  label: string
  active: boolean
  kbd?: string[]
  onClick: () => void
}) {
  return (
    <button type="button" className="nav-item" data-active={active ? 'true' : 'false'} onClick={onClick}>
      <span className="nav-item-label">
        {icon}
        {label}
      </span>
      {kbd && <span className="kbd">{kbd.join(' ')}</span>}
    </button>
  )
}
