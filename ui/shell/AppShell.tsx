// The interface's frame: the one view below `NetworkProvider` that holds
// the shared interface state, decides which screen the stage shows and
// hands each screen its inputs. It holds the model library and the
// conversations, routes the keyboard shortcuts and the menu events, and
// lets one reply be generated at a time across all chats.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react'
import { ChatView } from '../chat/ChatView'
import { generateTitle, probeThinking } from '../chat/client'
import { historyGroup, namingTranscript } from '../chat/conversations'
import { OPEN_SEARCH_EVENT, SearchPalette } from '../chat/SearchPalette'
import { ChatSession } from '../chat/session'
import type { ConversationStore } from '../chat/store'
import type { TakenAttachment } from '../chat/types'
import { useConversationStore } from '../chat/useConversations'
import { readsImages } from '../models/memory'
import { ModelMenu } from '../models/ModelMenu'
import { ModelsView, type ModelsTab } from '../models/ModelsView'
import { MAX_RECORDING_SECONDS, voiceModelByFile } from '../voice/models'
import { useVoice } from '../voice/useVoice'
import type { VoiceControls } from '../voice/VoiceBar'
import { recordTokenSpeed, thinkMode } from '../models/settings'
import type { ModelsStore } from '../models/store'
import type { CatalogueEntry } from '../models/types'
import { useModelsStore } from '../models/useModels'
import { SIGNED_OUT } from './account'
import { listenEvent } from './bridge'
import { useDragRegions } from './dragRegion'
import { HomeView } from './HomeView'
import { useNetwork } from './NetworkProvider'
import { Onboarding } from './Onboarding'
import { markOnboarded, ONBOARDING_VERSION, readOnboarded } from './onboarding'
import { SettingsView, type SettingsTab } from './SettingsView'
import { Sidebar } from './Sidebar'
import { readCollapsed, writeCollapsed } from './sidebarModel'
import { TopBar } from './TopBar'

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
  chatSession?: ChatSession<CatalogueEntry>
}

