// Text helpers shared by the chat's modules. Lengths are UTF-16 code
// units, as the page counts text; a cut never splits a surrogate pair.

/** Every run of white space becomes one space; then trimmed. */
export function collapseSpace(text: string): string {
  return text.replace(/\s+/g, ' ').trim()
}

function isHigh(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff
}

function isLow(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff
}

/**
 * The first `limit` code units of the text, one fewer when the cut would
 * leave half of a surrogate pair at the end (a lone half shows as a
 * replacement box and is refused by strict JSON readers).
 */
export function cutText(text: string, limit: number): string {
  if (text.length <= limit) return text
  let end = Math.max(0, limit)
  if (end > 0 && isHigh(text.charCodeAt(end - 1)) && isLow(text.charCodeAt(end))) end--
  return text.slice(0, end)
}

/** The text with its first character (a whole code point) upper-cased. */
export function capitalise(text: string): string {
  const first = text.codePointAt(0)
  if (first === undefined) return text
  const char = String.fromCodePoint(first)
  return char.toUpperCase() + text.slice(char.length)
}

/** A whole number with the user's locale's digit grouping. */
export function groupDigits(value: number, locale?: string | string[]): string {
  return value.toLocaleString(locale)
}

/** FNV-1a of a text's code units: a cheap, stable spread of ids. */
export function hashOf(text: string): number {
  let h = 0x811c9dc5
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193)
  return h >>> 0
}
