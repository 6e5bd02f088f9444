// What Home shows, decided from the model library at each drawing.

import type { CatalogueEntry, DownloadProgress, ModelsState } from '../models/types'

/** The greeting for a local hour from 0 to 23. */
export function greetingForHour(hour: number): string {
  if (hour < 5) return 'Working late.'
  if (hour < 12) return 'Good morning.'
  if (hour < 18) return 'Good afternoon.'
  return 'Good evening.'
}

/**
 * "find": no entries at all; "download": entries, none ready and none
 * active; "ready": a model is active or on disk.
 */
export type HomeState = 'find' | 'download' | 'ready'

export interface HomeFacts {
  state: HomeState
  /** The entry to suggest: the first recommended one, else the first; null without entries. */
  suggestion: CatalogueEntry | null
  /** The progress of the first entry that is downloading, if any. */
  downloading: DownloadProgress | null
  /** The composer's hint (also its placeholder while disabled). */
  hint: string
  /** The composer takes text. */
  composerEnabled: boolean
}

export function homeFacts(models: Pick<ModelsState, 'entries' | 'active' | 'stage'>): HomeFacts {
  const { entries, active, stage } = models
  const ready = entries.some((e) => e.state.status === 'ready')
  const hasModel = active !== null || ready
  const suggestion = (entries.find((e) => e.model.recommended === true) ?? entries[0])?.model ?? null
  const downloading = entries.find((e) => e.progress !== undefined)?.progress ?? null
  const state: HomeState = hasModel ? 'ready' : entries.length === 0 ? 'find' : 'download'
  const hint = stage ?? (suggestion ? 'Download a model to begin' : 'Find a model to begin')
  return { state, suggestion, downloading, hint, composerEnabled: hasModel && stage === null }
}

/** A download's share in whole per cent; 0 when the total is not known yet (never NaN). */
export function downloadPercent(progress: DownloadProgress): number {
  const { received, total } = progress
  if (!Number.isFinite(received) || !Number.isFinite(total) || total <= 0 || received <= 0) return 0
  return Math.min(100, Math.round((received / total) * 100))
}
