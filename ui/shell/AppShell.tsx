// The interface's frame: the one view below `NetworkProvider` that holds
// the shared interface state, decides which screen the stage shows and
// hands each screen its inputs. It holds the model library and the
// conversations, routes the keyboard shortcuts and the menu events, and
// lets one reply be generated at a time across all chats.

import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react'
import { SignInSheet } from '../account/SignInSheet'
import { useAccount } from '../account/useAccount'
import { ChatView } from '../chat/ChatView'
import { probeThinking } from '../chat/client'
import { OPEN_SEARCH_EVENT, PaletteFaces, SearchPalette } from '../chat/SearchPalette'
import { useSearchReadAhead } from '../chat/searchReadAhead'
import { ChatSession } from '../chat/session'
import type { ConversationStore } from '../chat/store'
import type { Attachment } from '../chat/types'
import { useConversationStore } from '../chat/useConversations'
import { ImageViewer } from '../documents/ImageViewer'
import { documentFiles, documentsUsage, pruneDocuments } from '../documents/store'
import { useAttachments } from '../documents/useAttachments'
import { readsImages } from '../models/memory'
import { ModelMenu } from '../models/ModelMenu'
import { ModelsView } from '../models/ModelsView'
import { MAX_RECORDING_SECONDS, voiceModelByFile } from '../voice/models'
import { useVoice } from '../voice/useVoice'
import type { VoiceControls } from '../voice/VoiceBar'
import type { ModelsStore } from '../models/store'
import type { CatalogueEntry } from '../models/types'
import { useModelsStore } from '../models/useModels'
import { UpdateDialog } from '../updates/UpdateDialog'
import type { UpdaterStore } from '../updates/updater'
import { useUpdater, useUpdaterStore } from '../updates/useUpdater'
import { listenEvent } from './bridge'
import { useDragRegions } from './dragRegion'
import { FrameStore } from './frame'
import { useFrameLater } from './frameClock'
import { HomeView } from './HomeView'
import { useNetwork } from './NetworkProvider'
import { Onboarding } from './Onboarding'
import { markOnboarded, ONBOARDING_VERSION, readOnboarded } from './onboarding'
import { SettingsView } from './SettingsView'
import { Sidebar } from './Sidebar'
import { readCollapsed, writeCollapsed } from './sidebarModel'
import type { KeyValueStorage } from './storage'
import { TopBar } from './TopBar'

export type { AppView } from './frame'

/** How long after a choice the composer takes the focus (lets the screen settle). */
export const FOCUS_DELAY_MS = 60

/** The four events of the native menu, each handled by one operation of the frame. */
export const MENU_EVENTS = ['menu:new-chat', 'menu:toggle-models', 'menu:dictate', 'menu:check-updates'] as const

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
  /** The page's local storage (null when the page may not reach it), handed to every store made here. */
  storage: KeyValueStorage | null
  /** Ready-made stores (tests). */
  modelsStore?: ModelsStore
  conversationStore?: ConversationStore
  chatSession?: ChatSession<CatalogueEntry>
  updaterStore?: UpdaterStore
}

