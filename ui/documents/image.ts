// Pictures, loaded on demand: decoded by the web view, scaled to at most
// 1568 pixels on the long side and encoded as a data URI for the model.

import type { ExtractedDocument } from '../chat/types'
import { imageSize, MAX_IMAGE_PIXELS } from './imageSize'
import { extensionOf } from './kinds'

export const IMAGE_LONG_SIDE = 1568
export const JPEG_QUALITY = 0.85

const MIME: Record<string, string> = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', gif: 'image/gif' }

export function imageMime(name: string): string {
  return MIME[extensionOf(name)] ?? 'image/png'
}

/** The prepared size: the long side cut to 1568, halves rounded up, never below 1. */
export function scaledSize(width: number, height: number): { scale: number; width: number; height: number } {
  const scale = Math.min(1, IMAGE_LONG_SIDE / Math.max(width, height))
  return { scale, width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) }
}

export async function extractImage(bytes: Uint8Array, name: string): Promise<ExtractedDocument> {
  const unreadable = `${name} could not be read as an image.`
  const size = imageSize(bytes)
  if (!size || size.width === 0 || size.height === 0) throw new Error(unreadable)
  if (size.width * size.height > MAX_IMAGE_PIXELS)
    throw new Error(`${name} is ${size.width} × ${size.height} pixels, larger than this app will read.`)
  let picture: ImageBitmap
  try {
    picture = await createImageBitmap(new Blob([bytes as BlobPart], { type: imageMime(name) }))
  } catch {
    throw new Error(unreadable)
  }
  const target = scaledSize(picture.width, picture.height)
  const canvas = document.createElement('canvas')
  canvas.width = target.width
  canvas.height = target.height
  const ctx = canvas.getContext('2d')
  if (!ctx) {
    picture.close()
    throw new Error('This machine could not prepare the image.')
  }
  const png = target.scale === 1 && imageMime(name) === 'image/png'
  // JPEG has no transparency: what is clear would turn black.
  if (!png) {
    ctx.fillStyle = '#ffffff'
    ctx.fillRect(0, 0, target.width, target.height)
  }
  ctx.imageSmoothingEnabled = true
  ctx.imageSmoothingQuality = 'high'
  ctx.drawImage(picture, 0, 0, target.width, target.height)
  picture.close()
  const dataUri = png ? canvas.toDataURL('image/png') : canvas.toDataURL('image/jpeg', JPEG_QUALITY)
  return { kind: 'image', sections: [], image: { dataUri, width: target.width, height: target.height } }
}
