// Draws a text with its inline emphasis. Every piece goes in as a text
// node: angle brackets, entities and anything else a model or a release
// note writes are shown as typed, never read as markup.

import { parseInline } from './format'

export function FormattedText({ text }: { text: string }) {
  return (
    <>
      {parseInline(text).map((span, i) => {
        if (span.bold) return <strong key={i}>{span.text}</strong>
        if (span.italic) return <em key={i}>{span.text}</em>
        if (span.code) return <code key={i} className="inline-code">{span.text}</code>
        return <span key={i}>{span.text}</span>
      })}
    </>
  )
}
