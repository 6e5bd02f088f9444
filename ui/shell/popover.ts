// How every popover of the frame closes: a mouse press outside it, or
// Escape anywhere. The Escape it handles is used up (default prevented),
// so the frame's own Escape does not also stop a streaming reply.

import { useEffect, type RefObject } from 'react'

/** Marks an Escape as handled; the frame's shortcut handler leaves a handled one alone. */
export function consumeEscape(event: KeyboardEvent | { preventDefault: () => void }): void {
  event.preventDefault()
}

/** While `open`, closes on a press outside `ref`'s element or on Escape anywhere. */
export function useDismiss(open: boolean, ref: RefObject<HTMLElement | null>, close: () => void): void {
  useEffect(() => {
    if (!open) return
    const onPress = (event: MouseEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) close()
    }
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return
      consumeEscape(event)
      close()
    }
    document.addEventListener('mousedown', onPress)
    // Capture phase: seen before the frame's handler on the window.
    window.addEventListener('keydown', onKey, true)
    return () => {
      document.removeEventListener('mousedown', onPress)
      window.removeEventListener('keydown', onKey, true)
    }
  }, [open, ref, close])
}
