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
//
// A text that is still growing (`live`, a streaming reply) draws its last
// paragraph in runs of finished lines: once that paragraph holds
// `SETTLE_LINES` lines, everything before its last line becomes a block of
// its own that later pieces leave alone, so a long paragraph costs a piece
// no more than a short one. A run is cut where a line starts, so it breaks
// into the same lines as the whole paragraph would. When the text stops
// growing, the paragraph is drawn whole again (one layout), which keeps
// copied text free of breaks at the cuts.

import { memo, useLayoutEffect, useRef, useState } from 'react'
import { parseInline, type InlineSpan } from './format'

/**
 * A live paragraph's finished lines are set apart once it holds this many.
 * The web view lays a changed paragraph out whole, about 3 µs a character
 * here (one of 5,300 characters: 18 ms), so the shorter the growing tail,
 * the less each drawing of new pieces costs: with 3 lines rather than 6,
 * 1.2-1.8 ms of layout a drawing instead of 1.9-3.0.
 */
export const SETTLE_LINES = 3

export function FormattedText({ text, live = false }: { text: string; live?: boolean }) {
  const paras = paragraphs(parseInline(text))
  const last = paras.length - 1
  return (
    <>
      {paras.map((spans, i) =>
        live && i === last ? <LiveParagraph key={i} spans={spans} /> : <Paragraph key={i} spans={spans} />,
      )}
    </>
  )
}

/** A piece of a run; `hanging` is white space that hung at the end of the line before the cut. */
export type RunSpan = InlineSpan & { hanging?: boolean }

/**
 * The spans cut at the given character offsets (ascending), each a place
 * where a line starts; a span across a cut is split in two. The spaces
 * just before a cut hung at the end of their line in the whole paragraph;
 * at the end of a block they would take a line of their own, so they go at
 * the start of the next run, marked `hanging` (drawn as nothing, still
 * part of the text).
 */
export function cutRuns(spans: InlineSpan[], cuts: number[]): RunSpan[][] {
  const text = spans.map((s) => s.text).join('')
  const points: number[] = []
  for (const k of cuts) {
    let j = k
    while (j > (points[points.length - 1] ?? 0) && (text[j - 1] === ' ' || text[j - 1] === '\t')) j--
    points.push(j, k)
  }
  const pieces = cutSpans(spans, points)
  const runs: RunSpan[][] = [pieces[0] ?? []]
  for (let i = 1; i < pieces.length; i += 2) {
    const hung = (pieces[i] ?? []).map((s) => ({ ...s, hanging: true }))
    runs.push([...hung, ...(pieces[i + 1] ?? [])])
  }
  return runs
}

/** The spans cut at the given character offsets (ascending); a span across a cut is split in two. */
export function cutSpans(spans: InlineSpan[], cuts: number[]): InlineSpan[][] {
  const out: InlineSpan[][] = [[]]
  let at = 0
  let next = 0
  for (const span of spans) {
    let rest = span
    let start = at
    while (next < cuts.length && cuts[next] <= start) {
      out.push([])
      next++
    }
    while (next < cuts.length && cuts[next] < start + rest.text.length) {
      const k = cuts[next] - start
      if (k > 0) out[out.length - 1].push({ ...rest, text: rest.text.slice(0, k) })
      out.push([])
      rest = { ...rest, text: rest.text.slice(k) }
      start = cuts[next]
      next++
    }
    out[out.length - 1].push(rest)
    at += span.text.length
  }
  return out
}

const NOTHING_SETTLED = { cuts: [] as number[], text: '' }

/** How a live paragraph reads its drawn lines; tests without layout put their own in. */
export const liveLayout = { settledLength: (el: HTMLElement) => settledLength(el) }

