// A picture's size from its header, before anything is decoded: a small
// file can claim a picture of billions of pixels.

export const MAX_IMAGE_PIXELS = 100_000_000

export interface ImageSize {
  width: number
  height: number
}

function u16be(b: Uint8Array, at: number) {
  return (b[at] << 8) | b[at + 1]
}
function u16le(b: Uint8Array, at: number) {
  return b[at] | (b[at + 1] << 8)
}
function u24le(b: Uint8Array, at: number) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)
}
function u32be(b: Uint8Array, at: number) {
  return ((b[at] << 24) >>> 0) + ((b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3])
}
function ascii(b: Uint8Array, at: number, length: number) {
  return String.fromCharCode(...b.subarray(at, at + length))
}

/** Width and height as the header states them; null when there is no header it knows. */
export function imageSize(b: Uint8Array): ImageSize | null {
  if (b.length >= 24 && b[0] === 0x89 && ascii(b, 1, 3) === 'PNG' && ascii(b, 12, 4) === 'IHDR')
    return { width: u32be(b, 16), height: u32be(b, 20) }
  if (b.length >= 10 && (ascii(b, 0, 6) === 'GIF87a' || ascii(b, 0, 6) === 'GIF89a')) return { width: u16le(b, 6), height: u16le(b, 8) }
  if (b.length >= 30 && ascii(b, 0, 4) === 'RIFF' && ascii(b, 8, 4) === 'WEBP') {
    const chunk = ascii(b, 12, 4)
    if (chunk === 'VP8X') return { width: u24le(b, 24) + 1, height: u24le(b, 27) + 1 }
    if (chunk === 'VP8L' && b[20] === 0x2f) {
      const bits = b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24)
      return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 }
    }
    if (chunk === 'VP8 ') return { width: u16le(b, 26) & 0x3fff, height: u16le(b, 28) & 0x3fff }
    return null
  }
  if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
    let at = 2
    while (at + 9 < b.length) {
      if (b[at] !== 0xff) return null
      const marker = b[at + 1]
      if (marker === 0xff) {
        at++
        continue
      }
      // Start-of-frame markers C0-CF, except DHT (C4), JPG (C8) and DAC (CC).
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc)
        return { width: u16be(b, at + 7), height: u16be(b, at + 5) }
      if (marker === 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker === 0x01) {
        at += 2
        continue
      }
      at += 2 + u16be(b, at + 2)
    }
    return null
  }
  return null
}
