// The Models screen's detail panel: one model's figures, how it would fit
// this machine, its download and its load controls.

import { useState, type ReactNode } from 'react'
import { invokePlugin, type MemoryReport } from '../shell/bridge'
import { formatAgo, formatBytes, formatCount, formatDayAge, formatEta, formatSpeed } from '../shell/format'
import { HintPopover } from '../shell/HintPopover'
import { DownloadIcon, ExternalLinkIcon, HeartIcon } from '../shell/icons'
import { hostOf, MODEL_HUB_URL } from '../shell/settings'
import { SizeLabel } from '../shell/SizeLabel'
import { ArmedButton } from './ArmedButton'
import { modelPageUrl, repoId } from './catalog'
import { DownloadEstimate } from './DownloadEstimate'
import {
  contextOptions,
  defaultContext,
  kvCacheBytes,
  memoryFit,
  memoryNeed,
  ramShare,
  recommendedRamGb,
  weightBytes,
} from './memory'
import { PublisherMark, publisherName } from './publishers'
import type { ModelSettings } from './settings'
import type { CatalogueEntry, DiskState, MemoryFit, ModelEntry, UpstreamStats } from './types'

/** The bytes still to fetch: what a partial download lacks, else everything. */
export function remainingBytes(model: CatalogueEntry, state: DiskState): number {
  if (state.status === 'partial' && state.downloadedBytes !== undefined)
    return Math.max(0, weightBytes(model) - state.downloadedBytes)
  return weightBytes(model)
}

export interface ModelDetailProps {
  entry: ModelEntry
  up: UpstreamStats | undefined
  active: CatalogueEntry | null
  activeContext: number
  /** The context the engine really runs at; 0 when not known. */
  engineContext?: number
  mem: MemoryReport | null
  ramGb: number
  /** The graphics memory budget, bytes; null when there is none. */
  gpuBudget: number | null
  memoryBytes: number
  stage: string | null
  /** The last measured download speed, bytes per second. */
  speed: number | null
  generating: boolean
  canThink: boolean
  /** Where the think mode is kept. */
  settings: ModelSettings
  onUse: (model: CatalogueEntry, context: number) => void
  onUnload: () => void
  onDownload: (model: CatalogueEntry) => void
  onPause: (model: CatalogueEntry) => void
  onDiscard: (model: CatalogueEntry) => void
}

/** The context the panel starts from: the running one for the loaded model, else the default. */
function startingContext(model: CatalogueEntry, loaded: boolean, activeContext: number): number {
  return loaded && activeContext !== 0 ? activeContext : defaultContext(model)
}

export function ModelDetail(props: ModelDetailProps) {
  const { entry, up, active, activeContext, mem, ramGb, gpuBudget, memoryBytes, stage, speed, generating, canThink } = props
  const { model, state, progress } = entry
  const loaded = active?.id === model.id
  const ready = state.status === 'ready'

  // The kept context follows the entry and its load state; a choice in
  // the picker holds until one of those changes.
  const basis = `${model.id}\n${loaded}\n${activeContext}`
  const [chosen, setChosen] = useState<{ basis: string; value: number } | null>(null)
  const context = chosen && chosen.basis === basis ? chosen.value : startingContext(model, loaded, activeContext)

  const fit = memoryFit(model, context, ramGb, gpuBudget)
  const downloading = progress !== undefined
  const available = mem ? mem.available + (loaded ? memoryBytes : 0) : null

  return (
    <div className="detail">
      <div className="detail-head">
        <PublisherMark id={model.publisher} size={44} />
        <div className="detail-title">
          <h2>
            {model.name}
            {loaded ? <span className="pill on">LOADED</span> : ready && <span className="pill">ON DISK</span>}
          </h2>
          <div className="detail-repo">
            {publisherName(model.publisher)} · {repoId(model)}
          </div>
        </div>
      </div>

      <div className="detail-stats">
        <span className="stat-day">{formatDayAge(model.released)}</span>
        {up && <UpstreamFigures up={up} />}
        {up && <OpenOnWebButton model={model} />}
      </div>

      <p className="blurb">{model.blurb}</p>

      <div className="detail-grid">
        <Fact label="Disk">
          <HintPopover label={<SizeLabel bytes={weightBytes(model)} kind="disk" />} title="Disk space">
            What you download once, and what it occupies afterwards — every file the model needs. It is not how much
            memory it takes to run, which is always more.
          </HintPopover>
        </Fact>
        <Fact label="Memory">
          <HintPopover label={`${recommendedRamGb(model)} GB`} title="Total system memory">
            What a machine needs to run this comfortably: the weights stay resident, plus a cache that grows with the
            conversation. The engine runs on the processor here, so there is no separate graphics figure. The line below
            is the one about your machine.
          </HintPopover>
        </Fact>
        <Fact label="Parameters">
          {model.activeParams ? (
            <HintPopover label={`${model.params} · ${model.activeParams} active`} title="Parameters">
              This model stores {model.params} of parameters and computes with about {model.activeParams} of them for any
              one token. All of them have to be in memory; only that fraction does arithmetic, which is why it answers
              faster than its size suggests.
            </HintPopover>
          ) : (
            model.params
          )}
        </Fact>
      </div>

      {up?.available === false && (
        <p className="warn">
          This model could not be found upstream when the list was last checked. Downloading it will fail until the
          publisher restores it.
        </p>
      )}

      <FitLine fit={fit} ramGb={ramGb} mem={mem} loaded={loaded} />

      {progress && (
        <div className="progress">
          <div className="track">
            <div className="fill" style={{ width: `${fraction(progress.received, progress.total) * 100}%` }} />
          </div>
          <div className="meta progress-meta">
            {formatBytes(progress.received)} of {formatBytes(progress.total)} · {formatSpeed(progress.bytesPerSec)}
            <span className="eta">
              {progress.bytesPerSec > 0
                ? formatEta((progress.total - progress.received) / progress.bytesPerSec)
                : 'estimating…'}
            </span>
          </div>
        </div>
      )}

      {state.status === 'partial' && !downloading && (
        <p className="paused">
          Paused · {formatBytes(state.downloadedBytes ?? 0)} of <SizeLabel bytes={weightBytes(model)} kind="disk" />{' '}
          downloaded. Resuming picks up where it stopped.
        </p>
      )}

      {!ready && !downloading && speed !== null && <DownloadEstimate remaining={remainingBytes(model, state)} speed={speed} />}

      {loaded && memoryBytes > 0 && (
        <p className="resident">
          Holding <SizeLabel bytes={memoryBytes} kind="memory" icon />. Unloading gives it back and leaves the weights on
          disk.
        </p>
      )}

      {entry.error && <p className="error">{entry.error}</p>}

      {ready && !downloading && (
        <ContextPicker
          model={model}
          value={context}
          onChange={(value) => setChosen({ basis, value })}
          available={available}
          disabled={stage !== null || (loaded && generating)}
        />
      )}

      {loaded && (props.engineContext ?? 0) > 0 && (props.engineContext ?? 0) < activeContext && (
        <p className="context-actual">
          The engine runs this model at {(props.engineContext ?? 0).toLocaleString()} tokens, the most it was trained on.
          Chats are fitted to that.
        </p>
      )}

      {loaded && canThink && <ThinkSetting model={model} settings={props.settings} />}

      <div className="actions">
        <Actions {...props} context={context} loaded={loaded} />
      </div>
    </div>
  )
}

