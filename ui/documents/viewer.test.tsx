import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Attachment } from '../chat/types'
import { AttachmentThumbnail } from './AttachmentThumbnail'
import { ImageViewer } from './ImageViewer'
import { documentPath, setDocumentFs } from './store'
import { MemoryFs } from './testFs'

class CountingFs extends MemoryFs {
  reads: string[] = []
  async read(path: string) {
    this.reads.push(path)
    return super.read(path)
  }
}

let fs: CountingFs
beforeEach(() => {
  fs = new CountingFs()
  setDocumentFs(fs)
})
afterEach(() => setDocumentFs(null))

const bytes = (s: string) => new TextEncoder().encode(s)
function storeImage(id: string, dataUri: string, original = 'PNGDATA') {
  fs.files.set(documentPath(id), bytes(original))
  fs.files.set(documentPath(id) + '.json', bytes(JSON.stringify({ kind: 'image', sections: [], image: { dataUri, width: 4, height: 3 } })))
}

describe('AttachmentThumbnail', () => {
  it('shows the prepared picture of the stored record, and opens the viewer from a button when it can', async () => {
    storeImage('10-1', 'data:image/jpeg;base64,AAAA')
    const onOpen = vi.fn()
    const { container } = render(<AttachmentThumbnail id="10-1" alt="cat.png" onOpen={onOpen} />)
    const img = await screen.findByAltText('cat.png')
    expect(img.getAttribute('src')).toBe('data:image/jpeg;base64,AAAA')
    fireEvent.click(screen.getByTitle('View full size'))
    expect(onOpen).toHaveBeenCalledTimes(1)
    expect(container.querySelectorAll('button')).toHaveLength(1)
  })

  it('without a way to open it, is the picture alone', async () => {
    storeImage('10-2', 'data:image/jpeg;base64,BBBB')
    const { container } = render(<AttachmentThumbnail id="10-2" alt="dog.png" />)
    await screen.findByAltText('dog.png')
    expect(container.querySelector('button')).toBeNull()
  })

  it('reads each record once a page: a picture and a missing record are both remembered', async () => {
    storeImage('10-3', 'data:image/jpeg;base64,CCCC')
    const first = render(
      <>
        <AttachmentThumbnail id="10-3" alt="kept" />
        <AttachmentThumbnail id="10-404" alt="gone" />
      </>,
    )
    await screen.findByAltText('kept')
    await waitFor(() => expect(fs.reads).toContain(documentPath('10-404') + '.json'))
    // Nothing is drawn for a record that is not there.
    expect(screen.queryByAltText('gone')).toBeNull()
    first.unmount()
    const count = fs.reads.length
    render(
      <>
        <AttachmentThumbnail id="10-3" alt="kept again" />
        <AttachmentThumbnail id="10-404" alt="gone again" />
      </>,
    )
    // Drawn at once from what was remembered, with no read.
    expect(screen.getByAltText('kept again').getAttribute('src')).toBe('data:image/jpeg;base64,CCCC')
    expect(screen.queryByAltText('gone again')).toBeNull()
    expect(fs.reads.length).toBe(count)
  })
})

describe('ImageViewer', () => {
  const attachment = (id: string, name = 'photo.webp'): Attachment => ({ id, name, kind: 'image', bytes: 7, tokens: 1, sectionCount: 0 })

  it.each([
    ['the stored original, at its own resolution and under its own type', '20-1', 'photo.webp', `data:image/webp;base64,${btoa('PNGDATA')}`],
    ['a JPEG named in capitals', '20-2', 'SCAN.JPG', `data:image/jpeg;base64,${btoa('PNGDATA')}`],
  ])('shows %s', async (_name, id, name, src) => {
    storeImage(id, 'data:image/jpeg;base64,small')
    const { container } = render(<ImageViewer attachment={attachment(id, name)} onClose={() => {}} />)
    // A spinner while the file is read.
    expect(container.querySelector('.viewer-empty .net-spinner')).not.toBeNull()
    const img = await screen.findByAltText(name)
    expect(img.getAttribute('src')).toBe(src)
    expect(screen.getByText(name, { selector: '.viewer-name' })).toBeTruthy()
  })

  it('says so when the file is no longer on disk', async () => {
    render(<ImageViewer attachment={attachment('20-3')} onClose={() => {}} />)
    expect(await screen.findByText('This attachment is no longer on disk.')).toBeTruthy()
  })

  it('closes on Escape, which goes no further, on the close button and on the backdrop, not on the picture', async () => {
    storeImage('20-4', 'data:image/jpeg;base64,small')
    const onClose = vi.fn()
    const elsewhere = vi.fn()
    window.addEventListener('keydown', elsewhere)
    try {
      const { container } = render(<ImageViewer attachment={attachment('20-4')} onClose={onClose} />)
      await screen.findByAltText('photo.webp')
      fireEvent.mouseDown(screen.getByAltText('photo.webp'))
      expect(onClose).not.toHaveBeenCalled()
      act(() => void document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })))
      expect(onClose).not.toHaveBeenCalled()
      expect(elsewhere).toHaveBeenCalledTimes(1)
      act(() => void document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })))
      expect(onClose).toHaveBeenCalledTimes(1)
      expect(elsewhere).toHaveBeenCalledTimes(1)
      fireEvent.click(screen.getByRole('button', { name: 'Close' }))
      fireEvent.mouseDown(container.querySelector('.viewer-backdrop')!)
      expect(onClose).toHaveBeenCalledTimes(3)
    } finally {
      window.removeEventListener('keydown', elsewhere)
    }
  })
})
