// A stored picture at its own resolution, over the whole window.

import { useEffect, useState } from 'react'
import type { Attachment } from '../chat/types'
import { readOriginalImage } from './store'
import '../styles/viewer.css'

export interface ImageViewerProps {
  attachment: Attachment
  onClose: () => void
}

export function ImageViewer({ attachment, onClose }: ImageViewerProps) {
  // undefined while reading, null when the file is gone.
  const [uri, setUri] = useState<string | null | undefined>(undefined)
  useEffect(() => {
    let open = true
    setUri(undefined)
    void readOriginalImage(attachment).then((value) => {
      if (open) setUri(value)
    })
    return () => {
      open = false
    }
  }, [attachment])

  useEffect(() => {
    // Captured first: Escape closes the viewer and goes no further.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return
      event.stopPropagation()
      onClose()
    }
    window.addEventListener('keydown', onKey, true)
    return () => window.removeEventListener('keydown', onKey, true)
  }, [onClose])

  return (
    <div className="viewer-backdrop" onMouseDown={onClose}>
      <div className="viewer" onMouseDown={(event) => event.stopPropagation()}>
        <div className="viewer-bar">
          <span className="viewer-name">{attachment.name}</span>
          <button type="button" className="icon-btn" aria-label="Close" onClick={onClose}>
            ✕
          </button>
        </div>
        {uri === undefined ? (
          <div className="viewer-empty">
            <span className="net-spinner small" />
          </div>
        ) : uri === null ? (
          <div className="viewer-empty">This attachment is no longer on disk.</div>
        ) : (
          <img className="viewer-img" src={uri} alt={attachment.name} />
        )}
      </div>
    </div>
  )
}
