// The model catalogue: the document the account service publishes, its
// validation into `CatalogueEntry` records, the stored snapshot and the
// retained list, and the file names, paths and hub addresses derived from
// an entry's id. Everything but the fetch and the storage calls is a
// plain function over data.
//
// The catalogue comes from outside, so nothing in it is trusted: ids and
// file names become file names in the models folder and path segments of
// hub addresses, and sizes become native arguments and memory figures.

import { API_BASE_URL, hostOf, MODEL_HUB_URL } from '../shell/settings'
import {
  isPlainObject,
  type KeyValueStorage,
  readList,
  readObject,
  removeKey,
  storageKey,
  writeJson,
} from '../shell/storage'
import type { CatalogueDocument, CatalogueEntry, CatalogueSnapshot, UpstreamStats } from './types'

export const CATALOG_KEY = storageKey('catalog', 2)
export const RETAINED_KEY = storageKey('retained', 1)

/**
 * A size or count the library can compute with and hand to the native
 * side: a whole number above 0 that a double holds exactly. Fractions,
 * texts, infinities and figures past 2^53 are refused, since each would
 * break the arithmetic or the native u64 argument.
 */
export function isCount(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0
}

function isText(value: unknown): value is string {
  return typeof value === 'string' && value !== ''
}

const DATE_START = /^\d{4}-\d{2}-\d{2}/

function isDate(value: unknown): boolean {
  return isText(value) && DATE_START.test(value) && !Number.isNaN(Date.parse(value))
}

/**
 * A name that is one path component: not empty, not "." or "..", without
 * "/" or NUL.
 */
function isFileName(name: string): boolean {
  return name !== '' && name !== '.' && name !== '..' && !/[/\0]/.test(name)
}

function idParts(id: unknown): [string, string, string] | null {
  if (!isText(id)) return null
  const parts = id.split('/')
  if (parts.length !== 3) return null
  if (!parts.every(isFileName)) return null
  if (!parts[2].endsWith('.gguf')) return null
  return parts as [string, string, string]
}

function has(object: Record<string, unknown>, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(object, key)
}

/** Whether a value is a catalogue entry this version can use. */
export function isValidEntry(value: unknown): value is CatalogueEntry {
  if (!isPlainObject(value)) return false
  if (!idParts(value.id)) return false
  for (const key of ['name', 'publisher', 'released', 'params', 'quant', 'license', 'blurb'])
    if (!isText(value[key])) return false
  if (!isDate(value.released)) return false
  if (!isCount(value.sizeBytes) || !isCount(value.maxContextTokens) || value.maxContextTokens < 4096) return false
  const withFile = has(value, 'projectorFile')
  const withBytes = has(value, 'projectorBytes')
  if (withFile !== withBytes) return false
  if (withFile) {
    const file = value.projectorFile
    if (!isText(file) || !isFileName(file) || !isCount(value.projectorBytes)) return false
  }
  const cache = value.cache
  if (!isPlainObject(cache)) return false
  if (!isCount(cache.globalLayers) || !isCount(cache.numKvHeads) || !isCount(cache.headDim)) return false
  const withLocal = has(cache, 'localLayers')
  const withWindow = has(cache, 'window')
  if (withLocal !== withWindow) return false
  if (withLocal && (!isCount(cache.localLayers) || !isCount(cache.window))) return false
  return true
}

// ---- names, paths and addresses ------------------------------------------

/** The model's file name in the models folder: the id's third part. */
export function modelFileName(entry: CatalogueEntry): string {
  return entry.id.split('/')[2]
}

/** The projector's file name in the models folder, whatever the hub calls it. */
export function projectorFileName(entry: CatalogueEntry): string {
  const name = modelFileName(entry)
  return (name.endsWith('.gguf') ? name.slice(0, -'.gguf'.length) : name) + '.mmproj.gguf'
}

/** "owner/repo". */
export function repoId(entry: CatalogueEntry): string {
  return entry.id.split('/').slice(0, 2).join('/')
}

function hubPath(parts: string[]): string {
  return parts.map(encodeURIComponent).join('/')
}

export function modelPageUrl(entry: CatalogueEntry): string {
  return `${MODEL_HUB_URL}/${hubPath(entry.id.split('/').slice(0, 2))}`
}

function fileUrl(entry: CatalogueEntry, file: string): string {
  const [owner, repo] = entry.id.split('/')
  return `${MODEL_HUB_URL}/${hubPath([owner, repo])}/resolve/main/${encodeURIComponent(file)}?download=true`
}

export function modelFileUrl(entry: CatalogueEntry): string {
  return fileUrl(entry, modelFileName(entry))
}

/** The projector's hub address, or null for an entry without one. */
export function projectorFileUrl(entry: CatalogueEntry): string | null {
  return entry.projectorFile ? fileUrl(entry, entry.projectorFile) : null
}

function joinPath(dir: string, ...names: string[]): string {
  return [dir.replace(/\/+$/, ''), ...names].join('/')
}

/** Absolute path of the model file, given the app-data folder. */
export function modelFilePath(entry: CatalogueEntry, appDataDir: string): string {
  return joinPath(appDataDir, 'models', modelFileName(entry))
}

/** Absolute path of the projector file, or null without a projector. */
export function projectorFilePath(entry: CatalogueEntry, appDataDir: string): string | null {
  return entry.projectorFile ? joinPath(appDataDir, 'models', projectorFileName(entry)) : null
}

