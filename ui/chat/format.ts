// The small text functions of the chat's drawing: inline emphasis found in
// a message, the recording clock and a reply's duration.

/** One piece of formatted text: plain, or exactly one of bold, italic, code. */
export interface InlineSpan {
  text: string
  bold?: boolean
  italic?: boolean
  code?: boolean
}

// Tried in this order at each place; the sticky flag anchors a form there.
// Bold: "**", a run without asterisks that neither starts nor ends with
// white space, "**".
const BOLD = /\*\*([^*\s](?:[^*]*[^*\s])?)\*\*/y
// Code: a backtick, anything but backticks, a backtick.
const CODE = /`([^`]+)`/y
// Italic: "*" not after an asterisk or word character, a one-line run
// without asterisks that neither starts nor ends with white space, and
// "*" not followed by another asterisk.
const ITALIC = /(?<![*\w])\*([^*\n\s](?:[^*\n]*[^*\n\s])?)\*(?!\*)/y

const FORMS: Array<[RegExp, 'bold' | 'code' | 'italic']> = [
  [BOLD, 'bold'],
  [CODE, 'code'],
  [ITALIC, 'italic'],
]

/**
 * The bold, code and italic spans of a text, with the plain text between
 * them. Spans do not nest; marks that form no span stay plain.
 */
export function parseInline(text: string): InlineSpan[] {
  const spans: InlineSpan[] = []
  let plainFrom = 0
  let at = 0
  while (at < text.length) {
    const c = text[at]
    let matched = false
    if (c === '*' || c === '`') {
      for (const [form, kind] of FORMS) {
        form.lastIndex = at
        const m = form.exec(text)
        if (!m) continue
        if (at > plainFrom) spans.push({ text: text.slice(plainFrom, at) })
        spans.push({ text: m[1], [kind]: true })
        at += m[0].length
        plainFrom = at
        matched = true
        break
      }
    }
    if (!matched) at++
  }
  if (plainFrom < text.length) spans.push({ text: text.slice(plainFrom) })
  return spans
}

/** Whole seconds as minutes and two-digit seconds: 75.9 gives "1:15". */
export function formatClock(seconds: number): string {
  const n = Math.max(0, Math.floor(seconds))
  return `${Math.floor(n / 60)}:${String(n % 60).padStart(2, '0')}`
}

/** A duration: one decimal under 10 seconds ("4.5s"), whole seconds from 10 on ("12s"). */
export function formatSeconds(seconds: number): string {
  return seconds < 10 ? `${seconds.toFixed(1)}s` : `${Math.round(seconds)}s`
}
