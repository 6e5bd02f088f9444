// PDF reading, loaded on demand: pdf.js parses in one module worker that
// lives as long as the page; pages are read one at a time and released.

import * as pdfjs from 'pdfjs-dist'
// Emitted as one of the page's own files: served from the app's scheme,
// it passes the page's policy as any script of the page does.
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url'
import type { DocumentSection, ExtractedDocument } from '../chat/types'
import { emptyPagesWarning, NO_PDF_TEXT, pageText, PASSWORD_PDF, type PdfTextItem } from './pdfText'
import { normalizeText } from './text'

// pdf.js iterates readable streams with for-await, which this web view's
// streams lack.
const streamProto = ReadableStream.prototype as unknown as Record<symbol, unknown>
if (typeof streamProto[Symbol.asyncIterator] !== 'function') {
  streamProto[Symbol.asyncIterator] = async function* (this: ReadableStream) {
    const reader = this.getReader()
    try {
      for (;;) {
        const { done, value } = await reader.read()
        if (done) return
        yield value
      }
    } finally {
      reader.releaseLock()
    }
  }
}

export function createPdfWorker(): Worker {
  return new Worker(workerUrl, { type: 'module' })
}

pdfjs.GlobalWorkerOptions.workerPort = createPdfWorker()

export async function extractPdf(bytes: Uint8Array): Promise<ExtractedDocument> {
  // pdf.js hands its buffer to the worker: it gets a copy, the caller keeps the bytes.
  const task = pdfjs.getDocument({
    data: bytes.slice(),
    isEvalSupported: false,
    isOffscreenCanvasSupported: false,
    useSystemFonts: false,
    disableFontFace: true,
    disableRange: true,
    disableStream: true,
    disableAutoFetch: true,
  })
  let doc: pdfjs.PDFDocumentProxy
  try {
    doc = await task.promise
  } catch (error) {
    // pdf.js's own words here ("No password given") tell a user nothing.
    if ((error as { name?: unknown } | null)?.name === 'PasswordException') throw new Error(PASSWORD_PDF)
    throw error
  }
  const total = doc.numPages
  const sections: DocumentSection[] = []
  let empty = 0
  try {
    for (let number = 1; number <= total; number++) {
      const page = await doc.getPage(number)
      try {
        const content = await page.getTextContent()
        const text = normalizeText(pageText(content.items as PdfTextItem[]))
        if (text === '') empty++
        else sections.push({ index: number, text })
      } finally {
        page.cleanup()
      }
    }
  } finally {
    await doc.destroy()
  }
  if (sections.length === 0) throw new Error(NO_PDF_TEXT)
  const out: ExtractedDocument = { kind: 'pdf', sections }
  if (empty > 0) out.warning = emptyPagesWarning(empty, total)
  return out
}
