// A PDF page's text layer as lines and words: pieces on one baseline are
// one line, and a gap wider than a quarter of the font height is a space.

export const WORD_GAP = 0.25
const SAME_LINE = 0.5

/** A piece of pdf.js's text content (marked-content markers have no `str`). */
export interface PdfTextItem {
  str?: string
  transform?: number[]
  width?: number
  hasEOL?: boolean
}

export function pageText(items: ReadonlyArray<PdfTextItem>): string {
  let out = ''
  let baseline: number | null = null
  let previousEnd = 0
  for (const item of items) {
    if (typeof item.str !== 'string') continue
    const t = item.transform ?? [1, 0, 0, 1, 0, 0]
    const height = t[3]
    const x = t[4]
    const y = t[5]
    const sameLine = baseline !== null && Math.abs(y - baseline) < SAME_LINE * Math.max(height, 1)
    if (baseline !== null && !sameLine) out += '\n'
    else if (sameLine && x - previousEnd > WORD_GAP * height) out += ' '
    out += item.str
    if (item.hasEOL) out += '\n'
    baseline = y
    previousEnd = x + (item.width ?? 0)
  }
  return out
}

export function emptyPagesWarning(empty: number, total: number): string {
  return `${empty} of ${total} pages hold no extractable text, probably scanned images.`
}

export const NO_PDF_TEXT = 'No text found in this PDF. It is most likely a scan, which needs character recognition rather than text extraction.'

export const PASSWORD_PDF = 'This PDF is protected by a password and cannot be read.'
