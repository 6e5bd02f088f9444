// The pending attachments of the next message: files chosen with the
// attach button or dropped onto the window, read into the documents
// folder, shown as chips until the send flow takes them.

import { useCallback, useEffect, useRef, useState } from 'react'
import { errorText, invokeCommand, listenEvent } from '../shell/bridge'
import type { Attachment, ExtractedDocument, TakenAttachment } from '../chat/types'
import { chooserAccept, documentKind, MAX_ATTACHMENT_BYTES, unreadableText } from './kinds'
import { addDocument as defaultAddDocument, deleteDocument as defaultDeleteDocument } from './store'

export interface AttachmentsValue {
  attachments: Attachment[]
  previews: Record<string, string>
  busy: string | null
  dropping: boolean
  error: string | null
  clearError: () => void
  pick: () => void
  remove: (id: string) => void
  take: () => TakenAttachment[]
}

export interface AttachmentDeps {
  addDocument: typeof defaultAddDocument
  deleteDocument: typeof defaultDeleteDocument
  readDropped: (path: string) => Promise<Uint8Array>
  /** Opens the chooser; answers the chosen files (none when cancelled). */
  choose: (accept: string) => Promise<File[]>
}

/** An input of type file, never placed in the page: the web view opens the system's chooser for it. */
export function chooseFiles(accept: string): Promise<File[]> {
  return new Promise((resolve) => {
    const input = document.createElement('input')
    input.type = 'file'
    input.multiple = true
    input.accept = accept
    input.addEventListener('change', () => resolve(Array.from(input.files ?? [])), { once: true })
    input.addEventListener('cancel', () => resolve([]), { once: true })
    input.click()
  })
}

const defaultDeps: AttachmentDeps = {
  addDocument: defaultAddDocument,
  deleteDocument: defaultDeleteDocument,
  readDropped: async (path) => new Uint8Array(await invokeCommand('read_dropped_file', { path, maxBytes: MAX_ATTACHMENT_BYTES })),
  choose: chooseFiles,
}

/** The last component of a dropped path. */
export function droppedName(path: string): string {
  const slash = path.lastIndexOf('/')
  return slash < 0 ? path : path.slice(slash + 1)
}

/** Payload of the window's drag-and-drop event. */
export interface DragDropEvent {
  type: 'enter' | 'over' | 'leave' | 'drop'
  paths: string[]
}

export function useAttachments(overrides: Partial<AttachmentDeps> = {}): AttachmentsValue {
  const deps = useRef({ ...defaultDeps, ...overrides }).current
  const [attachments, setAttachments] = useState<Attachment[]>([])
  const [previews, setPreviews] = useState<Record<string, string>>({})
  const [busy, setBusy] = useState<string | null>(null)
  const [dropping, setDropping] = useState(false)
  const [error, setError] = useState<string | null>(null)
  // The extracted text for the send flow, by attachment id: never drawn.
  const docs = useRef(new Map<string, ExtractedDocument>())
  const pending = useRef<Attachment[]>([])

  const attachFile = useCallback(
    async (name: string, bytes: Uint8Array) => {
      setError(null)
      setBusy(name)
      try {
        const { attachment, doc } = await deps.addDocument(name, bytes)
        docs.current.set(attachment.id, doc)
        const image = doc.image
        if (image) setPreviews((p) => ({ ...p, [attachment.id]: image.dataUri }))
        pending.current = [...pending.current, attachment]
        setAttachments(pending.current)
        if (doc.warning) setError(doc.warning)
      } catch (failure) {
        setError(errorText(failure))
      } finally {
        setBusy(null)
      }
    },
    [deps],
  )

  useEffect(() => {
    const onEvent = async (event: DragDropEvent) => {
      if (event.type === 'over') return setDropping(true)
      if (event.type === 'leave') return setDropping(false)
      if (event.type !== 'drop') return
      setDropping(false)
      for (const path of event.paths) {
        const name = droppedName(path)
        if (documentKind(name) === null) {
          setError(unreadableText(name))
          continue
        }
        let bytes: Uint8Array
        try {
          bytes = await deps.readDropped(path)
        } catch (failure) {
          setError(errorText(failure))
          continue
        }
        await attachFile(name, bytes)
      }
    }
    const removal = listenEvent('window://drag-drop', (e) => void onEvent(e.payload))
    return () => {
      void removal.then((remove) => remove())
    }
  }, [deps, attachFile])

  const pick = useCallback(() => {
    void deps.choose(chooserAccept()).then(async (files) => {
      for (const file of files) {
        // Refused before its bytes come into the page.
        if (file.size > MAX_ATTACHMENT_BYTES) {
          setError(`${file.name} is too large to attach.`)
          continue
        }
        let bytes: Uint8Array
        try {
          bytes = new Uint8Array(await file.arrayBuffer())
        } catch (failure) {
          setError(errorText(failure))
          continue
        }
        await attachFile(file.name, bytes)
      }
    })
  }, [deps, attachFile])

  const remove = useCallback(
    (id: string) => {
      pending.current = pending.current.filter((a) => a.id !== id)
      setAttachments(pending.current)
      setPreviews((p) => {
        const { [id]: _gone, ...rest } = p
        return rest
      })
      docs.current.delete(id)
      void deps.deleteDocument(id)
    },
    [deps],
  )

  const take = useCallback((): TakenAttachment[] => {
    const taken = pending.current.map((attachment) => ({ attachment, doc: docs.current.get(attachment.id)! }))
    pending.current = []
    docs.current.clear()
    setAttachments([])
    setPreviews({})
    return taken
  }, [])

  const clearError = useCallback(() => setError(null), [])
  return { attachments, previews, busy, dropping, error, clearError, pick, remove, take }
}
