// EPUB books: one section per spine chapter, labelled from the book's
// navigation document when it names the chapter.

import type { DocumentSection, ExtractedDocument } from '../chat/types'
import { normalizeText } from './text'
import { parseMarkup } from './xml'
import { openZip, type ZipPackage } from './zip'

export const OPF_NS = 'http://www.idpf.org/2007/opf'

/** Joins folder and href and resolves ".", ".." and empty parts. */
export function resolveHref(folder: string, href: string): string {
  const kept: string[] = []
  for (const part of (folder + href).split('/')) {
    if (part === '' || part === '.') continue
    if (part === '..') kept.pop()
    else kept.push(part)
  }
  return kept.join('/')
}

/** Hrefs are URLs: "Chapter%201.xhtml" names the entry "Chapter 1.xhtml". */
function unescapeHref(href: string): string {
  try {
    return decodeURIComponent(href)
  } catch {
    return href
  }
}

function folderOf(path: string): string {
  const slash = path.lastIndexOf('/')
  return slash < 0 ? '' : path.slice(0, slash + 1)
}

/** Manifest id → label, from the first link to each chapter. Never fails. */
export function readNavLabels(zip: ZipPackage, manifest: Map<string, string>): Map<string, string> {
  const labels = new Map<string, string>()
  try {
    const navPath = zip.names.find((n) => /nav\.x?html$/i.test(n))
    if (navPath === undefined) return labels
    const doc = parseMarkup(zip.readText(navPath) ?? '', 'application/xhtml+xml')
    if (!doc) return labels
    const byPath = new Map<string, string>()
    for (const [id, path] of manifest) if (!byPath.has(path)) byPath.set(path, id)
    // Links are relative to the navigation document, wherever it lies.
    const folder = folderOf(navPath)
    for (const link of Array.from(doc.getElementsByTagName('a'))) {
      const href = link.getAttribute('href')
      if (href === null) continue
      const id = byPath.get(resolveHref(folder, unescapeHref(href.split('#')[0])))
      const text = (link.textContent ?? '').trim()
      if (id !== undefined && text !== '' && !labels.has(id)) labels.set(id, text)
    }
  } catch {
    // The labels found so far.
  }
  return labels
}

/** A chapter's visible text. */
export function chapterText(markup: string): string {
  const doc = parseMarkup(markup, 'application/xhtml+xml') ?? parseMarkup(markup, 'text/html')
  if (!doc) return ''
  for (const el of Array.from(doc.querySelectorAll('script, style'))) el.remove()
  const body = doc.getElementsByTagName('body')[0]
  return normalizeText(body?.textContent ?? '')
}

export function extractEpub(bytes: Uint8Array): ExtractedDocument {
  const zip = openZip(bytes)
  const container = zip.readText('META-INF/container.xml')
  if (container === null) throw new Error('Not an EPUB: the container manifest is missing.')
  const rootfile = parseMarkup(container, 'application/xml')?.getElementsByTagNameNS('*', 'rootfile')[0]
  const opfPath = rootfile?.getAttribute('full-path') ?? ''
  if (opfPath === '') throw new Error('This EPUB has no readable manifest.')
  const opfText = zip.readText(opfPath)
  if (opfText === null) throw new Error(`EPUB manifest ${opfPath} is missing.`)
  const opf = parseMarkup(opfText, 'application/xml')
  const folder = folderOf(opfPath)

  const manifest = new Map<string, string>()
  for (const item of Array.from(opf?.getElementsByTagNameNS(OPF_NS, 'item') ?? [])) {
    const id = item.getAttribute('id')
    const href = item.getAttribute('href')
    if (id !== null && href !== null) manifest.set(id, resolveHref(folder, unescapeHref(href)))
  }
  const labels = readNavLabels(zip, manifest)

  const sections: DocumentSection[] = []
  for (const ref of Array.from(opf?.getElementsByTagNameNS(OPF_NS, 'itemref') ?? [])) {
    if (ref.getAttribute('linear') === 'no') continue
    const idref = ref.getAttribute('idref') ?? ''
    const path = manifest.get(idref)
    const markup = path === undefined ? null : zip.readText(path)
    if (markup === null) continue
    const text = chapterText(markup)
    if (text === '') continue
    const label = labels.get(idref)
    sections.push(label ? { index: sections.length + 1, label, text } : { index: sections.length + 1, text })
  }
  if (sections.length === 0) throw new Error('No readable chapters found in this EPUB.')
  return { kind: 'epub', sections }
}