function fraction(part: number, whole: number): number {
  return whole > 0 ? Math.min(1, Math.max(0, part / whole)) : 0
}

function UpstreamFigures({ up }: { up: UpstreamStats }) {
  return (
    <>
      <HintPopover
        label={
          <span className="stat-pair">
            <DownloadIcon size={12} /> {formatCount(up.downloads ?? 0)}
          </span>
        }
        title="Downloads"
      >
        How many times HuggingFace served this repository in the last 30 days. A rolling figure, not a running total.
      </HintPopover>
      {typeof up.likes === 'number' && (
        <span className="stat-pair">
          <HeartIcon size={12} /> {up.likes}
        </span>
      )}
      {up.lastModified && (
        <HintPopover label={`Updated ${formatAgo(Date.parse(up.lastModified))}`} title="Last published">
          When the publisher last changed the repository. A recent date often means a re-packaged file rather than a new
          model.
        </HintPopover>
      )}
    </>
  )
}

/**
 * The one sentence about how the model fits this machine, the first that
 * applies. This edition's engine runs on the processor only, so there is
 * no graphics budget to exceed and no line about falling back to it.
 */
function FitLine({ fit, ramGb, mem, loaded }: { fit: MemoryFit; ramGb: number; mem: MemoryReport | null; loaded: boolean }) {
  const need = <SizeLabel bytes={fit.needBytes} kind="memory" />
  const percent = Math.round((ramShare(fit.needBytes, ramGb) ?? 0) * 100)
  if (fit.level === 'over')
    return (
      <p className="warn">
        Needs about {need} at this window, and this machine has {ramGb} GB in total. Expect heavy swapping or a failure
        to load. A smaller model, or a shorter window, will actually run here.
      </p>
    )
  if (mem && !loaded && fit.needBytes > mem.available)
    return (
      <p className="warn">
        Needs about {need} to load, and only {formatBytes(mem.available)} of memory is free right now. Close some apps, or
        unload the current model first.
      </p>
    )
  if (fit.level === 'tight')
    return (
      <p className="warn">
        Will run, and wants about {percent}% of this machine's {ramGb} GB at this window, so expect little room for
        anything else while it is loaded. A shorter window gives some of it back.
      </p>
    )
  if (fit.level === 'good')
    return (
      <p className="fits">
        Comfortable on this machine: about {percent}% of its {ramGb} GB at this window, with the rest left for everything
        else.
      </p>
    )
  return null
}

