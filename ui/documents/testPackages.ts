// Word documents and EPUB books built in memory for the extraction tests.

import { strToU8, zipSync } from 'fflate'

export function zip(entries: Record<string, string | Uint8Array>): Uint8Array {
  const files: Record<string, Uint8Array> = {}
  for (const [name, body] of Object.entries(entries)) // Copied into this realm: fflate tells files from folders by instanceof.
    files[name] = new Uint8Array(typeof body === 'string' ? strToU8(body) : body)
  return zipSync(files)
}

const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'

/** A paragraph; `style` becomes its pStyle. */
export function para(inner: string, style?: string): string {
  const props = style ? `<w:pPr><w:pStyle w:val="${style}"/></w:pPr>` : ''
  return `<w:p>${props}${inner}</w:p>`
}
export const run = (text: string) => `<w:r><w:t xml:space="preserve">${text}</w:t></w:r>`

export function docx(body: string, extra: Record<string, string> = {}): Uint8Array {
  return zip({
    '[Content_Types].xml': '<Types/>',
    'word/document.xml': `<?xml version="1.0" encoding="UTF-8"?><w:document ${W}><w:body>${body}</w:body></w:document>`,
    ...extra,
  })
}

export interface Chapter {
  id: string
  href: string
  body: string
  linear?: 'no'
}

export function epub(chapters: Chapter[], opts: { nav?: { path: string; markup: string }; opfPath?: string; files?: Record<string, string> } = {}): Uint8Array {
  const opfPath = opts.opfPath ?? 'OEBPS/content.opf'
  const folder = opfPath.includes('/') ? opfPath.slice(0, opfPath.lastIndexOf('/') + 1) : ''
  const items = chapters.map((c) => `<item id="${c.id}" href="${c.href}" media-type="application/xhtml+xml"/>`).join('')
  const refs = chapters.map((c) => `<itemref idref="${c.id}"${c.linear ? ` linear="${c.linear}"` : ''}/>`).join('')
  const entries: Record<string, string> = {
    mimetype: 'application/epub+zip',
    'META-INF/container.xml': `<?xml version="1.0"?><container xmlns="urn:oasis:names:tc:opendocument:xmlns:container" version="1.0"><rootfiles><rootfile full-path="${opfPath}" media-type="application/oebps-package+xml"/></rootfiles></container>`,
    [opfPath]: `<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0"><manifest>${items}</manifest><spine>${refs}</spine></package>`,
    ...opts.files,
  }
  for (const c of chapters) {
    const path = decodeURIComponent(folder + c.href)
    if (!(path in entries)) entries[path] = xhtml(c.body)
  }
  if (opts.nav) entries[opts.nav.path] = opts.nav.markup
  return zip(entries)
}

export const xhtml = (body: string) =>
  `<?xml version="1.0" encoding="UTF-8"?><html xmlns="http://www.w3.org/1999/xhtml"><head><title>t</title></head><body>${body}</body></html>`
