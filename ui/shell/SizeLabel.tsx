import { formatBytes } from './format'
import { ChipIcon, DiskIcon } from './icons'

export type SizeKind = 'disk' | 'memory'

/** A byte count as disk space ("1.5 GB on disk") or memory ("1.5 GB of memory"). */
export function SizeLabel({
  bytes,
  kind,
  bare = false,
  icon = false,
}: {
  bytes: number
  kind: SizeKind
  bare?: boolean
  icon?: boolean
}) {
  return (
    <span className="size" data-kind={kind}>
      {icon && <span className="size-icon">{kind === 'disk' ? <DiskIcon size={12} /> : <ChipIcon size={12} />}</span>}
      <span className="size-value">{formatBytes(bytes)}</span>
      {!bare && <span className="size-noun">{kind === 'disk' ? 'on disk' : 'of memory'}</span>}
    </span>
  )
}
