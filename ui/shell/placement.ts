// Where the floating bubbles go, in window coordinates. Pure: the
// components measure, these decide.

export interface Rect {
  left: number
  top: number
  width: number
  height: number
}

export interface Size {
  width: number
  height: number
}

export const TIP_GAP = 8
export const TIP_EDGE = 8

/**
 * A tooltip: centred over its anchor, kept 8 px from both window edges
 * (the left edge wins when the bubble is wider than the window allows),
 * always above the anchor, even when that leaves it partly above the
 * window.
 */
export function placeTooltip(anchor: Rect, bubble: Size, windowWidth: number): { left: number; top: number } {
  const centred = anchor.left + anchor.width / 2 - bubble.width / 2
  const left = Math.max(TIP_EDGE, Math.min(centred, windowWidth - TIP_EDGE - bubble.width))
  return { left, top: anchor.top - bubble.height - TIP_GAP }
}

export const HINT_WIDTH = 262
export const HINT_GAP = 8
export const HINT_EDGE = 10
export const HINT_FLIP = 220

export type HintPlacement =
  | { side: 'below'; left: number; top: number }
  | { side: 'above'; left: number; bottom: number }

/**
 * A hint bubble (262 px wide): centred on its anchor, kept 10 px from the
 * window's sides; below the anchor when the anchor's top is less than
 * 220 px from the window's top, else above it. Above, the bubble's bottom
 * edge is given as the distance from the window's bottom, since its
 * height is not known before it is drawn.
 */
export function placeHint(anchor: Rect, windowSize: Size): HintPlacement {
  const centred = anchor.left + anchor.width / 2 - HINT_WIDTH / 2
  const left = Math.max(HINT_EDGE, Math.min(centred, windowSize.width - HINT_WIDTH - HINT_EDGE))
  if (anchor.top < HINT_FLIP) return { side: 'below', left, top: anchor.top + anchor.height + HINT_GAP }
  return { side: 'above', left, bottom: windowSize.height - anchor.top + HINT_GAP }
}
