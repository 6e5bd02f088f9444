// Cleaning a model's answer into a chat title. Models wrap titles in
// labels ("Title: "), quotes, markdown, thinking blocks and small talk;
// these functions peel that off, and in salvage mode also shorten a
// sentence that describes the conversation into a title.

import { capitalise, cutText } from './text'

/** A leading label such as «Title: », «Here is a title: », «Assistant: ». */
export const TITLE_LABEL =
  /^\s*(?:[^:：\n]{0,48}\b(?:title|name|here|sure|certainly|okay)\b[^:：\n]{0,24}|assistant|user)[:：]\s*/i

/** A line that only acknowledges the request. */
export const BARE_ACKNOWLEDGEMENT = /^(?:sure|ok|okay|certainly|of\s+course|got\s+it|understood)[\s!.,:]*$/i

/** A leading «This conversation is about» and its kin. */
export const ABOUT_PREFIX =
  /^(?:this|the)\s+(?:conversation|chat|thread|discussion|user)\s+(?:is\s+about|covers|concerns|discusses|asks\s+about|wants)\s*/i

const MAX_TITLE_WORDS = 8
const MAX_TITLE_LENGTH = 60

const LEADING_WRAP = /^["'“”‘’`*_([]+/
const TRAILING_WRAP = /["'“”‘’`*_)\]]+$/
const TRAILING_STOP = /[.,;:!?\-–—]+$/

/** Trims and strips wrapping quotes, markdown and closing punctuation. */
export function tidyTitleLine(text: string): string {
  let current = text.trim()
  for (;;) {
    const next = current.replace(LEADING_WRAP, '').replace(TRAILING_WRAP, '').replace(TRAILING_STOP, '').trim()
    if (next === current) return current
    current = next
  }
}

/** At most 60 characters, cut at a space past position 20 when there is one. */
export function clipTitle(text: string): string {
  if (text.length <= MAX_TITLE_LENGTH) return text
  const space = text.lastIndexOf(' ', MAX_TITLE_LENGTH)
  const cut = space > 20 ? text.slice(0, space) : cutText(text, MAX_TITLE_LENGTH)
  return cut.trimEnd()
}

function wordsOf(text: string): string[] {
  return text.split(/\s+/).filter((w) => w !== '')
}

function afterLastThinkClose(text: string): string {
  let end = -1
  for (const match of text.matchAll(/<\/think>/gi)) end = match.index + match[0].length
  return end < 0 ? text : text.slice(end)
}

/** The title in a model's answer, or null when there is none worth using. */
export function cleanTitle(reply: string, salvage = false): string | null {
  let text = afterLastThinkClose(reply)
  const open = text.search(/<think>/i)
  if (open >= 0) text = text.slice(0, open)
  text = text.replace(TITLE_LABEL, '')

  let candidate = ''
  for (const raw of text.split('\n')) {
    const line = tidyTitleLine(raw.replace(TITLE_LABEL, ''))
    if (line.length < 2) continue
    if (BARE_ACKNOWLEDGEMENT.test(line)) continue
    candidate = line
    break
  }
  if (candidate.length < 2) return null
  if (wordsOf(candidate).length <= MAX_TITLE_WORDS && candidate.length <= MAX_TITLE_LENGTH) return candidate
  if (!salvage) return null

  let short = tidyTitleLine(candidate.replace(ABOUT_PREFIX, ''))
  const stop = short.search(/[.;,]/)
  if (stop >= 0) short = short.slice(0, stop)
  short = tidyTitleLine(short)
  const words = wordsOf(short)
  if (words.length > MAX_TITLE_WORDS) short = words.slice(0, 7).join(' ')
  short = tidyTitleLine(clipTitle(short))
  return short.length < 2 ? null : capitalise(short)
}
