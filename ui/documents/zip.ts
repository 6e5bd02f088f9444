// Word documents and EPUB books are ZIP packages. Only the entries an
// extractor asks for are inflated, each into a buffer of the size its
// header declares (so an entry never grows past it), and the package is
// refused when it lists too many entries or when what is inflated would
// pass a total size: a small archive cannot unpack into gigabytes.

import { unzipSync } from 'fflate'

export const MAX_ZIP_ENTRIES = 10_000
export const MAX_INFLATED_BYTES = 256 * 1024 * 1024

export const TOO_MANY_ENTRIES = 'This package holds too many files to be read safely.'
export const TOO_LARGE_UNPACKED = 'This package unpacks to more than 256 MB and is not read.'

export interface ZipPackage {
  /** Entry names in the archive's order. */
  names: string[]
  has(name: string): boolean
  /** The entry's bytes, or null when there is none by that name. */
  read(name: string): Uint8Array | null
  readText(name: string): string | null
}

export function openZip(bytes: Uint8Array): ZipPackage {
  const sizes = new Map<string, number>()
  const names: string[] = []
  let count = 0
  unzipSync(bytes, {
    filter: (file) => {
      if (++count > MAX_ZIP_ENTRIES) throw new Error(TOO_MANY_ENTRIES)
      names.push(file.name)
      sizes.set(file.name, file.originalSize)
      return false
    },
  })
  let inflated = 0
  const read = (name: string): Uint8Array | null => {
    const size = sizes.get(name)
    if (size === undefined) return null
    if (inflated + size > MAX_INFLATED_BYTES) throw new Error(TOO_LARGE_UNPACKED)
    inflated += size
    let seen = false
    const out = unzipSync(bytes, {
      filter: (file) => {
        // The first entry of that name, as the listing recorded it.
        if (seen || file.name !== name) return false
        seen = true
        return true
      },
    })
    return out[name] ?? null
  }
  return {
    names,
    has: (name) => sizes.has(name),
    read,
    readText: (name) => {
      const entry = read(name)
      return entry === null ? null : new TextDecoder('utf-8').decode(entry)
    },
  }
}
