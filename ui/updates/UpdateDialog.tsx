// The update sheet: what the update state shows, one sheet per state.

import type { ReactNode } from 'react'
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

interface Action {
  text: string
  onClick: () => void
}

/** One sheet: a heading, its sub-line and the button row (a lone button, or a ghost and a primary). */
function UpdateSheet({ heading, sub, actions, onClose }: { heading: string; sub: ReactNode; actions: Action[]; onClose: () => void }) {
  const classes = actions.length === 1 ? ['primary centered'] : ['ghost centered', 'primary']
  return (
    <Sheet onClose={onClose} dismissible={actions.length > 0}>
      <h2>{heading}</h2>
      <div className="sheet-sub">{sub}</div>
      {actions.length > 0 && (
        <div className="sheet-actions">
          {actions.map((a, i) => (
            <button key={a.text} type="button" className={classes[i]} onClick={a.onClick}>
              {a.text}
            </button>
          ))}
        </div>
      )}
    </Sheet>
  )
}

export function UpdateDialog({ state, onInstall, onRestart, onClose }: UpdateDialogProps) {
  const close = { onClose }
  switch (state.kind) {
    case 'idle':
    case 'checking':
      return null
    case 'none':
      return (
        <UpdateSheet
          heading="You are up to date"
          sub="This is the newest version of Kelo."
          actions={[{ text: 'Done', onClick: onClose }]}
          {...close}
        />
      )
    case 'error':
      return <UpdateSheet heading="Update failed" sub={state.message} actions={[{ text: 'Close', onClick: onClose }]} {...close} />
    case 'downloading':
      // Neither Escape nor the backdrop closes it, and it has no buttons.
      return (
        <UpdateSheet
          heading={`Downloading ${state.version}`}
          sub={
            state.total === null
              ? formatBytes(state.received)
              : `${formatBytes(state.received)} of ${formatBytes(state.total)}`
          }
          actions={[]}
          onClose={() => {}}
        />
      )
    case 'ready':
      return (
        <UpdateSheet
          heading={`Kelo ${state.version} is installed`}
          sub="Restart to finish. Your conversations and downloaded models are untouched."
          actions={[
            { text: 'Later', onClick: onClose },
            { text: 'Restart now', onClick: onRestart },
          ]}
          {...close}
        />
      )
    case 'available':
      return (
        <UpdateSheet
          heading={`Kelo ${state.version} is available`}
          sub={state.notes === '' ? 'A new version of Kelo is ready to install.' : <FormattedText text={state.notes} />}
          actions={[
            { text: 'Not now', onClick: onClose },
            { text: 'Install', onClick: onInstall },
          ]}
          {...close}
        />
      )
  }
}
