// Fitting a turn into the engine's context: the token estimate, the
// prompt budget, the framing of attached documents section by section,
// and how much history still fits. Plain functions; lengths are UTF-16
// code units.

import { MAX_OUTPUT_TOKENS, SYSTEM_PROMPT } from './client'
import type { DocumentKind, ExtractedDocument } from './types'

export { MAX_OUTPUT_TOKENS, SYSTEM_PROMPT }

export const CHARS_PER_TOKEN = 4
export const PROMPT_RESERVE = 512
export const TRIM_STEP = 0.4
const MAX_IMAGE_TOKENS = 2048
const IMAGE_PATCH = 28

export function estimateTokens(text: string): number {
  return Math.ceil(text.length / CHARS_PER_TOKEN)
}

/**
 * The window a turn is packed for: the one the engine was started with,
 * or the one the engine really runs at when that is smaller (the engine
 * caps it at the model's training context); `actual` 0 is not known.
 */
export function turnContext(started: number, actual: number): number {
  return actual > 0 && actual < started ? actual : started
}

/** Tokens left for the turn and its history. */
export function promptBudget(context: number, reserve: number, systemPrompt: string): number {
  return Math.max(0, context - reserve - estimateTokens(systemPrompt) - PROMPT_RESERVE)
}

export function overBudget(text: string, budget: number): boolean {
  return estimateTokens(text) > budget
}

export function imageTokens(width: number, height: number): number {
  return Math.min(MAX_IMAGE_TOKENS, Math.ceil((width / IMAGE_PATCH) * (height / IMAGE_PATCH)))
}

const UNITS: Partial<Record<DocumentKind, string>> = { pdf: 'page', epub: 'chapter', image: 'image' }

export function sectionUnit(kind: DocumentKind | string, plural = false): string {
  const word = UNITS[kind as DocumentKind] ?? 'section'
  return plural ? word + 's' : word
}

export interface PackedDocument {
  text: string
  included: number[]
  omitted: number[]
}

/** The document framed for the model, with as many sections as fit the budget. */
export function packDocument(name: string, doc: ExtractedDocument, budget: number): PackedDocument {
  const header = `--- Attached document: ${name} ---\n`
  const footer = `\n--- End of ${name} ---\n`
  const unit = sectionUnit(doc.kind)
  let cost = estimateTokens(header + footer)
  const blocks: string[] = []
  const included: number[] = []
  const omitted: number[] = []
  for (const section of doc.sections) {
    const label = section.label ? `: ${section.label}` : ''
    const block = `[${unit} ${section.index}${label}]\n${section.text}\n`
    const blockCost = estimateTokens(block)
    // A section too large is skipped; a later, smaller one may still fit.
    if (cost + blockCost > budget) {
      omitted.push(section.index)
      continue
    }
    cost += blockCost
    included.push(section.index)
    blocks.push(block)
  }
  return { text: header + blocks.join('\n') + footer, included, omitted }
}

/** Indexes as ranges for the notes: «pages 1–3 and 5». */
export function describeSections(kind: DocumentKind | string, indexes: number[]): string {
  if (indexes.length === 0) return ''
  const sorted = [...indexes].sort((a, b) => a - b)
  const ranges: string[] = []
  let start = sorted[0]
  let prev = start
  for (const index of [...sorted.slice(1), NaN]) {
    if (index === prev + 1) {
      prev = index
      continue
    }
    ranges.push(start === prev ? String(start) : `${start}–${prev}`)
    start = prev = index
  }
  const list = ranges.length === 1 ? ranges[0] : `${ranges.slice(0, -1).join(', ')} and ${ranges.at(-1)}`
  return `${sectionUnit(kind, sorted.length > 1)} ${list}`
}

export interface TrimmedHistory<T> {
  kept: T[]
  dropped: number
}

/** The newest messages that fit, dropped from the front in steps of 40 % of the budget. */
export function trimHistory<T extends { content: string }>(messages: T[], budget: number): TrimmedHistory<T> {
  const costs = messages.map((m) => estimateTokens(m.content))
  const total = costs.reduce((a, b) => a + b, 0)
  if (total <= budget) return { kept: messages, dropped: 0 }
  const step = Math.max(1, Math.floor(budget * TRIM_STEP))
  const toDrop = Math.ceil((total - budget) / step) * step
  let dropped = 0
  let droppedCost = 0
  while (dropped < messages.length - 1 && droppedCost < toDrop) droppedCost += costs[dropped++]
  return { kept: messages.slice(dropped), dropped }
}

/**
 * The history that goes to the model: a user message that got no answer
 * (the next message is the user's again) is left out, so turns alternate;
 * then the newest messages that fit; then any replies at the front of
 * what is left, so the history begins with the user. `firstSent` is the
 * position in `messages` of the first message sent.
 */
export function sendableHistory<T extends { role: string; content: string }>(
  messages: T[],
  budget: number,
): { kept: T[]; firstSent: number } {
  const positions: number[] = []
  messages.forEach((m, i) => {
    const next = messages[i + 1]
    if (m.role === 'user' && next?.role === 'user') return
    positions.push(i)
  })
  const { kept, dropped } = trimHistory(positions.map((i) => messages[i]), budget)
  let lead = 0
  while (lead < kept.length - 1 && kept[lead].role === 'assistant') lead++
  const firstSent = positions[dropped + lead] ?? messages.length
  return { kept: kept.slice(lead), firstSent }
}

/**
 * How many of the messages before position `firstSent` were left out for
 * the budget: the unanswered user messages that `sendableHistory` skips
 * wherever they stand are not counted.
 */
export function droppedForBudget(messages: ReadonlyArray<{ role: string }>, firstSent: number): number {
  let dropped = 0
  for (let i = 0; i < firstSent && i < messages.length; i++)
    if (!(messages[i].role === 'user' && messages[i + 1]?.role === 'user')) dropped++
  return dropped
}