function Actions({
  entry,
  up,
  stage,
  generating,
  context,
  activeContext,
  loaded,
  onUse,
  onUnload,
  onDownload,
  onPause,
  onDiscard,
}: ModelDetailProps & { context: number; loaded: boolean }) {
  const { model, state, progress } = entry
  const busy = stage !== null
  if (progress)
    return (
      <>
        <button type="button" className="ghost" onClick={() => onPause(model)}>
          Pause
        </button>
        <ArmedButton key="cancel" label="Cancel" confirm="Delete partial file?" onConfirm={() => onDiscard(model)} />
      </>
    )
  if (state.status === 'ready') {
    const held = busy || generating
    const heldTitle = generating ? 'Stop the reply first' : undefined
    return (
      <>
        {loaded && context !== activeContext && (
          <button
            type="button"
            className="primary"
            disabled={held}
            title={heldTitle}
            onClick={() => onUse(model, context)}
          >
            Reload at {context.toLocaleString()}
          </button>
        )}
        {loaded && (
          <button
            type="button"
            className="ghost"
            disabled={held}
            title={heldTitle ?? 'Free the memory; the model stays downloaded'}
            onClick={onUnload}
          >
            Unload
          </button>
        )}
        {!loaded && (
          <button type="button" className="primary" disabled={busy} onClick={() => onUse(model, context)}>
            Use this model
          </button>
        )}
        <ArmedButton
          key="delete"
          label="Delete"
          confirm={`Delete ${formatBytes(weightBytes(model))} from disk?`}
          onConfirm={() => onDiscard(model)}
        />
        {!up && <OpenOnWebButton model={model} />}
      </>
    )
  }
  const partial = state.status === 'partial'
  return (
    <>
      <button type="button" className="primary" onClick={() => onDownload(model)}>
        {partial ? 'Resume' : 'Download'}
      </button>
      {partial && <ArmedButton key="discard" label="Discard" confirm="Delete partial file?" onConfirm={() => onDiscard(model)} />}
      {!up && <OpenOnWebButton model={model} />}
    </>
  )
}

export function Fact({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="fact">
      <div className="fact-label">{label}</div>
      <div className="fact-value">{children}</div>
    </div>
  )
}

/** The words of conversation a context holds: three quarters of a word per token, to the nearest thousand. */
export function contextWords(tokens: number): number {
  return Math.round((tokens * 0.75) / 1000) * 1000
}

export function ContextPicker({
  model,
  value,
  onChange,
  available,
  disabled,
}: {
  model: CatalogueEntry
  value: number
  onChange: (value: number) => void
  /** Memory free for this model, bytes; null when unknown. */
  available: number | null
  disabled: boolean
}) {
  return (
    <div className="context-pick">
      <label className="context-head" htmlFor="context-window">
        <HintPopover label="Context window" title="What the model can see">
          Everything the model reads before it answers: the conversation so far, anything you attach and its own replies,
          in tokens of roughly three quarters of a word each. Go past it and the oldest messages drop out.
          <br />
          <br />
          The cost is memory, reserved when the model loads and held whether you fill the window or not, and slower first
          replies on a long prompt. It is fixed until the model is loaded again.
        </HintPopover>
        <span className="context-default">{value === defaultContext(model) ? 'Default' : 'Changed'}</span>
      </label>
      <select
        className="context-select"
        id="context-window"
        value={value}
        disabled={disabled}
        onChange={(event) => onChange(Number(event.target.value))}
      >
        {contextOptions(model).map((n) => {
          const short = available !== null && memoryNeed(model, n) > available
          return (
            <option key={n} value={n} disabled={short}>
              {`${n.toLocaleString()} tokens · ${formatBytes(kvCacheBytes(model, n))}`}
              {n === model.maxContextTokens ? ' · maximum' : ''}
              {short ? ' · not enough free memory' : ''}
            </option>
          )
        })}
      </select>
      <p className="context-note">
        About {contextWords(value).toLocaleString()} words of conversation, holding{' '}
        <SizeLabel bytes={kvCacheBytes(model, value)} kind="memory" /> beyond the weights.
      </p>
    </div>
  )
}

export function ThinkSetting({ model, settings }: { model: CatalogueEntry; settings: ModelSettings }) {
  const [mode, setMode] = useState(() => settings.thinkMode(model.id))
  return (
    <label className="think-setting">
      <input
        type="checkbox"
        checked={mode === 'think'}
        onChange={(event) => {
          const next = event.target.checked ? 'think' : 'quick'
          settings.setThinkMode(model.id, next)
          setMode(next)
        }}
      />
      <span className="think-setting-text">
        <span className="think-setting-title">Think before answering</span>
        <span className="row-sub">
          Better on hard questions, and slower to start. Reload the model to change how long it may think for.
        </span>
      </span>
    </label>
  )
}

export function OpenOnWebButton({ model }: { model: CatalogueEntry }) {
  const open = () => {
    // The opener plug-in hands the address to the desktop's browser; a
    // refusal leaves nothing to show here.
    invokePlugin('opener', 'open-url', { url: modelPageUrl(model) }).catch(() => {})
  }
  return (
    <button type="button" className="ghost web-link" title={`Open ${repoId(model)} on ${hostOf(MODEL_HUB_URL)}`} onClick={open}>
      <ExternalLinkIcon size={13} /> Open on web
    </button>
  )
}