/** Every file name the entry occupies in the models folder. */
export function localFileNames(entry: CatalogueEntry): string[] {
  return entry.projectorFile ? [modelFileName(entry), projectorFileName(entry)] : [modelFileName(entry)]
}

// ---- merge -----------------------------------------------------------------

/**
 * Keeps the first entry for each local file name. Both the model file and
 * the projector file count: a later entry whose model or projector would
 * land on a name an earlier entry already uses is dropped, so no two
 * entries ever share (and delete, or overwrite) a file.
 */
export function dedupeByFile(entries: CatalogueEntry[]): CatalogueEntry[] {
  const taken = new Set<string>()
  const kept: CatalogueEntry[] = []
  for (const entry of entries) {
    const names = localFileNames(entry)
    if (names.some((name) => taken.has(name))) continue
    for (const name of names) taken.add(name)
    kept.push(entry)
  }
  return kept
}

function withStats(entry: CatalogueEntry, stats: unknown): CatalogueEntry {
  if (!isPlainObject(stats)) return entry
  const merged: CatalogueEntry = { ...entry, sizeBytes: isCount(stats.sizeBytes) ? stats.sizeBytes : entry.sizeBytes }
  if (entry.projectorFile)
    merged.projectorBytes = isCount(stats.projectorBytes) ? stats.projectorBytes : entry.projectorBytes
  else delete merged.projectorBytes
  return merged
}

/**
 * The usable entries of a document, in its order: valid ones only, one per
 * local file, with the current hub sizes laid over. A document that is
 * not an object, or whose `desktop` is not a list, gives no entries.
 */
export function mergeCatalogue(document: unknown): CatalogueEntry[] {
  if (!isPlainObject(document) || !Array.isArray(document.desktop)) return []
  const stats = isPlainObject(document.models) ? document.models : {}
  const valid = document.desktop.filter(isValidEntry)
  return dedupeByFile(valid).map((entry) =>
    has(stats, entry.id) ? withStats(entry, stats[entry.id]) : entry,
  )
}

// ---- fetch and stored copies -------------------------------------------------

/** The service's domain as the offline text names it: its host without the first label. */
export function serviceDomain(base: string = API_BASE_URL): string {
  const host = hostOf(base)
  const labels = host.split('.')
  if (labels.length <= 2 || /^[\d.]+$/.test(host)) return host
  return labels.slice(1).join('.')
}

export function unreachableText(base: string = API_BASE_URL): string {
  return `Could not reach ${serviceDomain(base)}. Your models are unaffected. This only checks whether anything about them has changed. Try again when you are back online.`
}

export function statusText(status: number): string {
  return `The model list could not be fetched (${status}). Your models are unaffected; try again later.`
}

export const SHAPE_TEXT = 'The model list came back in a shape this version cannot read.'

export interface FetchCatalogueIo {
  fetch: typeof fetch
  now: () => number
  base?: string
  /** Where the fetched snapshot is kept. */
  storage: KeyValueStorage | null
}

/**
 * GETs the catalogue, checks its shape, stores and returns the snapshot.
 * Fails with one of the texts above, or with the JSON reader's own text
 * for a body that is not JSON. Asks no consent itself.
 */
export async function fetchCatalogue(io: FetchCatalogueIo): Promise<CatalogueSnapshot> {
  const base = io.base ?? API_BASE_URL
  let response: Response
  try {
    response = await io.fetch(`${base}/api/catalog`, { headers: { accept: 'application/json' }, credentials: 'omit' })
  } catch {
    throw new Error(unreachableText(base))
  }
  if (response.status < 200 || response.status > 299) throw new Error(statusText(response.status))
  const text = await response.text()
  let document: unknown
  try {
    document = JSON.parse(text)
  } catch (error) {
    throw new Error(error instanceof Error ? error.message : String(error))
  }
  // null and lists parse but are no document; `typeof` alone lets both through.
  if (!isPlainObject(document) || !isPlainObject(document.models)) throw new Error(SHAPE_TEXT)
  const snapshot: CatalogueSnapshot = { catalog: document as CatalogueDocument, checkedAt: io.now() }
  writeJson(CATALOG_KEY, snapshot, io.storage)
  return snapshot
}

function isSnapshot(value: unknown): value is CatalogueSnapshot {
  return (
    isPlainObject(value) &&
    typeof value.checkedAt === 'number' &&
    Number.isFinite(value.checkedAt) &&
    isPlainObject(value.catalog) &&
    isPlainObject(value.catalog.models)
  )
}

/** The stored snapshot, or null when missing or of the wrong shape. */
export function loadCatalogueSnapshot(storage: KeyValueStorage | null): CatalogueSnapshot | null {
  const value = readObject<Record<string, unknown>>(CATALOG_KEY, {}, storage)
  return isSnapshot(value) ? value : null
}

/** The valid entries of the stored retained list; empty for anything else. */
export function loadRetained(storage: KeyValueStorage | null): CatalogueEntry[] {
  return readList<unknown>(RETAINED_KEY, [], storage).filter(isValidEntry)
}

/** Rewrites the retained list whole; an empty list removes the key. */
export function saveRetained(entries: CatalogueEntry[], storage: KeyValueStorage | null): void {
  if (entries.length === 0) removeKey(RETAINED_KEY, storage)
  else writeJson(RETAINED_KEY, entries, storage)
}

/** The upstream figures of a snapshot (entry id → stats); empty without one. */
export function upstreamOf(snapshot: CatalogueSnapshot | null): Record<string, UpstreamStats> {
  return snapshot ? (snapshot.catalog.models as Record<string, UpstreamStats>) : {}
}