export function AppShell({ storage, modelsStore, conversationStore, chatSession, updaterStore }: AppShellProps) {
  // Taken first of all, so the frame fails at once outside the provider.
  useNetwork()
  const library = useModelsStore(storage, modelsStore)
  const models = useSyncExternalStore(library.subscribe, library.snapshot)
  const history = useConversationStore({ store: conversationStore, documents: documentFiles, storage })
  const conversations = useSyncExternalStore(history.subscribe, history.snapshot)
  const updater = useUpdaterStore(updaterStore)
  const updateState = useUpdater(updater)
  // The silent check, the first time the frame is drawn.
  useEffect(() => updater.checkAtStart(), [updater])
  const acct = useAccount(storage)
  const [sheet, setSheet] = useState<'sign-in' | null>(null)
  // The files of the next message, shared by the Home and chat composers.
  const attach = useAttachments()
  const attachNow = useRef(attach)
  attachNow.current = attach
  const [viewing, setViewing] = useState<Attachment | null>(null)
  const closeViewer = useCallback(() => setViewing(null), [])
  const attachmentStore = useMemo(
    () => ({
      usage: documentsUsage,
      // The files of attachments still waiting to be sent stay.
      clear: () => pruneDocuments(new Set(attachNow.current.attachments.map((a) => a.id))),
    }),
    [],
  )
  const composerFiles = {
    attachments: attach.attachments,
    previews: attach.previews,
    dropping: attach.dropping,
    attachError: attach.error,
    onDismissAttachError: attach.clearError,
    onAttach: attach.pick,
    onRemoveAttachment: attach.remove,
  }

  const [canThink, setCanThink] = useState(false)
  const inputRef = useRef<HTMLTextAreaElement | null>(null)
  const focusComposer = useCallback(() => {
    setTimeout(() => inputRef.current?.focus(), FOCUS_DELAY_MS)
  }, [])
  // The frame's screens and panels, and the chat session: the draft, the
  // error line, the trimmed count and the one reply under way across all
  // chats.
  const [{ frame, session }] = useState(() => {
    const frame = new FrameStore(
      { library, history, session: () => session, focusComposer },
      { collapsed: readCollapsed(storage), onboardingOpen: readOnboarded(storage) < ONBOARDING_VERSION },
    )
    const session =
      chatSession ??
      new ChatSession<CatalogueEntry>({
        readsImages,
        thinkMode: library.settings.thinkMode,
        recordTokenSpeed: library.settings.recordTokenSpeed,
        showChat: () => frame.setView('chat'),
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
            attachments: { attachments: attachNow.current.attachments, take: attachNow.current.take },
          }
        },
      })
    return { frame, session }
  })
  const { view, settingsTab, collapsed, onboardingOpen, modelsTab, searchOpen, searchTarget } = useSyncExternalStore(
    frame.subscribe,
    frame.snapshot,
  )
  const { setView, setSettingsTab, setCollapsed, setOnboardingOpen, setModelsTab, setSearchOpen, clearSearchTarget } = frame
  const { toggleModels, startNewChat, openConversation, stepConversation, nameWithAi } = frame
  const { draft, error: chatError, trimmed, generatingId } = useSyncExternalStore(session.subscribe, session.snapshot)
  const { setDraft, sendMessage: send, stop } = session
  const generating = generatingId !== null
  const openGenerating = generating && generatingId === conversations.activeId
  // The chat search reads the history ahead in idle time, never while a reply streams.
  useSearchReadAhead(conversations, generating)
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
  const voice = useVoice(appendDictation, storage)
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
  }, [setModelsTab, setView])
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
  useEffect(() => writeCollapsed(collapsed, storage), [collapsed, storage])

  useDragRegions()

  const finishOnboarding = useCallback(() => {
    markOnboarded(storage)
    setOnboardingOpen(false)
    focusComposer()
  }, [storage, focusComposer, setOnboardingOpen])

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
  }, [models, session, setView])

  // Stable, so that a streamed piece redraws only the bubble it changes.
  const deleteMessage = useCallback(
    (id: string) => {
      history.removeMessage(id)
      session.setTrimmed(0)
    },
    [history, session],
  )

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // The frame as it stands at the key press.
      const now = frame.snapshot()
      // The introduction takes every key while it shows.
      if (now.onboardingOpen) return
      const key = event.key.length === 1 ? event.key.toLowerCase() : event.key
      if (withModifier(event)) {
        if (key === 'k') {
          event.preventDefault()
          toggleModels()
          return
        }
        if (key === 'n') {
          event.preventDefault()
          startNewChat()
          return
        }
        if (key === 'd') {
          event.preventDefault()
          toggleDictation()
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
        stepConversation(key === 'ArrowUp' ? -1 : 1)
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
  }, [frame, session, openNow, toggleModels, startNewChat, stepConversation, toggleDictation, setView, setCollapsed, setSearchOpen])

  useEffect(() => {
    const handlers: Record<(typeof MENU_EVENTS)[number], () => void> = {
      'menu:new-chat': startNewChat,
      'menu:toggle-models': toggleModels,
      'menu:dictate': toggleDictation,
      'menu:check-updates': () => void updater.checkNow(true),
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
  }, [startNewChat, toggleModels, toggleDictation, updater])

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
  // changes its conversation's time but not its row (the store keeps the
  // rows' list then).
  const historyList = conversations.rows
  const activeName = models.active?.name ?? null
  const loadedVoice = voice.loaded
  const voiceName = loadedVoice ? (voiceModelByFile(loadedVoice.file)?.name ?? null) : null
  const voiceBytes = loadedVoice?.bytes ?? 0
  const loaded = useMemo(
    () => ({ text: activeName, voice: voiceName === null ? null : { name: voiceName, bytes: voiceBytes } }),
    [activeName, voiceName, voiceBytes],
  )
  const canName = models.active !== null && models.port !== 0
  const { remove, rename, togglePin } = conversations
  const sidebarActions = useMemo(
    () => ({
      onNewChat: startNewChat,
      onSearch: () => setSearchOpen(true),
      onSelect: (id: string) => openConversation(id),
      onDelete: remove,
      onRename: rename,
      onTogglePin: togglePin,
      onNavigate: setView,
      onOpenPrivacy: () => {
        setSettingsTab('privacy')
        setView('settings')
      },
      onCollapse: () => setCollapsed(true),
      onRenameWithAi: nameWithAi,
    }),
    [remove, rename, togglePin, startNewChat, openConversation, nameWithAi, setSearchOpen, setView, setSettingsTab, setCollapsed],
  )

  // A reply's start is drawn in three frames (see useFrameLater): the
  // composer first, then the thread (a new chat's first message lies at
  // its top, far above the composer), then the history and the top bar's
  // status. Its end draws the thread and the composer, then the history
  // and the status.
  const activeId = conversations.activeId
  const threadState = useMemo(
    () => ({ messages: conversations.messages, generating: openGenerating, activeId }),
    [conversations.messages, openGenerating, activeId],
  )
  const thread = useFrameLater(
    threadState,
    (shown, next) => !shown.generating && next.generating && shown.activeId === next.activeId,
  )
  const edgeState = useMemo(
    () => ({ rows: historyList, activeId, generatingId }),
    [historyList, activeId, generatingId],
  )
  const edges = useFrameLater(edgeState, (shown, next) => shown.generatingId !== next.generatingId, 2)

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
    screen = (
      <SettingsView
        account={acct.account}
        acct={acct}
        tab={settingsTab}
        onTab={setSettingsTab}
        onSignIn={() => setSheet('sign-in')}
        attachments={attachmentStore}
      />
    )
  else if (view === 'chat')
    screen = (
      <ChatView
        model={models.active}
        messages={thread.messages}
        draft={draft}
        generating={openGenerating}
        busyElsewhere={busyElsewhere}
        error={[conversations.notice, chatError].filter(Boolean).join(' ') || null}
        modelMenu={modelMenu}
        canSwitchChats={draft === '' && historyList.length > 1}
        trimmed={trimmed}
        target={searchTarget}
        onTargetShown={clearSearchTarget}
        inputRef={inputRef}
        voice={voiceControls}
        onDraftChange={setDraft}
        onSend={send}
        onStop={stop}
        onDeleteMessage={deleteMessage}
        {...composerFiles}
        attachBusy={attach.busy}
        onViewImage={setViewing}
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
        files={{ ...composerFiles, busy: attach.busy }}
      />
    )

  return (
    <div className="app" data-collapsed={collapsed ? 'true' : 'false'}>
      <Sidebar
        view={view}
        collapsed={collapsed}
        conversations={edges.rows}
        activeId={edges.activeId}
        account={acct.account}
        generatingId={edges.generatingId}
        loaded={loaded}
        {...sidebarActions}
        onRenameWithAi={canName ? sidebarActions.onRenameWithAi : undefined}
      />
      <div className="main">
        <TopBar
          models={models}
          collapsed={collapsed}
          generating={edges.generatingId !== null}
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
      <PaletteFaces />
      {searchOpen && (
        <SearchPalette
          conversations={conversations.conversations}
          onOpen={openConversation}
          onClose={() => setSearchOpen(false)}
        />
      )}
      <UpdateDialog
        state={updateState}
        onInstall={() => void updater.install()}
        onRestart={updater.restart}
        onClose={updater.dismiss}
      />
      {sheet === 'sign-in' && <SignInSheet acct={acct} onClose={() => setSheet(null)} />}
      {viewing && <ImageViewer attachment={viewing} onClose={closeViewer} />}
      {onboardingOpen && <Onboarding onDone={finishOnboarding} />}
    </div>
  )
}
