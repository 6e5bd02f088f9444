// Draws a text with its inline emphasis. Every piece goes in as a text
// node: angle brackets, entities and anything else a model or a release
// note writes are shown as typed, never read as markup.
//
// The text is drawn as a run of paragraphs, each ending after a blank line,
// so that while a reply streams only its last paragraph changes: the
// finished ones keep their nodes and are not laid out again for every
// piece. The paragraphs together hold exactly the text, and a trailing line
// break at the end of a block draws no line of its own, so the breaks show
// as typed.

import { memo } from 'react'
import { parseInline, type InlineSpan } from './format'

export function FormattedText({ text }: { text: string }) {
  return (
    <>
      {paragraphs(parseInline(text)).map((spans, i) => (
        <Paragraph key={i} spans={spans} />
      ))}
    </>
  )
}

/** The spans cut after every blank line that falls in plain text; a marked span is never cut. */
export function paragraphs(spans: InlineSpan[]): InlineSpan[][] {
  const out: InlineSpan[][] = [[]]
  for (const span of spans) {
    if (span.bold || span.italic || span.code) {
      out[out.length - 1].push(span)
      continue
    }
    let rest = span.text
    for (let at = rest.indexOf('\n\n'); at !== -1; at = rest.indexOf('\n\n')) {
      // A longer run of line breaks stays with the paragraph it ends.
      let end = at + 2
      while (rest[end] === '\n') end++
      out[out.length - 1].push({ text: rest.slice(0, end) })
      out.push([])
      rest = rest.slice(end)
    }
    if (rest !== '') out[out.length - 1].push({ text: rest })
  }
  if (out.length > 1 && out[out.length - 1].length === 0) out.pop()
  return out
}

function sameSpans(a: { spans: InlineSpan[] }, b: { spans: InlineSpan[] }): boolean {
  if (a.spans.length !== b.spans.length) return false
  return a.spans.every((s, i) => {
    const t = b.spans[i]
    return s.text === t.text && !s.bold === !t.bold && !s.italic === !t.italic && !s.code === !t.code
  })
}

const Paragraph = memo(function Paragraph({ spans }: { spans: InlineSpan[] }) {
  return (
    <span className="para">
      {spans.map((span, i) => {
        if (span.bold) return <strong key={i}>{span.text}</strong>
        if (span.italic) return <em key={i}>{span.text}</em>
        if (span.code) return <code key={i} className="inline-code">{span.text}</code>
        return <span key={i}>{span.text}</span>
      })}
    </span>
  )
}, sameSpans)
