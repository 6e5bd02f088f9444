// The update sheet: what the update state shows, one sheet per state.

import { FormattedText } from '../chat/FormattedText'
import { formatBytes } from '../shell/format'
import { Sheet } from '../shell/Sheet'
import type { UpdateState } from './updater'

export interface UpdateDialogProps {
  state: UpdateState
  onInstall: () => void
  onRestart: () => void
  onClose: () => void
}

export function UpdateDialog({ state, onInstall, onRestart, onClose }: UpdateDialogProps) {
  switch (state.kind) {
    case 'idle':
    case 'checking':
      return null
    case 'none':
      return (
        <Sheet onClose={onClose}>
          <h2>You are up to date</h2>
          <p className="sheet-sub">This is the newest version of Kelo.</p>
          <div className="sheet-actions">
            <button type="button" className="primary centered" onClick={onClose}>
              Done
            </button>
          </div>
        </Sheet>
      )
    case 'error':
      return (
        <Sheet onClose={onClose}>
          <h2>Update failed</h2>
          <p className="sheet-sub">{state.message}</p>
          <div className="sheet-actions">
            <button type="button" className="primary centered" onClick={onClose}>
              Close
            </button>
          </div>
        </Sheet>
      )
    case 'downloading':
      return (
        <Sheet onClose={() => {}} dismissible={false}>
          <h2>Downloading {state.version}</h2>
          <p className="sheet-sub">
            {state.total === null
              ? formatBytes(state.received)
              : `${formatBytes(state.received)} of ${formatBytes(state.total)}`}
          </p>
        </Sheet>
      )
    case 'ready':
      return (
        <Sheet onClose={onClose}>
          <h2>Kelo {state.version} is installed</h2>
          <p className="sheet-sub">Restart to finish. Your conversations and downloaded models are untouched.</p>
          <div className="sheet-actions">
            <button type="button" className="ghost centered" onClick={onClose}>
              Later
            </button>
            <button type="button" className="primary" onClick={onRestart}>
              Restart now
            </button>
          </div>
        </Sheet>
      )
    case 'available':
      return (
        <Sheet onClose={onClose}>
          <h2>Kelo {state.version} is available</h2>
          <div className="sheet-sub">
            {state.notes === '' ? 'A new version of Kelo is ready to install.' : <FormattedText text={state.notes} />}
          </div>
          <div className="sheet-actions">
            <button type="button" className="ghost centered" onClick={onClose}>
              Not now
            </button>
            <button type="button" className="primary" onClick={onInstall}>
              Install
            </button>
          </div>
        </Sheet>
      )
  }
}
