// The Models screen: the catalogue grouped by what is on this machine,
// the detail panel of one model, and the tab row of the model libraries.

import { useMemo, useState, type ReactNode } from 'react'
import { formatAgo } from '../shell/format'
import { ChatIcon, CloudIcon, DiskIcon, MicIcon } from '../shell/icons'
import { hostOf, MODEL_HUB_URL } from '../shell/settings'
import { fitBudget } from './memory'
import { ModelDetail } from './ModelDetail'
import { CatalogueRow } from './ModelRow'
import type { CatalogueEntry, ModelEntry, ModelsValue } from './types'
import { useMemoryReport } from './useMemoryReport'
import { voiceModelByFile } from '../voice/models'
import type { VoiceValue } from '../voice/store'
import { VoiceModelsTab } from '../voice/VoiceModelsTab'
import './models.css'

export type ModelsTab = 'text' | 'voice'

export interface ModelsViewProps {
  models: ModelsValue
  /** Dictation; without it the screen shows the Text tab only. */
  voice?: VoiceValue
  generating: boolean
  canThink: boolean
  tab: ModelsTab
  onTab: (tab: ModelsTab) => void
  onUse: (entry: CatalogueEntry, context?: number) => void
  onUnload: () => void
}

export interface ModelGroup {
  kind: 'here' | 'rest'
  label: string
  entries: ModelEntry[]
}

/** The list's groups, in the library's order: what is on disk, then the rest. */
export function groupEntries(entries: ModelEntry[]): ModelGroup[] {
  const here = entries.filter((e) => e.state.status !== 'absent')
  const rest = entries.filter((e) => e.state.status === 'absent')
  const groups: ModelGroup[] = []
  if (here.length > 0) groups.push({ kind: 'here', label: 'On this machine', entries: here })
  if (rest.length > 0)
    groups.push({ kind: 'rest', label: here.length > 0 ? 'Available to download' : 'Available', entries: rest })
  return groups
}

/**
 * The entry the detail panel shows: the selected one, else the loaded
 * one, the first on disk, the first recommended, the first of all.
 */
export function shownEntry(entries: ModelEntry[], selectedId: string | null, active: CatalogueEntry | null): ModelEntry | null {
  return (
    entries.find((e) => e.model.id === selectedId) ??
    entries.find((e) => e.model.id === active?.id) ??
    entries.find((e) => e.state.status === 'ready') ??
    entries.find((e) => e.model.recommended) ??
    entries[0] ??
    null
  )
}

/** The screen, on its Text or Voice tab. */
export function ModelsView({ models, voice, generating, canThink, tab: asked, onTab, onUse, onUnload }: ModelsViewProps) {
  const tab: ModelsTab = voice ? asked : 'text'
  const mem = useMemoryReport()
  const [selectedId, setSelectedId] = useState<string | null>(null)
  const groups = useMemo(() => groupEntries(models.entries), [models.entries])
  const speed = models.settings.lastDownloadSpeed()

  return (
    <section className="models" data-tab={tab}>
      <h1>Models</h1>
      <p className="lede">Weights are stored on this machine and run locally. Nothing you type is sent anywhere.</p>

      {tab === 'text' && <CatalogueCheck models={models} />}
      {tab === 'text' && models.catalogError && <p className="error">{models.catalogError}</p>}

      <div className="tabs" role="tablist">
        <ModelTab
          icon={<ChatIcon size={14} />}
          label="Text"
          sub={models.active ? `${models.active.name} · in memory` : 'None loaded'}
          on={tab === 'text'}
          onClick={() => onTab('text')}
        />
        {voice && (
          <ModelTab icon={<MicIcon size={14} />} label="Voice" sub={voiceSub(voice)} on={tab === 'voice'} onClick={() => onTab('voice')} />
        )}
      </div>

      {tab === 'voice' && voice && <VoiceModelsTab voice={voice} speed={speed} />}
      {tab === 'text' && (
        <TextTab
          models={models}
          groups={groups}
          selectedId={selectedId}
          onSelect={setSelectedId}
          mem={mem}
          speed={speed}
          generating={generating}
          canThink={canThink}
          onUse={onUse}
          onUnload={onUnload}
        />
      )}
    </section>
  )
}