export function AppShell({ modelsStore, conversationStore, chatSession }: AppShellProps = {}) {
  // Taken first of all, so the frame fails at once outside the provider.
  useNetwork()
  const library = useModelsStore(modelsStore)
  const models = useSyncExternalStore(library.subscribe, library.snapshot)
  const history = useConversationStore({ store: conversationStore })
  const conversations = useSyncExternalStore(history.subscribe, history.snapshot)

  const [view, setView] = useState<AppView>('home')
  const [settingsTab, setSettingsTab] = useState<SettingsTab>('account')
  const [collapsed, setCollapsed] = useState(readCollapsed)
  const [onboardingOpen, setOnboardingOpen] = useState(() => readOnboarded() < ONBOARDING_VERSION)
  const [modelsTab, setModelsTab] = useState<ModelsTab>('text')
  const [canThink, setCanThink] = useState(false)
  // Opened by the sidebar and Ctrl-F; the chat search palette draws it.
  const [searchOpen, setSearchOpen] = useState(false)
  // A message to bring into view once its conversation shows (a search hit).
  const [searchTarget, setSearchTarget] = useState<string | null>(null)
  const clearSearchTarget = useCallback(() => setSearchTarget(null), [])
  const inputRef = useRef<HTMLTextAreaElement | null>(null)
  const focusComposer = useCallback(() => {
    setTimeout(() => inputRef.current?.focus(), FOCUS_DELAY_MS)
  }, [])
  // The draft, the error line, the trimmed count and the one reply under
  // way across all chats.
  const [session] = useState(
    () =>
      chatSession ??
      new ChatSession<CatalogueEntry>({
        readsImages,
        thinkMode,
        recordTokenSpeed,
        showChat: () => setView('chat'),
        focusComposer,
        turn: () => {
          const m = library.snapshot()
          return {
            engine: { port: m.port, apiKey: m.apiKey },
            activeContext: m.activeContext,
            engineContext: m.engineContext,
            activeModel: m.active,
            entries: m.entries,
            conversations: history.snapshot(),
            attachments: NO_ATTACHMENTS,
          }
        },
      }),
  )
  const { draft, error: chatError, trimmed, generatingId } = useSyncExternalStore(session.subscribe, session.snapshot)
  const { setDraft, sendMessage: send, stop } = session
  const generating = generatingId !== null
  const openGenerating = generating && generatingId === conversations.activeId
  // The same, read outside drawing (a key press).
  const openNow = useCallback(() => {
    const running = session.snapshot().generatingId
    return running !== null && running === history.snapshot().activeId
  }, [session, history])

  // A transcript joins the message being written after one space.
  const appendDictation = useCallback(
    (text: string) => {
      const d = session.snapshot().draft
      session.setDraft(d.trim() !== '' ? `${d.trimEnd()} ${text}` : text)
      focusComposer()
    },
    [session, focusComposer],
  )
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

  // Stored on every change, and once when the frame is first drawn.
  useEffect(() => writeCollapsed(collapsed), [collapsed])

  useDragRegions()

  const finishOnboarding = useCallback(() => {
    markOnboarded()
    setOnboardingOpen(false)
    focusComposer()
  }, [focusComposer])

  const toggleModels = useCallback(() => setView((v) => (v === 'models' ? 'home' : 'models')), [])

  const startNewChat = () => {
    conversations.startNew(models.active?.id ?? null)
    session.reset(true)
    setView(models.active ? 'chat' : 'home')
    focusComposer()
  }

  const openConversation = (id: string, messageId?: string) => {
    conversations.select(id)
    session.reset(false)
    setSearchTarget(messageId ?? null)
    setView('chat')
    setSearchOpen(false)
  }

  // Names a conversation with the loaded model; answers a short note on failure.
  const nameWithAi = async (id: string): Promise<string | null> => {
    const found = history.snapshot().conversations.find((c) => c.id === id)
    if (!found || models.port === 0) return 'No model loaded'
    const result = await generateTitle({ port: models.port, apiKey: models.apiKey }, namingTranscript(found.messages), {
      salvage: true,
    })
    if (result.ok) {
      history.rename(id, result.title)
      return null
    }
    if (result.reason === 'unreachable') return 'Engine not responding'
    if (result.reason === 'thinking') return 'Model kept thinking'
    return 'No name to suggest'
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

  const pickSuggestion = useCallback(
    (text: string) => {
      setDraft(text)
      focusComposer()
    },
    [focusComposer, setDraft],
  )

  const chooseModel = useCallback(
    async (entry: CatalogueEntry, context?: number) => {
      if (await models.use(entry, context)) focusComposer()
    },
    [models, focusComposer],
  )

  const unloadModel = useCallback(async () => {
    await models.unload()
    session.setError(null)
    setView((v) => (v === 'models' ? v : 'home'))
  }, [models, session])

  // Stable, so that a streamed piece redraws only the bubble it changes.
  const deleteMessage = useCallback(
    (id: string) => {
      history.removeMessage(id)
      session.setTrimmed(0)
    },
    [history, session],
  )

  // Shortcuts and menu events reach the operations as they stand now.
  const latest = useRef({ toggleModels, startNewChat, stepConversation, toggleDictation, view, onboardingOpen })
  latest.current = { toggleModels, startNewChat, stepConversation, toggleDictation, view, onboardingOpen }

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const now = latest.current
      // The introduction takes every key while it shows.
      if (now.onboardingOpen) return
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
        if (key === 'b') {
          event.preventDefault()
          setCollapsed((c) => !c)
          return
        }
        if (key === 'f') {
          event.preventDefault()
          setSearchOpen(true)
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
        if (!event.altKey && session.snapshot().draft !== '') return
        event.preventDefault()
        now.stepConversation(key === 'ArrowUp' ? -1 : 1)
        return
      }
      // An Escape that a popover, menu, rename field or sheet used is theirs alone.
      if (key === 'Escape' && !event.defaultPrevented && voiceNow.current.recording) {
        event.preventDefault()
        voiceNow.current.cancel()
        return
      }
      if (key === 'Escape' && !event.defaultPrevented && openNow()) session.stop()
    }
    const onSearch = () => setSearchOpen(true)
    window.addEventListener('keydown', onKey)
    window.addEventListener(OPEN_SEARCH_EVENT, onSearch)
    return () => {
      window.removeEventListener('keydown', onKey)
      window.removeEventListener(OPEN_SEARCH_EVENT, onSearch)
    }
  }, [session, openNow])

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

  // The sidebar redraws only when what it shows changes: a streamed piece
  // changes its conversation's time but not its row.
  const listed = conversations.conversations
  const historyKey = listed.map((c) => `${c.id}\u0000${c.title}\u0000${c.pinned === true}\u0000${historyGroup(c.updatedAt)}`).join('\u0001')
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const historyList = useMemo(() => listed, [historyKey])
  const activeName = models.active?.name ?? null
  const loadedVoice = voice.loaded
  const voiceName = loadedVoice ? (voiceModelByFile(loadedVoice.file)?.name ?? null) : null
  const voiceBytes = loadedVoice?.bytes ?? 0
  const loaded = useMemo(
    () => ({ text: activeName, voice: voiceName === null ? null : { name: voiceName, bytes: voiceBytes } }),
    [activeName, voiceName, voiceBytes],
  )
  const canName = models.active !== null && models.port !== 0
  const latestSidebar = useRef({ startNewChat, openConversation, nameWithAi })
  latestSidebar.current = { startNewChat, openConversation, nameWithAi }
  const { remove, rename, togglePin } = conversations
  const sidebarActions = useMemo(
    () => ({
      onNewChat: () => latestSidebar.current.startNewChat(),
      onSearch: () => setSearchOpen(true),
      onSelect: (id: string) => latestSidebar.current.openConversation(id),
      onDelete: remove,
      onRename: rename,
      onTogglePin: togglePin,
      onNavigate: setView,
      onOpenPrivacy: () => {
        setSettingsTab('privacy')
        setView('settings')
      },
      onCollapse: () => setCollapsed(true),
      onRenameWithAi: (id: string) => latestSidebar.current.nameWithAi(id),
    }),
    [remove, rename, togglePin],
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
  else if (view === 'settings')
    screen = <SettingsView account={SIGNED_OUT} tab={settingsTab} onTab={setSettingsTab} />
  else if (view === 'chat')
    screen = (
      <ChatView
        model={models.active}
        messages={conversations.messages}
        draft={draft}
        generating={openGenerating}
        busyElsewhere={busyElsewhere}
        error={[conversations.notice, chatError].filter(Boolean).join(' ') || null}
        modelMenu={modelMenu}
        canSwitchChats={draft === '' && conversations.conversations.length > 1}
        trimmed={trimmed}
        target={searchTarget}
        onTargetShown={clearSearchTarget}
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
      <HomeView
        models={models}
        draft={draft}
        generating={openGenerating}
        busyElsewhere={busyElsewhere}
        modelMenu={modelMenu}
        inputRef={inputRef}
        voice={voiceControls}
        onBrowse={() => setView('models')}
        onUse={(entry) => void chooseModel(entry)}
        onDraftChange={setDraft}
        onSend={send}
        onStop={stop}
        onPick={pickSuggestion}
      />
    )

  return (
    <div className="app" data-collapsed={collapsed ? 'true' : 'false'}>
      <Sidebar
        view={view}
        collapsed={collapsed}
        conversations={historyList}
        activeId={conversations.activeId}
        account={SIGNED_OUT}
        generatingId={generatingId}
        loaded={loaded}
        {...sidebarActions}
        onRenameWithAi={canName ? sidebarActions.onRenameWithAi : undefined}
      />
      <div className="main">
        <TopBar
          models={models}
          collapsed={collapsed}
          generating={generating}
          onExpand={() => setCollapsed(false)}
          onSettings={() => {
            setSettingsTab('account')
            setView('settings')
          }}
        />
        {/* Drawn anew for every screen: no screen keeps passing state between visits. */}
        <main className="stage" key={view}>
          {screen}
        </main>
      </div>
      {searchOpen && (
        <SearchPalette
          conversations={conversations.conversations}
          onOpen={openConversation}
          onClose={() => setSearchOpen(false)}
        />
      )}
      {onboardingOpen && <Onboarding onDone={finishOnboarding} />}
    </div>
  )
}
