import { describe, expect, it } from 'vitest'
import { extractImage, imageMime, scaledSize } from './image'
import { imageSize } from './imageSize'
import { pageText, type PdfTextItem } from './pdfText'

const at = (str: string, x: number, y: number, width: number, height = 10, hasEOL = false): PdfTextItem => ({
  str,
  transform: [height, 0, 0, height, x, y],
  width,
  hasEOL,
})

describe('pageText', () => {
  it.each([
    ['a gap wider than a quarter of the font height is a space', [at('Hello', 0, 700, 30), at('world', 33, 700, 30)], 'Hello world'],
    ['a narrower gap joins the pieces', [at('Hel', 0, 700, 15), at('lo', 17, 700, 10)], 'Hello'],
    ['a lower baseline starts a line', [at('one', 0, 700, 20), at('two', 0, 686, 20)], 'one\ntwo'],
    ['a small shift of the baseline stays on the line', [at('x', 0, 700, 5), at('2', 5, 703, 5)], 'x2'],
    ['an end of line followed by another line gives an empty line', [at('one', 0, 700, 20, 10, true), at('two', 0, 686, 20)], 'one\n\ntwo'],
    ['marked-content markers are passed over', [at('a', 0, 700, 5), { type: 'beginMarkedContent' } as PdfTextItem, at('b', 5, 700, 5)], 'ab'],
  ])('%s', (_name, items, text) => {
    expect(pageText(items)).toBe(text)
  })
})

describe('image scaling', () => {
  it.each([
    [800, 600, 1, 800, 600],
    [2000, 1000, 0.784, 1568, 784],
    [3000, 2000, 1568 / 3000, 1568, 1045],
    [1568, 1000, 1, 1568, 1000],
    [1, 5000, 1568 / 5000, 1, 1568],
    [100, 100, 1, 100, 100],
  ])('%i × %i', (w, h, scale, width, height) => {
    expect(scaledSize(w, h)).toEqual({ scale, width, height })
  })

  it.each([
    ['a.PNG', 'image/png'],
    ['a.jpg', 'image/jpeg'],
    ['a.jpeg', 'image/jpeg'],
    ['a.webp', 'image/webp'],
    ['a.gif', 'image/gif'],
    ['a.bmp', 'image/png'],
    ['png', 'image/png'],
  ])('%s is %s', (name, mime) => {
    expect(imageMime(name)).toBe(mime)
  })
})

describe('imageSize', () => {
  const b = (...parts: Array<number[] | string>) =>
    new Uint8Array(parts.flatMap((p) => (typeof p === 'string' ? [...p].map((c) => c.charCodeAt(0)) : p)))
  const be32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]
  const le16 = (n: number) => [n & 255, n >> 8]
  const le24 = (n: number) => [n & 255, (n >> 8) & 255, n >> 16]
  it.each([
    ['PNG', b([0x89], 'PNG\r\n', [0x1a, 0x0a], be32(13), 'IHDR', be32(2000), be32(1000), [8, 6, 0, 0, 0]), { width: 2000, height: 1000 }],
    ['GIF', b('GIF89a', le16(100), le16(50), [0, 0, 0]), { width: 100, height: 50 }],
    ['JPEG', b([0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0, 0xff, 0xc0, 0, 11, 8], [3, 0], [4, 0], [3, 1, 0x22, 0]), { width: 1024, height: 768 }],
    ['WebP, extended', b('RIFF', [0, 0, 0, 0], 'WEBPVP8X', [10, 0, 0, 0, 0, 0, 0, 0], le24(639), le24(479)), { width: 640, height: 480 }],
    ['something else', b('BM', [0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), null],
  ])('%s', (_name, bytes, size) => {
    expect(imageSize(bytes)).toEqual(size)
  })

  it.each([
    ['a picture that claims 400 megapixels is refused before decoding', 'huge.png', b([0x89], 'PNG\r\n', [0x1a, 0x0a], be32(13), 'IHDR', be32(20000), be32(20000), [8, 6, 0, 0, 0]), 'huge.png is 20000 × 20000 pixels, larger than this app will read.'],
    ['random bytes', 'noise.jpg', new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]), 'noise.jpg could not be read as an image.'],
  ])('%s', async (_name, name, bytes, message) => {
    await expect(extractImage(bytes, name)).rejects.toThrow(message)
  })
})