// The growing paragraph: its settled runs, each drawn once, and the tail
// that takes the new pieces.
function LiveParagraph({ spans }: { spans: InlineSpan[] }) {
  // The cuts, and the text before the last one as it was drawn.
  const [settled, setSettled] = useState<{ cuts: number[]; text: string }>(NOTHING_SETTLED)
  const tail = useRef<HTMLSpanElement>(null)
  const text = spans.map((s) => s.text).join('')
  // Text before a cut that changed (a mark closed far back takes its
  // markers out, or the reply was rewritten) starts over: the cuts would
  // no longer fall where lines start.
  const kept = text.startsWith(settled.text) && settled.text.length < text.length ? settled : NOTHING_SETTLED
  const runs = cutRuns(spans, kept.cuts)
  const tailSpans = runs.pop() ?? []

  useLayoutEffect(() => {
    if (kept !== settled) {
      setSettled(kept)
      return
    }
    const el = tail.current
    if (!el) return
    const k = liveLayout.settledLength(el)
    if (k === 0) return
    const at = (kept.cuts[kept.cuts.length - 1] ?? 0) + k
    setSettled({ cuts: [...kept.cuts, at], text: text.slice(0, at) })
  })

  return (
    <>
      {runs.map((run, i) => (
        <Paragraph key={i} spans={run} />
      ))}
      <span className="para" ref={tail}>
        <Spans spans={tailSpans} />
      </span>
    </>
  )
}

/**
 * How many characters of a drawn block come before its last line, once it
 * holds `SETTLE_LINES` lines; 0 when it is shorter or its lines cannot be
 * read (a page without layout).
 */
function settledLength(el: HTMLElement): number {
  const style = getComputedStyle(el)
  const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2
  if (!(line > 0) || el.offsetHeight < SETTLE_LINES * line) return 0
  // Offsets count the text after the spaces that hung before the last
  // cut, as the cuts do; those spaces are not drawn.
  const nodes: Text[] = []
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
  for (let n = walker.nextNode(); n; n = walker.nextNode())
    if (!(n.parentElement?.classList.contains('hanging') ?? false)) nodes.push(n as Text)
  const ends: number[] = []
  let total = 0
  for (const n of nodes) ends.push((total += n.length))
  if (total < 2) return 0
  const range = document.createRange()
  // The top of the line that holds character `o` of the block.
  const topOf = (o: number): number => {
    let i = 0
    while (ends[i] <= o) i++
    const off = o - (i === 0 ? 0 : ends[i - 1])
    range.setStart(nodes[i], off)
    range.setEnd(nodes[i], off + 1)
    // A character that starts a line may also give an empty box at the
    // end of the line before: its own box is the last.
    const rects = [...range.getClientRects()].filter((r) => r.height > 0)
    return rects.length > 0 ? rects[rects.length - 1].top : NaN
  }
  const lastTop = topOf(total - 1)
  if (!Number.isFinite(lastTop)) return 0
  // The first character on the last line: lines only go down.
  let lo = 0
  let hi = total - 1
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    const top = topOf(mid)
    if (!Number.isFinite(top)) return 0
    if (top < lastTop - line / 2) lo = mid + 1
    else hi = mid
  }
  // A cut only where a line really starts.
  const before = topOf(lo - 1)
  return lo > 0 && Number.isFinite(before) && before < lastTop - line / 2 ? lo : 0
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

function sameSpans(a: { spans: RunSpan[] }, b: { spans: RunSpan[] }): boolean {
  if (a.spans.length !== b.spans.length) return false
  return a.spans.every((s, i) => {
    const t = b.spans[i]
    return s.text === t.text && !s.bold === !t.bold && !s.italic === !t.italic && !s.code === !t.code && !s.hanging === !t.hanging
  })
}

function Spans({ spans }: { spans: RunSpan[] }) {
  return spans.map((span, i) => {
    if (span.hanging) return <span key={i} className="hanging">{span.text}</span>
    if (span.bold) return <strong key={i}>{span.text}</strong>
    if (span.italic) return <em key={i}>{span.text}</em>
    if (span.code) return <code key={i} className="inline-code">{span.text}</code>
    return <span key={i}>{span.text}</span>
  })
}

const Paragraph = memo(function Paragraph({ spans }: { spans: RunSpan[] }) {
  return (
    <span className="para">
      <Spans spans={spans} />
    </span>
  )
}, sameSpans)
