// Word documents: the main document part, cut into sections at its
// headings (paragraph styles Heading1 to Heading6).

import type { DocumentSection, ExtractedDocument } from '../chat/types'
import { normalizeText } from './text'
import { parseMarkup } from './xml'
import { openZip } from './zip'

export const WORD_NS = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
export const HEADING_STYLE = /^Heading[1-6]$/

/** A paragraph's text: runs, tabs and breaks, deleted text left out. */
export function paragraphText(paragraph: Element): string {
  let out = ''
  const walk = (element: Element) => {
    for (const child of Array.from(element.children)) {
      if (child.namespaceURI === WORD_NS) {
        const name = child.localName
        if (name === 't') {
          out += child.textContent ?? ''
          continue
        }
        if (name === 'tab') {
          out += '\t'
          continue
        }
        if (name === 'br' || name === 'cr') {
          out += '\n'
          continue
        }
        if (name === 'delText') continue
      }
      walk(child)
    }
  }
  walk(paragraph)
  return out.replace(/ {2,}/g, ' ').trim()
}

function paragraphStyle(paragraph: Element): string | null {
  const style = paragraph.getElementsByTagNameNS(WORD_NS, 'pStyle')[0]
  return style ? style.getAttributeNS(WORD_NS, 'val') : null
}

export function extractDocx(bytes: Uint8Array): ExtractedDocument {
  const zip = openZip(bytes)
  const xml = zip.readText('word/document.xml')
  if (xml === null) throw new Error('Not a Word document: word/document.xml is missing.')
  const doc = parseMarkup(xml, 'application/xml')
  if (!doc) throw new Error('This Word document could not be read.')

  const sections: DocumentSection[] = []
  let collected: string[] = []
  let label: string | undefined
  const close = () => {
    const text = normalizeText(collected.join('\n'))
    if (text !== '') sections.push(label === undefined ? { index: sections.length + 1, text } : { index: sections.length + 1, label, text })
    collected = []
  }
  for (const paragraph of Array.from(doc.getElementsByTagNameNS(WORD_NS, 'p'))) {
    const text = paragraphText(paragraph)
    const style = paragraphStyle(paragraph)
    if (style !== null && HEADING_STYLE.test(style) && text !== '') {
      if (collected.length > 0) close()
      label = text
    }
    if (text !== '') collected.push(text)
  }
  close()
  if (sections.length === 0) throw new Error('No readable text found in this document.')
  return { kind: 'docx', sections }
}
