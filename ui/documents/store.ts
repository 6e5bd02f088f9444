// The documents folder: every attached file copied in beside what was
// extracted from it, named by its document id; and the operations that
// read back, measure, prune and delete those files. Paths are relative
// to the app-data folder and go through the shell's file plug-in.

import { errorText, invokeFs } from '../shell/bridge'
import { imageTokens, estimateTokens } from '../chat/packing'
import type { Attachment, DocumentKind, ExtractedDocument } from '../chat/types'
import { extractDocx } from './docx'
import { extractEpub } from './epub'
import { documentKind, MAX_ATTACHMENT_BYTES, unreadableText } from './kinds'
import { extractText } from './text'

export const DOCUMENTS_FOLDER = 'documents'
/** Only ids of this form ever become paths. */
export const DOCUMENT_ID = /^\d+-\d+$/

export interface FolderEntry {
  name: string
  isFile: boolean
}

/** The file operations the store needs, relative to the app-data folder. */
export interface DocumentFs {
  exists(path: string): Promise<boolean>
  mkdir(path: string): Promise<void>
  list(path: string): Promise<FolderEntry[]>
  read(path: string): Promise<Uint8Array>
  write(path: string, bytes: Uint8Array): Promise<void>
  remove(path: string): Promise<void>
  size(path: string): Promise<number>
}

function isBuffer(value: unknown): value is ArrayBuffer {
  // By its tag: a buffer made in another realm is no instance of this one's.
  return Object.prototype.toString.call(value) === '[object ArrayBuffer]'
}

export const shellDocumentFs: DocumentFs = {
  exists: async (path) => (await invokeFs('exists', { path })) === true,
  mkdir: async (path) => {
    await invokeFs('mkdir', { path })
  },
  list: async (path) => {
    const entries = await invokeFs('read-dir', { path })
    if (!Array.isArray(entries)) throw `read folder ${path}: not a list`
    return entries.flatMap((e) => (typeof e?.name === 'string' ? [{ name: e.name as string, isFile: e.isFile === true }] : []))
  },
  read: async (path) => {
    const bytes = await invokeFs('read-file', { path })
    if (!isBuffer(bytes)) throw `read ${path}: the answer holds no bytes`
    return new Uint8Array(bytes)
  },
  write: async (path, bytes) => {
    await invokeFs('write-file', { path }, bytes)
  },
  remove: async (path) => {
    await invokeFs('remove', { path })
  },
  size: async (path) => {
    const info = (await invokeFs('stat', { path })) as { size?: unknown } | null
    return typeof info?.size === 'number' ? info.size : 0
  },
}

let fs: DocumentFs = shellDocumentFs
/** Puts other file access in place of the shell's (tests); null restores it. */
export function setDocumentFs(other: DocumentFs | null): void {
  fs = other ?? shellDocumentFs
}

let counter = 0
export function nextDocumentId(): string {
  return `${Date.now()}-${counter++}`
}

export function documentPath(id: string): string {
  if (!DOCUMENT_ID.test(id)) throw new Error(`${id} is not a document id.`)
  return `${DOCUMENTS_FOLDER}/${id}`
}

// The PDF and image readers are large and rarely needed: loaded the first
// time, kept for the life of the page.
let pdfCode: Promise<typeof import('./pdf')> | null = null
let imageCode: Promise<typeof import('./image')> | null = null
export const loadPdfCode = () => (pdfCode ??= import('./pdf'))
export const loadImageCode = () => (imageCode ??= import('./image'))

export async function extractDocument(kind: DocumentKind, bytes: Uint8Array, name: string): Promise<ExtractedDocument> {
  switch (kind) {
    case 'image':
      return (await loadImageCode()).extractImage(bytes, name)
    case 'pdf':
      return (await loadPdfCode()).extractPdf(bytes)
    case 'docx':
      return extractDocx(bytes)
    case 'epub':
      return extractEpub(bytes)
    default:
      return extractText(bytes)
  }
}

export function tokensOf(doc: ExtractedDocument): number {
  if (doc.image) return imageTokens(doc.image.width, doc.image.height)
  return doc.sections.reduce((sum, s) => sum + estimateTokens(s.text), 0)
}

