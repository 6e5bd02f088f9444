// Markup from attached files is parsed only with DOMParser: the result is
// an inert document (no scripts run, nothing is loaded). Markup that
// declares entities is refused before parsing, so no entity expansion can
// blow up in size.

const ENTITY_DECLARATION = /<!ENTITY/i

export type MarkupType = 'application/xml' | 'application/xhtml+xml' | 'text/html'

/** The parsed document, or null when it does not parse or declares entities. */
export function parseMarkup(text: string, type: MarkupType): Document | null {
  if (ENTITY_DECLARATION.test(text)) return null
  const doc = new DOMParser().parseFromString(text, type)
  if (type !== 'text/html' && doc.getElementsByTagName('parsererror').length > 0) return null
  return doc
}
