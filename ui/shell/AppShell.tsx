// The interface's frame: the one view below `NetworkProvider` that holds
// the shared interface state, decides which screen the stage shows and
// hands each screen its inputs.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react'
import { probeThinking } from '../chat/client'
import { ModelMenu } from '../models/ModelMenu'
import { ModelsView, type ModelsTab } from '../models/ModelsView'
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

/** Command or Control: the shortcut modifier, whichever keyboard the user has. */
function withModifier(event: KeyboardEvent): boolean {
  return event.ctrlKey || event.metaKey
}

export function AppShell({ modelsStore }: { modelsStore?: ModelsStore } = {}) {
  // Taken first of all, so the frame fails at once outside the provider.
  useNetwork()
  const models = useModels(modelsStore)

  const [view, setView] = useState<AppView>('home')
  const [modelsTab, setModelsTab] = useState<ModelsTab>('text')
  const [canThink, setCanThink] = useState(false)
  // The one reply under way across all chats (with the send flow).
  const [generatingId] = useState<string | null>(null)
  const generating = generatingId !== null
  const inputRef = useRef<HTMLTextAreaElement | null>(null)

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

  const focusComposer = useCallback(() => {
    setTimeout(() => inputRef.current?.focus(), FOCUS_DELAY_MS)
  }, [])

  const toggleModels = useCallback(() => setView((v) => (v === 'models' ? 'home' : 'models')), [])

  const chooseModel = useCallback(
    async (entry: CatalogueEntry, context?: number) => {
      if (await models.use(entry, context)) focusComposer()
    },
    [models, focusComposer],
  )

  const unloadModel = useCallback(async () => {
    await models.unload()
    setView((v) => (v === 'models' ? v : 'home'))
  }, [models])

  // Shortcuts and menu events reach the operations as they stand now.
  const latest = useRef({ toggleModels })
  latest.current = { toggleModels }

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!withModifier(event)) return
      const key = event.key.toLowerCase()
      if (key === 'k') {
        event.preventDefault()
        latest.current.toggleModels()
      } else if (key === ',') {
        event.preventDefault()
        setView('settings')
      }
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [])

  useEffect(() => {
    let removed = false
    const removers: (() => void)[] = []
    const keep = (remove: () => void) => {
      // The frame may already be gone when the registration answers.
      if (removed) remove()
      else removers.push(remove)
    }
    void listenEvent('menu:toggle-models', () => latest.current.toggleModels()).then(keep)
    return () => {
      removed = true
      for (const remove of removers.splice(0)) remove()
    }
  }, [])

  const modelMenu = (
    <ModelMenu
      models={models}
      generating={generating}
      onUse={(entry) => void chooseModel(entry)}
      onUnload={() => void unloadModel()}
      onBrowse={() => setView('models')}
    />
  )

  let screen: ReactNode
  if (view === 'models')
    screen = (
      <ModelsView
        models={models}
        generating={generating}
        canThink={canThink}
        tab={modelsTab}
        onTab={setModelsTab}
        onUse={(entry, context) => void chooseModel(entry, context)}
        onUnload={() => void unloadModel()}
      />
    )
  else if (view === 'settings') screen = <section className="settings" aria-label="Settings" />
  else if (view === 'chat') screen = <section className="chat" aria-label="Chat" />
  else
    screen = (
      // A stand-in until the Home screen comes: the model menu where the
      // composer's foot will hold it, so that its upward popover shows.
      <section
        className="home"
        aria-label="Home"
        style={{ height: '100%', display: 'flex', flexDirection: 'column', justifyContent: 'flex-end', alignItems: 'flex-start', padding: 24 }}
      >
        {modelMenu}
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