/** The record in the order it is stored: keys without a value left out. */
function storedForm(doc: ExtractedDocument): ExtractedDocument {
  const out: ExtractedDocument = {
    kind: doc.kind,
    sections: doc.sections.map((s) => (s.label ? { index: s.index, label: s.label, text: s.text } : { index: s.index, text: s.text })),
  }
  if (doc.image) out.image = { dataUri: doc.image.dataUri, width: doc.image.width, height: doc.image.height }
  if (doc.warning !== undefined) out.warning = doc.warning
  return out
}

export async function ensureDocumentsFolder(): Promise<void> {
  if (!(await fs.exists(DOCUMENTS_FOLDER))) await fs.mkdir(DOCUMENTS_FOLDER)
}

export async function addDocument(name: string, bytes: Uint8Array): Promise<{ attachment: Attachment; doc: ExtractedDocument }> {
  const kind = documentKind(name)
  if (kind === null) throw new Error(unreadableText(name))
  if (bytes.length > MAX_ATTACHMENT_BYTES) throw new Error(`${name} is too large to attach.`)
  const doc = storedForm(await extractDocument(kind, bytes, name))
  const tokens = tokensOf(doc)
  try {
    await ensureDocumentsFolder()
    // An id whose file is already there (a clock set back, another page)
    // is passed over: a stored document is never overwritten.
    let id = nextDocumentId()
    while ((await fs.exists(documentPath(id))) || (await fs.exists(documentPath(id) + '.json'))) id = nextDocumentId()
    await fs.write(documentPath(id), bytes)
    await fs.write(documentPath(id) + '.json', new TextEncoder().encode(JSON.stringify(doc)))
    const sectionCount = kind === 'image' ? 1 : doc.sections.length
    return { attachment: { id, name, kind, bytes: bytes.length, tokens, sectionCount }, doc }
  } catch (error) {
    throw new Error(errorText(error))
  }
}

export async function readExtracted(id: string): Promise<ExtractedDocument | null> {
  try {
    const bytes = await fs.read(documentPath(id) + '.json')
    return JSON.parse(new TextDecoder('utf-8').decode(bytes)) as ExtractedDocument
  } catch {
    return null
  }
}

/** Standard Base64, in chunks (a spread of millions of arguments would overflow the stack). */
export function base64(bytes: Uint8Array): string {
  let binary = ''
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(binary)
}

export async function readOriginalImage(attachment: Attachment): Promise<string | null> {
  try {
    const bytes = await fs.read(documentPath(attachment.id))
    const { imageMime } = await loadImageCode()
    return `data:${imageMime(attachment.name)};base64,${base64(bytes)}`
  } catch {
    return null
  }
}

export async function documentsUsage(): Promise<{ bytes: number; count: number }> {
  let entries: FolderEntry[]
  try {
    entries = await fs.list(DOCUMENTS_FOLDER)
  } catch {
    return { bytes: 0, count: 0 }
  }
  let bytes = 0
  let count = 0
  for (const entry of entries) {
    if (!entry.isFile) continue
    bytes += await fs.size(`${DOCUMENTS_FOLDER}/${entry.name}`).catch(() => 0)
    if (!entry.name.endsWith('.json')) count++
  }
  return { bytes, count }
}

/** Removes every stored file whose id is not kept; answers how many documents went. */
export async function pruneDocuments(keep: ReadonlySet<string>): Promise<number> {
  let entries: FolderEntry[]
  try {
    entries = await fs.list(DOCUMENTS_FOLDER)
  } catch {
    return 0
  }
  let removed = 0
  for (const entry of entries) {
    if (!entry.isFile) continue
    const id = entry.name.endsWith('.json') ? entry.name.slice(0, -'.json'.length) : entry.name
    if (keep.has(id)) continue
    await fs.remove(`${DOCUMENTS_FOLDER}/${entry.name}`).catch(() => {})
    if (!entry.name.endsWith('.json')) removed++
  }
  return removed
}

export async function deleteDocument(id: string): Promise<void> {
  if (!DOCUMENT_ID.test(id)) return
  await fs.remove(documentPath(id)).catch(() => {})
  await fs.remove(documentPath(id) + '.json').catch(() => {})
}

/** The store as the conversation store uses it. */
export const documentFiles = {
  prune: (keep: Set<string>) => pruneDocuments(keep),
  remove: (id: string) => deleteDocument(id),
}
