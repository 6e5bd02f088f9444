// Which files can be attached, by extension, and how large they may be.

import type { DocumentKind } from '../chat/types'

/** Extension → kind, in the order the file chooser lists them. */
export const DOCUMENT_KINDS: ReadonlyArray<readonly [string, DocumentKind]> = [
  ['pdf', 'pdf'],
  ['docx', 'docx'],
  ['epub', 'epub'],
  ...(['txt', 'md', 'markdown', 'text', 'log', 'csv', 'json', 'ts', 'tsx', 'js', 'jsx', 'py', 'rs', 'go', 'java', 'c', 'h', 'cpp', 'css', 'html', 'xml', 'yml', 'yaml', 'sh', 'sql'] as const).map(
    (ext) => [ext, 'text'] as const,
  ),
  ...(['png', 'jpg', 'jpeg', 'webp', 'gif'] as const).map((ext) => [ext, 'image'] as const),
]

const BY_EXTENSION = new Map<string, DocumentKind>(DOCUMENT_KINDS)

/** The largest file that is attached, on both the chooser and the drop path. */
export const MAX_ATTACHMENT_BYTES = 100 * 1024 * 1024

/** The part after the last dot (the whole name without one), lower-cased. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.')
  return (dot < 0 ? name : name.slice(dot + 1)).toLowerCase()
}

export function documentKind(name: string): DocumentKind | null {
  const ext = extensionOf(name)
  return ext === '' ? null : (BY_EXTENSION.get(ext) ?? null)
}

/** The chooser's filter: every extension with its dot, in table order. */
export function chooserAccept(): string {
  return DOCUMENT_KINDS.map(([ext]) => '.' + ext).join(',')
}

export function unreadableText(name: string): string {
  return `${name} is not a file type this app can read.`
}
