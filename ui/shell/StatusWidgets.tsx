// The two status buttons at the sidebar's foot: memory use and network
// activity, each with a popover that opens upwards.

import { useCallback, useRef, useState } from 'react'
import { useMemoryReport } from '../models/useMemoryReport'
import { ChipIcon } from './icons'
import { NETWORK_PURPOSES } from './network'
import { useNetwork } from './NetworkProvider'
import { useDismiss } from './popover'
import { lastRequestLine, memoryFigures, networkSummary, type LoadedModels } from './sidebarModel'

function usePopover() {
  const [open, setOpen] = useState(false)
  const ref = useRef<HTMLDivElement>(null)
  const close = useCallback(() => setOpen(false), [])
  useDismiss(open, ref, close)
  return { open, setOpen, ref, toggle: () => setOpen((o) => !o) }
}

/** Memory use; not drawn while there is no report. Polls every 5 s while drawn. */
export function MemoryWidget({ loaded }: { loaded: LoadedModels }) {
  const report = useMemoryReport()
  const { open, ref, toggle } = usePopover()
  if (!report) return null
  const figures = memoryFigures(report, loaded)
  return (
    <div className="net-widget" ref={ref}>
      {open && (
        <div className="net-detail" data-placement="up">
          <div className="popover-label">Memory (RAM)</div>
          {figures.rows.map((row) => (
            <MemoryRow key={row.label} {...row} />
          ))}
          <div className="mem-sep" />
          {figures.machine.map((row) => (
            <MemoryRow key={row.label} {...row} />
          ))}
          <p className="mem-note">{figures.pressure}</p>
        </div>
      )}
      <button type="button" className="net-status mem-status" data-tone={figures.tone} aria-expanded={open} onClick={toggle}>
        <span className="net-dot" />
        <ChipIcon size={12} />
        <span className="net-status-text">{figures.summary}</span>
      </button>
    </div>
  )
}

export function MemoryRow({ label, value, sub }: { label: string; value: string; sub: boolean }) {
  return (
    <div className="mem-row" data-sub={sub ? 'true' : 'false'}>
      <span className="mem-label">{label}</span>
      <span className="mem-value">{value}</span>
    </div>
  )
}

/** What is being sent now, or that nothing is. */
export function NetworkWidget({ onOpenLog }: { onOpenLog: () => void }) {
  const { active, log } = useNetwork()
  const { open, setOpen, ref, toggle } = usePopover()
  const summary = networkSummary(active)
  const last = summary.live ? null : lastRequestLine(log)
  return (
    <div className="net-widget" ref={ref}>
      {open && (
        <div className="net-detail" data-placement="up">
          <div className="popover-label">{summary.live ? 'Sending now' : 'Network activity'}</div>
          {summary.live ? (
            active.map((key, i) => {
              const purpose = NETWORK_PURPOSES[key]
              return (
                <div className="net-detail-block" key={i}>
                  <div className="net-detail-title">
                    <span className="net-spinner small" />
                    {purpose.title}
                  </div>
                  <code className="net-detail-host">{purpose.host}</code>
                  <div className="net-label">What is sent</div>
                  <div>{purpose.what}</div>
                  <div className="net-label">What is not</div>
                  <div>{purpose.never}</div>
                </div>
              )
            })
          ) : (
            <div className="net-detail-block">
              <div>Nothing is being sent. Inference runs on this machine.</div>
              {last && <div className="meta">{last}</div>}
            </div>
          )}
          <button
            type="button"
            className="ghost centered small"
            onClick={() => {
              setOpen(false)
              onOpenLog()
            }}
          >
            Full log and permissions
          </button>
        </div>
      )}
      <button type="button" className="net-status" data-live={summary.live ? 'true' : 'false'} aria-expanded={open} onClick={toggle}>
        <span className="net-dot" />
        <span className="net-status-text">{summary.text}</span>
        {summary.more > 0 && <span className="net-status-count">+{summary.more}</span>}
      </button>
    </div>
  )
}
