// A model's files: their disk state from the sizes of the model file, its
// projector and their ".part" files; the download of an entry's files one
// after another through the native downloader, with progress across both;
// their deletion; and the engine runtime's installation.

import type { Finished, Progress } from '../shell/bridge'
import { errorText } from '../shell/bridge'
import { isPlainObject } from '../shell/storage'
import { modelFileName, modelFileUrl, projectorFileName, projectorFileUrl } from './catalog'
import type { ModelsIo } from './io'
import { weightBytes } from './memory'
import type { CatalogueEntry, DiskState, DownloadHandle, DownloadItem, DownloadProgress } from './types'

/** The failure of a cancelled download; callers recognise it and never show it. */
export class DownloadCancelled extends Error {
  constructor() {
    super('Download cancelled')
    this.name = 'DownloadCancelled'
  }
}

export function isDownloadCancelled(error: unknown): boolean {
  return error instanceof DownloadCancelled || (error instanceof Error && error.name === 'DownloadCancelled')
}

export const DOWNLOAD_FAILED = 'Download failed'

/** How often a cancel is sent again until the transfer has settled. */
export const CANCEL_RESEND_MS = 250

/**
 * How long a transfer whose command has answered may still wait for its
 * finished event. The event normally comes first; this only keeps a lost
 * event from leaving the download running for ever in the page.
 */
export const FINISHED_GRACE_MS = 30_000

export function modelsPath(name: string): string {
  return `models/${name}`
}

// ---- disk state -------------------------------------------------------------

/** Bytes of a file relative to the app-data folder; 0 when missing or on any error. */
export async function fileSize(io: ModelsIo, path: string): Promise<number> {
  try {
    if ((await io.fs('exists', { path })) !== true) return 0
    const info = await io.fs('stat', { path })
    const size = isPlainObject(info) ? info.size : undefined
    return typeof size === 'number' && Number.isFinite(size) && size > 0 ? size : 0
  } catch {
    return 0
  }
}

/**
 * A file under its final name counts only at exactly the expected size;
 * any other size is stale (the catalogue's size changed) and is deleted.
 * A ".part" file counts only below the expected size.
 */
export async function fileState(
  io: ModelsIo,
  name: string,
  expected: number,
): Promise<{ done: number; complete: boolean }> {
  const size = await fileSize(io, modelsPath(name))
  if (size > 0) {
    if (size === expected) return { done: expected, complete: true }
    try {
      await io.fs('remove', { path: modelsPath(name) })
    } catch {
      // Left for the next scan; it still does not count.
    }
  }
  const part = await fileSize(io, modelsPath(name + '.part'))
  return { done: part > 0 && part < expected ? part : 0, complete: false }
}

export async function diskState(io: ModelsIo, entry: CatalogueEntry): Promise<DiskState> {
  const m = await fileState(io, modelFileName(entry), entry.sizeBytes)
  if (!entry.projectorFile || !entry.projectorBytes) {
    if (m.complete) return { status: 'ready' }
    return m.done > 0 ? { status: 'partial', downloadedBytes: m.done } : { status: 'absent' }
  }
  const p = await fileState(io, projectorFileName(entry), entry.projectorBytes)
  if (m.complete && p.complete) return { status: 'ready' }
  const done = (m.complete ? entry.sizeBytes : m.done) + (p.complete ? entry.projectorBytes : p.done)
  return done > 0 ? { status: 'partial', downloadedBytes: done } : { status: 'absent' }
}

/** Deletes the model file, the projector and both ".part" files, ignoring every error. */
export async function deleteModelFiles(io: ModelsIo, entry: CatalogueEntry): Promise<void> {
  const names = [modelFileName(entry)]
  if (entry.projectorFile) names.push(projectorFileName(entry))
  for (const name of names) {
    for (const path of [modelsPath(name), modelsPath(name + '.part')]) {
      try {
        await io.fs('remove', { path })
      } catch {
        // Missing files are the usual case.
      }
    }
  }
}

// ---- downloads ----------------------------------------------------------------

/**
 * Fetches one file through `download_start`, settled by its finished
 * event. Progress is reported across the whole download: `offset` bytes
 * of earlier files plus this file's received bytes, out of `total`.
 */
