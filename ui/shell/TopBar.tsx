// The strip above the screen area: the window's drag region, what the
// application is busy with, the Settings button and, while the sidebar is
// hidden, the button that shows it again.

import type { ModelsState } from '../models/types'
import { DRAG_REGION_ATTRIBUTE } from './dragRegion'
import { paintPulse, useStepAnimation } from './frameClock'
import { GearIcon, SidebarIcon } from './icons'
import { shortcutKeys } from './platform'

export interface TopBarProps {
  models: Pick<ModelsState, 'stage'>
  collapsed: boolean
  /** A reply is being generated in any chat. */
  generating: boolean
  onExpand: () => void
  onSettings: () => void
}

export function TopBar({ models, collapsed, generating, onExpand, onSettings }: TopBarProps) {
  const { stage } = models
  const drag = { [DRAG_REGION_ATTRIBUTE]: 'true' }
  const busy = generating || stage !== null
  const dot = useStepAnimation<HTMLSpanElement>(paintPulse, busy)
  return (
    <header className="topbar" {...drag}>
      {collapsed && (
        <button
          type="button"
          className="icon-btn expand"
          aria-label="Show sidebar"
          title={`Show sidebar (${shortcutKeys('B').join('+')})`}
          onClick={onExpand}
        >
          <SidebarIcon size={16} />
        </button>
      )}
      <div className="topbar-status" {...drag}>
        {busy && (
          <span className="status-pill">
            <span
              ref={dot}
              className="dot"
              data-busy={stage !== null ? 'true' : 'false'}
              data-generating={generating ? 'true' : 'false'}
            />
            {generating ? 'Generating…' : stage}
          </span>
        )}
      </div>
      <div className="topbar-right">
        <button type="button" className="icon-btn" aria-label="Settings" onClick={onSettings}>
          <GearIcon size={16} />
        </button>
      </div>
    </header>
  )
}
