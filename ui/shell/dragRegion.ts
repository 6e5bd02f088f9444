// The window's drag regions: the top bar and the strip above the sidebar
// move the window when pressed, and maximise or restore it on a double
// press. Controls inside a region keep their own presses.

import { useEffect } from 'react'
import { invokePlugin } from './bridge'

/** The attribute that marks an element as a drag region. */
export const DRAG_REGION_ATTRIBUTE = 'data-drag-region'

const CONTROLS = 'button, input, textarea, select, a, [role="button"], [role="menuitem"]'

/** What a primary press on `target` asks of the window, if anything. */
export function dragAction(target: EventTarget | null, clicks: number): 'start-dragging' | 'toggle-maximize' | null {
  if (!(target instanceof Element)) return null
  const region = target.closest(`[${DRAG_REGION_ATTRIBUTE}="true"]`)
  if (!region) return null
  const control = target.closest(CONTROLS)
  if (control && region.contains(control)) return null
  return clicks >= 2 ? 'toggle-maximize' : 'start-dragging'
}

/** Listens for presses on the drag regions for as long as the caller is drawn. */
export function useDragRegions(): void {
  useEffect(() => {
    const onPress = (event: MouseEvent) => {
      if (event.button !== 0) return
      const action = dragAction(event.target, event.detail)
      if (!action) return
      event.preventDefault()
      invokePlugin('window', action).catch((error) => console.warn(`window ${action}:`, error))
    }
    document.addEventListener('mousedown', onPress)
    return () => document.removeEventListener('mousedown', onPress)
  }, [])
}
