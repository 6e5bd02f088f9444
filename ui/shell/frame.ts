// The frame's own state: which screen the stage shows, which tab each
// screen opens on, the collapsed sidebar, the introduction, the search
// palette and the message a search hit brings into view. Its operations
// read the model library, the conversations and the chat session as they
// stand when they run, so a shortcut or a menu event needs nothing kept
// from the last drawing. `AppShell` only subscribes.

import { generateTitle } from '../chat/client'
import { namingTranscript } from '../chat/conversations'
import type { ChatSession } from '../chat/session'
import type { ConversationStore } from '../chat/store'
import type { ModelsTab } from '../models/ModelsView'
import type { ModelsStore } from '../models/store'
import type { CatalogueEntry } from '../models/types'
import type { SettingsTab } from './SettingsView'

/** The screen shown in the stage. */
export type AppView = 'home' | 'chat' | 'models' | 'settings'

export interface FrameValue {
  view: AppView
  settingsTab: SettingsTab
  collapsed: boolean
  /** The introduction shows (and takes every key). */
  onboardingOpen: boolean
  modelsTab: ModelsTab
  /** Opened by the sidebar and Ctrl-F; the chat search palette draws it. */
  searchOpen: boolean
  /** A message to bring into view once its conversation shows (a search hit). */
  searchTarget: string | null
}

/** What the frame works on besides its state. */
export interface FrameIo {
  library: ModelsStore
  history: ConversationStore
  /** The chat session, asked when an operation runs (it is made after the frame). */
  session: () => ChatSession<CatalogueEntry>
  /** Gives the composer the focus once the screen has settled. */
  focusComposer: () => void
}

/** A new value, or how to make it from the one in force (as React's state setters take). */
export type Update<T> = T | ((old: T) => T)

export class FrameStore {
  private value: FrameValue
  private listeners = new Set<() => void>()

  constructor(
    private readonly io: FrameIo,
    initial: Pick<FrameValue, 'collapsed' | 'onboardingOpen'>,
  ) {
    this.value = {
      view: 'home',
      settingsTab: 'account',
      modelsTab: 'text',
      searchOpen: false,
      searchTarget: null,
      ...initial,
    }
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener)
    return () => this.listeners.delete(listener)
  }

  snapshot = (): FrameValue => this.value

  private set<K extends keyof FrameValue>(key: K, update: Update<FrameValue[K]>): void {
    const old = this.value[key]
    const next = typeof update === 'function' ? (update as (old: FrameValue[K]) => FrameValue[K])(old) : update
    if (next === old) return
    this.value = { ...this.value, [key]: next }
    for (const listener of [...this.listeners]) listener()
  }

  setView = (view: Update<AppView>): void => this.set('view', view)
  setSettingsTab = (tab: Update<SettingsTab>): void => this.set('settingsTab', tab)
  setCollapsed = (collapsed: Update<boolean>): void => this.set('collapsed', collapsed)
  setOnboardingOpen = (open: Update<boolean>): void => this.set('onboardingOpen', open)
  setModelsTab = (tab: Update<ModelsTab>): void => this.set('modelsTab', tab)
  setSearchOpen = (open: Update<boolean>): void => this.set('searchOpen', open)
  clearSearchTarget = (): void => this.set('searchTarget', null)

  toggleModels = (): void => this.setView((v) => (v === 'models' ? 'home' : 'models'))

  startNewChat = (): void => {
    const active = this.io.library.snapshot().active
    this.io.history.snapshot().startNew(active?.id ?? null)
    this.io.session().reset(true)
    this.setView(active ? 'chat' : 'home')
    this.io.focusComposer()
  }

  openConversation = (id: string, messageId?: string): void => {
    this.io.history.snapshot().select(id)
    this.io.session().reset(false)
    this.set('searchTarget', messageId ?? null)
    this.setView('chat')
    this.setSearchOpen(false)
  }

  // The listed conversations (those with messages), one step up or down
  // from the open one; from an unlisted chat either step opens the first.
  stepConversation = (step: -1 | 1): void => {
    const { conversations: listed, activeId } = this.io.history.snapshot()
    if (listed.length === 0) return
    const at = listed.findIndex((c) => c.id === activeId)
    const next = Math.min(listed.length - 1, Math.max(0, at + step))
    if (listed[next].id !== activeId) this.openConversation(listed[next].id)
  }

  /** Names a conversation with the loaded model; answers a short note on failure. */
  nameWithAi = async (id: string): Promise<string | null> => {
    const found = this.io.history.snapshot().conversations.find((c) => c.id === id)
    const { port, apiKey } = this.io.library.snapshot()
    if (!found || port === 0) return 'No model loaded'
    const result = await generateTitle({ port, apiKey }, namingTranscript(found.messages), { salvage: true })
    if (result.ok) {
      this.io.history.rename(id, result.title)
      return null
    }
    if (result.reason === 'unreachable') return 'Engine not responding'
    if (result.reason === 'thinking') return 'Model kept thinking'
    return 'No name to suggest'
  }
}
