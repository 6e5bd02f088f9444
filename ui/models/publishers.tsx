// Model publishers: the five the interface knows by name and logo, and
// the initials tile that stands in for any other.

import googleLogo from './publishers/google.png'
import metaLogo from './publishers/meta.png'
import mistralLogo from './publishers/mistral.png'
import moonshotLogo from './publishers/moonshot.png'
import qwenLogo from './publishers/qwen.png'

export interface Publisher {
  name: string
  /** The address of the embedded logo image. */
  logo: string
}

export const PUBLISHERS: Readonly<Record<string, Publisher>> = Object.freeze({
  meta: { name: 'Meta', logo: metaLogo },
  google: { name: 'Google', logo: googleLogo },
  qwen: { name: 'Qwen', logo: qwenLogo },
  mistral: { name: 'Mistral AI', logo: mistralLogo },
  moonshot: { name: 'Moonshot AI', logo: moonshotLogo },
})

function knownPublisher(key: string): Publisher | null {
  // An own property only: a catalogue key such as "constructor" is not a publisher.
  return Object.prototype.hasOwnProperty.call(PUBLISHERS, key) ? PUBLISHERS[key] : null
}

/** The table's name for a known key; else the key with its first character in upper case. */
export function publisherName(key: string): string {
  return knownPublisher(key)?.name ?? key.charAt(0).toUpperCase() + key.slice(1)
}

/**
 * Two letters for a publisher without a logo: the first characters of the
 * first two words of the key (words are runs of ASCII letters and digits),
 * else the key's first two characters; in upper case.
 */
export function publisherInitials(key: string): string {
  const parts = key.split(/[^A-Za-z0-9]+/).filter((p) => p !== '')
  const initials = parts.length >= 2 ? parts[0].charAt(0) + parts[1].charAt(0) : key.slice(0, 2)
  return initials.toUpperCase()
}

/** The mark's corner radius at a size: at least 4 px, else 22% of the side. */
export function markRadius(size: number): number {
  return Math.round(Math.max(4, size * 0.22))
}

/** The initials' font size at a size: at least 8 px, else 40% of the side. */
export function initialsFontSize(size: number): number {
  return Math.round(Math.max(8, size * 0.4))
}

/** A publisher's square mark: its logo, or a tile of its initials. */
export function PublisherMark({ id, size = 44 }: { id: string; size?: number }) {
  const radius = markRadius(size)
  const known = knownPublisher(id)
  if (known)
    return (
      <img
        className="publisher-mark"
        src={known.logo}
        alt=""
        title={known.name}
        width={size}
        height={size}
        style={{ width: size, height: size, borderRadius: radius }}
      />
    )
  return (
    <span
      className="publisher-mark publisher-mark-fallback"
      aria-hidden="true"
      title={publisherName(id)}
      style={{ width: size, height: size, borderRadius: radius, fontSize: initialsFontSize(size) }}
    >
      {publisherInitials(id)}
    </span>
  )
}
