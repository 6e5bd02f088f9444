import { useEffect, useRef, useState } from 'react'
import { useNetwork } from './NetworkProvider'
import { consentCoverageNote, isNetworkPurpose, NETWORK_PURPOSES, purposeDomain, type NetworkPurposeKey } from './network'

/** Asks the user about the pending network request, if there is one. */
export function ConsentDialog() {
  const { pending, resolvePending } = useNetwork()

  useEffect(() => {
    if (!pending) return
    // Escape belongs to the dialog while it shows: caught before anything
    // else (a sheet beneath it, the shell's shortcuts) can see it.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return
      event.preventDefault()
      event.stopPropagation()
      resolvePending(false, false)
    }
    window.addEventListener('keydown', onKey, true)
    return () => window.removeEventListener('keydown', onKey, true)
  }, [pending, resolvePending])

  if (!pending || !isNetworkPurpose(pending.purpose)) return null
  // A new card per request, so its checkbox starts unticked each time.
  return <ConsentCard key={pending.seq} purpose={pending.purpose} onAnswer={resolvePending} />
}

function ConsentCard({
  purpose,
  onAnswer,
}: {
  purpose: NetworkPurposeKey
  onAnswer: (allow: boolean, remember: boolean) => void
}) {
  const [remember, setRemember] = useState(false)
  const allowRef = useRef<HTMLButtonElement>(null)
  const info = NETWORK_PURPOSES[purpose]
  const domain = purposeDomain(purpose)
  const note = consentCoverageNote(purpose)

  useEffect(() => {
    allowRef.current?.focus()
  }, [])

  return (
    <div className="net-backdrop">
      <div className="net-card" role="alertdialog" aria-modal="true" aria-labelledby="net-title">
        <span className="net-badge">NETWORK REQUEST</span>
        <h2 id="net-title">{info.title}</h2>
        <code className="net-host">{info.host}</code>
        <div className="net-block">
          <div className="net-label">What is sent</div>
          <div>{info.what}</div>
        </div>
        <div className="net-block">
          <div className="net-label">What is not</div>
          <div>{info.never}</div>
        </div>
        <label className="net-check">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
          <span>
            <span className="net-check-text">Always allow {domain}, don't ask again</span>
            <span className="net-check-sub">{note ?? 'You can change this later in Preferences'}</span>
          </span>
        </label>
        <div className="net-actions">
          <button type="button" className="ghost" onClick={() => onAnswer(false, false)}>
            Don't allow
          </button>
          <button type="button" className="primary" ref={allowRef} onClick={() => onAnswer(true, remember)}>
            Allow
          </button>
        </div>
      </div>
    </div>
  )
}
