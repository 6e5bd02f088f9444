// Hiding a model's thinking from what the chat shows. A thinking model
// writes its reasoning between "<think>" and "</think>"; some chat
// templates open the block in the prompt, so the reply starts inside it
// and only the closing tag arrives.

const BLOCK = /<think>[\s\S]*?<\/think>/gi
const CLOSE = /<\/think>/gi
const OPEN = /<think>/i

/** The visible text of a reply: thinking blocks, a still-open block and leading white space removed. */
export function stripThinking(text: string): string {
  let visible = text.replace(BLOCK, '')
  // A closing tag left over was opened before the reply began.
  let end = -1
  for (const match of visible.matchAll(CLOSE)) end = match.index + match[0].length
  if (end >= 0) visible = visible.slice(end)
  const open = visible.search(OPEN)
  if (open >= 0) visible = visible.slice(0, open)
  return visible.trimStart()
}
