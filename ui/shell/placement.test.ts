import { describe, expect, it } from 'vitest'
import { placeHint, placeTooltip, type Rect } from './placement'

const rect = (left: number, top: number, width = 32, height = 32): Rect => ({ left, top, width, height })

describe('placeTooltip', () => {
  const bubble = { width: 100, height: 26 }
  it.each<[string, Rect, number, { left: number; top: number }]>([
    ['centred over its anchor, 8 px above it', rect(500, 400), 1100, { left: 466, top: 366 }],
    ['an anchor touching the left edge starts 8 px from it', rect(0, 400), 1100, { left: 8, top: 366 }],
    ['an anchor touching the right edge ends 8 px short of it', rect(1068, 400), 1100, { left: 992, top: 366 }],
    ['an anchor at the very top is still drawn above, partly outside', rect(500, 0), 1100, { left: 466, top: -34 }],
    ['exactly at the edge limit it is not moved', rect(42, 400), 1100, { left: 8, top: 366 }],
    ['a window narrower than the bubble keeps it 8 px from the left', rect(20, 400), 90, { left: 8, top: 366 }],
  ])('%s', (_label, anchor, windowWidth, expected) => {
    expect(placeTooltip(anchor, bubble, windowWidth)).toEqual(expected)
  })
})

describe('placeHint', () => {
  const window = { width: 1100, height: 760 }
  it.each<[string, Rect, ReturnType<typeof placeHint>]>([
    ['an anchor whose top is at 219 px opens below', rect(500, 219, 60, 18), { side: 'below', left: 399, top: 245 }],
    ['an anchor whose top is at 220 px opens above', rect(500, 220, 60, 18), { side: 'above', left: 399, bottom: 548 }],
    ['at the top of the window it opens below', rect(500, 0, 60, 18), { side: 'below', left: 399, top: 26 }],
    ['near the left side it keeps 10 px', rect(2, 400, 40, 18), { side: 'above', left: 10, bottom: 368 }],
    ['near the right side it keeps 10 px', rect(1080, 400, 18, 18), { side: 'above', left: 828, bottom: 368 }],
  ])('%s', (_label, anchor, expected) => {
    expect(placeHint(anchor, window)).toEqual(expected)
  })

  it('in a window narrower than the bubble it keeps 10 px from the left', () => {
    expect(placeHint(rect(100, 300), { width: 200, height: 600 })).toMatchObject({ left: 10 })
  })
})