function voiceSub(voice: VoiceValue): string {
  const loaded = voice.loaded ? voiceModelByFile(voice.loaded.file) : undefined
  if (loaded) return `${loaded.name} · in memory`
  if (voice.ready) return `${voice.model.name} · on disk`
  return 'Not downloaded'
}

function TextTab(props: Parameters<typeof Catalogue>[0]) {
  const { models } = props
  return (
    <>
      {models.error && <p className="error">{models.error}</p>}
      {models.stage && <p className="notice">{models.stage}</p>}

      {models.entries.length === 0 && (
        <div className="catalog-empty">
          <p>{models.checking ? 'Fetching the model list…' : 'No model list yet.'}</p>
          {!models.checking && (
            <button type="button" className="link" onClick={() => void models.check()}>
              Check for updates
            </button>
          )}
        </div>
      )}

      {models.entries.length > 0 && <Catalogue {...props} />}
    </>
  )
}

function CatalogueCheck({ models }: { models: ModelsValue }) {
  const when = models.checking
    ? 'Checking…'
    : models.checkedAt !== null
      ? `Model list checked ${formatAgo(models.checkedAt)}`
      : 'Model list has never been checked'
  const assembled = models.generatedAt
    ? `Assembled from ${hostOf(MODEL_HUB_URL)} ${formatAgo(Date.parse(models.generatedAt))}`
    : undefined
  return (
    <div className="catalog-check">
      <span className="catalog-when" title={assembled}>
        {when}
      </span>
      <button type="button" className="ghost small" disabled={models.checking} onClick={() => void models.check()}>
        Check for updates
      </button>
    </div>
  )
}

function Catalogue({
  models,
  groups,
  selectedId,
  onSelect,
  mem,
  speed,
  generating,
  canThink,
  onUse,
  onUnload,
}: {
  models: ModelsValue
  groups: ModelGroup[]
  selectedId: string | null
  onSelect: (id: string) => void
  mem: ReturnType<typeof useMemoryReport>
  speed: number | null
  generating: boolean
  canThink: boolean
  onUse: ModelsViewProps['onUse']
  onUnload: () => void
}) {
  const shown = shownEntry(models.entries, selectedId, models.active)
  return (
    <div className="catalog">
      <div className="catalog-list" role="tablist" aria-label="Models">
        {groups.map((group) => (
          <section className="catalog-section" data-kind={group.kind} key={group.kind}>
            <div className="catalog-group">
              <span className="catalog-group-label">
                {group.kind === 'here' ? <DiskIcon size={12} /> : <CloudIcon size={12} />}
                {group.label}
              </span>
              <span className="catalog-group-count">{group.entries.length}</span>
            </div>
            {group.entries.map((entry) => (
              <CatalogueRow
                key={entry.model.id}
                entry={entry}
                loaded={models.active?.id === entry.model.id}
                on={shown?.model.id === entry.model.id}
                onClick={() => onSelect(entry.model.id)}
              />
            ))}
          </section>
        ))}
      </div>
      <div className="catalog-detail">
        {shown && (
          <ModelDetail
            key={shown.model.id}
            entry={shown}
            up={Object.prototype.hasOwnProperty.call(models.upstream, shown.model.id) ? models.upstream[shown.model.id] : undefined}
            active={models.active}
            activeContext={models.activeContext}
            engineContext={models.engineContext}
            mem={mem}
            ramGb={models.ramGb}
            gpuBudget={fitBudget(mem?.total ?? 0)}
            memoryBytes={models.memoryBytes}
            stage={models.stage}
            speed={speed}
            generating={generating}
            canThink={canThink}
            settings={models.settings}
            onUse={onUse}
            onUnload={onUnload}
            onDownload={(model) => void models.download(model)}
            onPause={(model) => models.pause(model)}
            onDiscard={(model) => void models.discard(model)}
          />
        )}
      </div>
    </div>
  )
}

export function ModelTab({
  icon,
  label,
  sub,
  on,
  onClick,
}: {
  icon: ReactNode
  label: string
  sub: string
  on: boolean
  onClick: () => void
}) {
  return (
    <button
      type="button"
      className="tab model-tab"
      role="tab"
      aria-selected={on}
      data-active={on ? 'true' : 'false'}
      onClick={onClick}
    >
      <span className="model-tab-label">
        {icon}
        {label}
      </span>
      <span className="model-tab-sub">{sub}</span>
    </button>
  )
}