export async function downloadFile(
  io: ModelsIo,
  item: DownloadItem,
  total: number,
  offset: number,
  onProgress: (progress: DownloadProgress) => void,
): Promise<void> {
  let settle!: (finished: Finished) => void
  const finished = new Promise<Finished>((resolve) => (settle = resolve))
  const removers = [
    io.listen('download://progress', ({ payload }: { payload: Progress }) => {
      if (payload?.id !== item.id) return
      onProgress({ received: offset + payload.received, total, bytesPerSec: payload.bytesPerSec })
    }),
    io.listen('download://finished', ({ payload }: { payload: Finished }) => {
      if (payload?.id === item.id) settle(payload)
    }),
  ]
  let grace: unknown = null
  let over = false
  try {
    // Both registrations stand before the command goes out.
    await Promise.all(removers)
    const args = { id: item.id, url: item.url, filename: item.filename, expectedSize: item.size }
    const started = io.invoke('download_start', item.dir === undefined ? args : { ...args, dir: item.dir })
    const answered = started.then(
      () => {
        if (over) return finished
        grace = io.clock.setTimeout(
          () => settle({ id: item.id, ok: false, cancelled: false, error: null }),
          FINISHED_GRACE_MS,
        )
        return finished
      },
      (error: unknown) => {
        throw new Error(errorText(error))
      },
    )
    const outcome = await Promise.race([finished, answered])
    if (outcome.ok) return
    if (outcome.cancelled) throw new DownloadCancelled()
    throw new Error(outcome.error ?? DOWNLOAD_FAILED)
  } finally {
    over = true
    if (grace !== null) io.clock.clearTimeout(grace)
    for (const remover of removers) {
      remover.then((remove) => remove()).catch(() => {})
    }
  }
}

/** The files of an entry's download, in order: the model, then its projector. */
export function downloadItems(entry: CatalogueEntry): DownloadItem[] {
  const items: DownloadItem[] = [
    { id: entry.id, url: modelFileUrl(entry), filename: modelFileName(entry), size: entry.sizeBytes },
  ]
  const projectorUrl = projectorFileUrl(entry)
  if (projectorUrl && entry.projectorBytes)
    items.push({ id: `${entry.id}#mmproj`, url: projectorUrl, filename: projectorFileName(entry), size: entry.projectorBytes })
  return items
}

/**
 * Fetches the model file, then its projector. A cancel stops the file in
 * transfer before its next chunk (its ".part" file stays) or keeps the
 * second file from starting.
 *
 * The native side knows a transfer's id only once its task has begun, so
 * a cancel sent in the moment between `download_start` and that could be
 * lost: a cancel is therefore sent again every `CANCEL_RESEND_MS` until
 * the current file has settled.
 */
export function downloadModelFiles(
  io: ModelsIo,
  entry: CatalogueEntry,
  onProgress: (progress: DownloadProgress) => void,
): DownloadHandle {
  const items = downloadItems(entry)
  const total = weightBytes(entry)
  let cancelled = false
  let current: string | null = null
  let resend: unknown = null

  const sendCancel = () => {
    if (current === null) return
    io.invoke('download_cancel', { id: current }).catch(() => {})
  }
  const stopResending = () => {
    if (resend !== null) io.clock.clearTimeout(resend)
    resend = null
  }
  const resendLoop = () => {
    resend = io.clock.setTimeout(() => {
      sendCancel()
      resendLoop()
    }, CANCEL_RESEND_MS)
  }

  const promise = (async () => {
    let offset = 0
    for (const item of items) {
      if (cancelled) throw new DownloadCancelled()
      current = item.id
      try {
        await downloadFile(io, item, total, offset, onProgress)
      } finally {
        stopResending()
        current = null
      }
      offset += item.size
    }
    // A cancel that came after the last file had already arrived changes nothing.
  })()

  const cancel = () => {
    if (cancelled) return
    cancelled = true
    if (current === null) return
    sendCancel()
    resendLoop()
  }
  return { promise, cancel }
}

/** Installs the engine runtime when it is missing: the manifest's archive, then `runtime_install`. */
export async function installEngine(io: ModelsIo, onProgress: (progress: DownloadProgress) => void): Promise<void> {
  if ((await io.invoke('runtime_ready', {})) === true) return
  const manifest = await io.invoke('runtime_manifest', {})
  await downloadFile(
    io,
    { id: `runtime:${manifest.version}`, url: manifest.url, filename: manifest.archive, size: manifest.size, dir: 'runtime' },
    manifest.size,
    0,
    onProgress,
  )
  await io.invoke('runtime_install', {})
}
