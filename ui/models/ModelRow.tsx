// One model in the Models screen's list.

import { formatAgo, formatBytes, parseCalendarDate } from '../shell/format'
import { readsImages, weightBytes } from './memory'
import { PublisherMark } from './publishers'
import type { DownloadProgress, ModelEntry } from './types'

/** A running download's share in whole percent (0 while the total is unknown). */
export function progressPercent(progress: DownloadProgress): number {
  if (!(progress.total > 0)) return 0
  return Math.round(Math.min(1, Math.max(0, progress.received / progress.total)) * 100)
}

/** The release date's age: a plain date counts from its local noon. */
export function releasedAgo(released: string, now: number = Date.now()): string {
  const day = parseCalendarDate(released)
  return formatAgo(day ? day.getTime() : Date.parse(released), now)
}

export function CatalogueRow({
  entry,
  loaded,
  on,
  onClick,
}: {
  entry: ModelEntry
  /** It is the model loaded in the engine. */
  loaded: boolean
  /** It is the one shown in the detail panel. */
  on: boolean
  onClick: () => void
}) {
  const { model, progress, state } = entry
  const percent = progress ? progressPercent(progress) : null
  return (
    <button
      type="button"
      className="catalog-row"
      role="tab"
      aria-selected={on}
      data-on={on ? 'true' : 'false'}
      onClick={onClick}
    >
      <span className="catalog-row-head">
        <span className="catalog-row-name">
          {loaded && <span className="catalog-dot" title="Loaded in memory" />}
          <PublisherMark id={model.publisher} size={18} />
          <span className="catalog-row-title">{model.name}</span>
        </span>
        <span className="catalog-row-age">{releasedAgo(model.released)}</span>
      </span>
      <span className="catalog-row-blurb">{model.blurb}</span>
      <span className="catalog-row-foot">
        <span className="catalog-row-size">{formatBytes(weightBytes(model))}</span>
        {readsImages(model) && (
          <>
            <span className="catalog-row-sep">·</span>
            <span className="catalog-vision">Reads images</span>
          </>
        )}
        <span className="catalog-row-sep">·</span>
        <span className="catalog-row-params">
          {model.params}
          {model.activeParams ? ` · ${model.activeParams} active` : ''}
        </span>
        {percent !== null ? (
          <span className="catalog-row-state">{percent}%</span>
        ) : (
          state.status === 'partial' && <span className="catalog-row-state">Paused</span>
        )}
      </span>
      {percent !== null && (
        <span className="catalog-row-bar">
          <span className="catalog-row-bar-fill" style={{ width: `${percent}%` }} />
        </span>
      )}
    </button>
  )
}
