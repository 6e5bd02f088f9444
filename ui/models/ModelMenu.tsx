// The composer's model picker: load one of the downloaded models, unload
// the loaded one, or open the Models screen.

import { useEffect, useRef, useState } from 'react'
import { formatBytes } from '../shell/format'
import { ChevronIcon, LayersIcon, ShieldIcon } from '../shell/icons'
import { PublisherMark, publisherName } from './publishers'
import type { CatalogueEntry, ModelsValue } from './types'
import './models.css'

export interface ModelMenuProps {
  models: Pick<ModelsValue, 'ready' | 'active' | 'stage' | 'memoryBytes'>
  /** A reply is being generated in some chat. */
  generating: boolean
  onUse: (entry: CatalogueEntry) => void
  onUnload: () => void
  onBrowse: () => void
}

export function ModelMenu({ models, generating, onUse, onUnload, onBrowse }: ModelMenuProps) {
  const [open, setOpen] = useState(false)
  const blockRef = useRef<HTMLDivElement>(null)
  const { ready, active, stage, memoryBytes } = models
  // One engine load at a time: a pick made while a load still waits for
  // its engine would start a second engine behind the first one's back.
  const busy = stage !== null

  useEffect(() => {
    if (!open) return
    const onPress = (event: MouseEvent) => {
      if (blockRef.current && !blockRef.current.contains(event.target as Node)) setOpen(false)
    }
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return
      // Used up: the frame's Escape then leaves a streaming reply alone.
      event.preventDefault()
      setOpen(false)
    }
    document.addEventListener('mousedown', onPress)
    document.addEventListener('keydown', onKey)
    return () => {
      document.removeEventListener('mousedown', onPress)
      document.removeEventListener('keydown', onKey)
    }
  }, [open])

  const choose = (entry: CatalogueEntry) => {
    setOpen(false)
    if (active?.id !== entry.id) onUse(entry)
  }

  const triggerName = active?.name ?? stage ?? 'Choose a model'

  return (
    <div className="model-menu" ref={blockRef}>
      <button
        type="button"
        className="model-trigger"
        title="Inference runs on this machine"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="model-trigger-icon" data-busy={busy ? 'true' : undefined}>
          <ShieldIcon size={13} />
        </span>
        <span className="model-trigger-name">{triggerName}</span>
        <span className="model-trigger-chevron" data-open={open ? 'true' : undefined}>
          <ChevronIcon size={13} />
        </span>
      </button>
      {open && (
        <div className="popover" data-placement="up" role="menu">
          <div className="popover-label">Loaded from this machine</div>
          {ready.length === 0 && <div className="popover-empty">No models downloaded yet.</div>}
          {ready.map(({ model }) => (
            <button
              type="button"
              key={model.id}
              className="popover-item"
              role="menuitem"
              disabled={busy}
              onClick={() => choose(model)}
            >
              <PublisherMark id={model.publisher} size={22} />
              <span className="popover-item-main">
                <span className="popover-item-name">{model.name}</span>
                <span className="popover-item-meta">
                  {publisherName(model.publisher)} · {model.params}
                </span>
              </span>
              {active?.id === model.id && <span className="popover-tick">✓</span>}
            </button>
          ))}
          <div className="popover-sep" role="separator" />
          {active && (
            <button
              type="button"
              className="popover-item"
              role="menuitem"
              disabled={generating || busy}
              title={generating ? 'Stop the reply first' : undefined}
              onClick={() => {
                setOpen(false)
                onUnload()
              }}
            >
              <span className="popover-item-main">
                <span className="popover-item-name">Unload model</span>
                <span className="popover-item-meta">
                  {memoryBytes > 0 ? `Frees ${formatBytes(memoryBytes)} of memory · stays on disk` : 'Frees its memory · stays on disk'}
                </span>
              </span>
            </button>
          )}
          <button
            type="button"
            className="popover-item"
            role="menuitem"
            onClick={() => {
              setOpen(false)
              onBrowse()
            }}
          >
            <span className="popover-item-name">
              <LayersIcon size={14} /> Browse all models
            </span>
          </button>
        </div>
      )}
    </div>
  )
}
