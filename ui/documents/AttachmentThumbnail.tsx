// A stored image's thumbnail in a message, from the prepared picture in
// its extracted record; read once per page and remembered, a miss too.

import { useEffect, useState } from 'react'
import { readExtracted } from './store'

const thumbnailCache = new Map<string, string | null>()

export interface AttachmentThumbnailProps {
  id: string
  alt: string
  onOpen?: () => void
}

export function AttachmentThumbnail({ id, alt, onOpen }: AttachmentThumbnailProps) {
  const [uri, setUri] = useState<string | null>(() => thumbnailCache.get(id) ?? null)
  useEffect(() => {
    if (thumbnailCache.has(id)) {
      setUri(thumbnailCache.get(id) ?? null)
      return
    }
    let shown = true
    void readExtracted(id).then((doc) => {
      const value = doc?.image?.dataUri ?? null
      thumbnailCache.set(id, value)
      if (shown) setUri(value)
    })
    return () => {
      shown = false
    }
  }, [id])
  if (!uri) return null
  const img = <img className="thumb" src={uri} alt={alt} loading="lazy" />
  if (!onOpen) return img
  return (
    <button type="button" className="thumb-open" title="View full size" onClick={onOpen}>
      {img}
    </button>
  )
}
