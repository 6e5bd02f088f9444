import { act, render } from '@testing-library/react'
import { createElement } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  BOUNCE_LATE_MS,
  FrameClock,
  STEP_MS,
  bounceAt,
  easeInOut,
  paintBounce,
  paintPulse,
  pulseStrength,
  useFrameLater,
  useStepAnimation,
} from './frameClock'

// Frames come 16 ms after they are asked for; each is numbered, so that a
// test can tell which callbacks shared one.
function testClock() {
  const frames: number[] = []
  let frameNo = 0
  const clock = new FrameClock(
    () => Date.now(),
    (run) =>
      setTimeout(() => {
        frameNo++
        frames.push(Date.now())
        run()
      }, 16),
    (run, ms) => setTimeout(run, ms),
  )
  return { clock, frames, frame: () => frameNo }
}

describe('FrameClock', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    return () => vi.useRealTimers()
  })

  it('draws a streaming reply at most every STEP_MS, the first update in the next frame', async () => {
    const { clock } = testClock()
    const start = Date.now()
    const drawn: number[] = []
    // The send flow asks again for each piece once its last ask has drawn.
    let asked = false
    const piece = () => {
      if (asked) return
      asked = true
      clock.next(() => {
        asked = false
        drawn.push(Date.now() - start)
      })
    }
    for (let t = 0; t < 1000; t += 4) {
      piece()
      await vi.advanceTimersByTimeAsync(4)
    }
    expect(drawn[0]).toBe(16)
    const gaps = drawn.slice(1).map((t, i) => t - drawn[i])
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(STEP_MS)
    // Not much slower than that either: one frame's wait at most.
    expect(Math.max(...gaps)).toBeLessThanOrEqual(STEP_MS + 16)

    // After a pause the next update is drawn in the next frame again.
    await vi.advanceTimersByTimeAsync(1000)
    const before = drawn.length
    const at = Date.now() - start
    piece()
    await vi.advanceTimersByTimeAsync(16)
    expect(drawn.slice(before)).toEqual([at + 16])
  })

  it('while something moves, draws and moves take turns: each a step apart, never in one frame, half a step from the other', async () => {
    const { clock, frames, frame } = testClock()
    const painted: Array<{ frame: number; at: number; ms: number }> = []
    const started = Date.now()
    const stop = clock.every((ms) => painted.push({ frame: frame(), at: Date.now(), ms }))
    const drawn: Array<{ frame: number; at: number }> = []
    const waits: number[] = []
    // Pieces at an uneven pace, each asking for a draw unless one is asked.
    let asked: number | null = null
    for (let t = 0; t < 3000; t += 7) {
      if (asked === null && t % 3 === 0) {
        asked = Date.now()
        clock.next(() => {
          waits.push(Date.now() - asked!)
          asked = null
          drawn.push({ frame: frame(), at: Date.now() })
        })
      }
      await vi.advanceTimersByTimeAsync(7)
    }
    stop()
    expect(drawn.length).toBeGreaterThan(20)
    expect(painted.length).toBeGreaterThan(20)
    const paintedFrames = new Set(painted.map((p) => p.frame))
    for (const d of drawn) expect(paintedFrames.has(d.frame)).toBe(false)
    const apart = (list: Array<{ at: number }>) => list.slice(1).map((x, i) => x.at - list[i].at)
    expect(Math.min(...apart(drawn))).toBeGreaterThanOrEqual(STEP_MS)
    expect(Math.min(...apart(painted))).toBeGreaterThanOrEqual(STEP_MS)
    // Moving things keep their pace: a step, and a frame at most on top.
    expect(Math.max(...apart(painted))).toBeLessThanOrEqual(STEP_MS + 16)
    const steps = [...drawn, ...painted].sort((a, b) => a.at - b.at)
    expect(Math.min(...apart(steps))).toBeGreaterThanOrEqual(STEP_MS / 2)
    // A piece waits a step and a frame at most.
    expect(Math.max(...waits)).toBeLessThanOrEqual(STEP_MS + 16)
    // Every frame asked for was a step that drew or moved something.
    expect(frames.length).toBe(drawn.length + painted.length)
    // The painter is given the time since it started.
    for (const p of painted) expect(p.ms).toBe(p.at - started)

    // Once stopped, and nothing else asked, no frame is asked for.
    await vi.advanceTimersByTimeAsync(STEP_MS * 2)
    const settled = frames.length
    await vi.advanceTimersByTimeAsync(1000)
    expect(frames.length).toBe(settled)
  })

  it('a step whose frame never came does not hold back the next', async () => {
    let frameNo = 0
    let lose = true
    const clock = new FrameClock(
      () => Date.now(),
      (run) => {
        if (lose) return
        setTimeout(() => {
          frameNo++
          run()
        }, 16)
      },
      (run, ms) => setTimeout(run, ms),
    )
    clock.next(() => {})
    await vi.advanceTimersByTimeAsync(2000)
    lose = false
    const drawn: number[] = []
    clock.next(() => drawn.push(frameNo))
    await vi.advanceTimersByTimeAsync(16)
    expect(drawn).toEqual([1])
  })

  it('a draw that throws costs neither the other draws nor the steps after it', async () => {
    const { clock } = testClock()
    const errors: unknown[] = []
    const onError = (e: unknown) => errors.push(e)
    process.on('uncaughtException', onError)
    try {
      const seen: string[] = []
      const stop = clock.every(() => seen.push('paint'))
      clock.next(() => {
        throw new Error('broken draw')
      })
      clock.next(() => seen.push('draw'))
      await vi.advanceTimersByTimeAsync(16)
      expect(seen).toEqual(['draw'])
      await vi.advanceTimersByTimeAsync(STEP_MS / 2 + 16)
      expect(seen).toEqual(['draw', 'paint'])
      await vi.advanceTimersByTimeAsync(STEP_MS + 16)
      expect(seen).toEqual(['draw', 'paint', 'paint'])
      stop()
      // Reported, not swallowed.
      expect(errors.map((e) => (e as Error).message)).toEqual(['broken draw'])
    } finally {
      process.off('uncaughtException', onError)
    }
  })
})

describe('the curves', () => {
  it.each([
    [0, 0],
    [0.1, 0.0197],
    [0.25, 0.1292],
    [0.5, 0.5],
    [0.75, 0.8708],
    [1, 1],
    [-1, 0],
    [2, 1],
  ])('ease-in-out at %s is %s', (x, y) => {
    expect(easeInOut(x)).toBeCloseTo(y, 3)
  })

  it.each([
    [0, 100],
    [275, 67.5],
    [550, 35],
    [825, 67.5],
    [1100, 100],
    [1100 * 7 + 550, 35],
  ])('the pulse at %s ms has %s %% strength', (ms, strength) => {
    expect(pulseStrength(ms)).toBeCloseTo(strength, 5)
  })

  it.each([
    [0, 25, 0],
    [240, 62.5, 1.5],
    [480, 100, 3],
    [720, 62.5, 1.5],
    [960, 25, 0],
    [1100, 25, 0],
    [1200 + 480, 100, 3],
  ])('a bouncing dot at %s ms: %s %% strength, %s px up', (ms, strength, lift) => {
    const at = bounceAt(ms)
    expect(at.strength).toBeCloseTo(strength, 5)
    expect(at.lift).toBeCloseTo(lift, 5)
  })
})

describe('painting', () => {
  const dots = () => {
    const el = document.createElement('span')
    for (let i = 0; i < 3; i++) el.append(document.createElement('span'))
    return el
  }
  // Each dot's strength and how far down its box the dot is drawn (px), or blanks at rest.
  const look = (el: HTMLElement) =>
    [...el.children].map((d) => {
      const style = (d as HTMLElement).style
      const y = style.backgroundPosition.split(' ')[1]
      return [style.getPropertyValue('--dot-strength'), y === undefined ? '' : Number(parseFloat(y).toFixed(1))]
    })

  it('each dot starts later than the one before and rests until then', () => {
    const el = dots()
    paintBounce(el, 100)
    expect(look(el)).toEqual([
      [`${Math.round(bounceAt(100).strength)}%`, Number((3 - bounceAt(100).lift).toFixed(1))],
      ['', ''],
      ['', ''],
    ])
    paintBounce(el, BOUNCE_LATE_MS[2] + 480)
    // The last dot at the top of its bounce, the others past it.
    expect(look(el)[2]).toEqual(['100%', 0])
    expect(look(el)[0][0]).not.toBe('100%')
    paintBounce(el, null)
    expect(look(el)).toEqual([
      ['', ''],
      ['', ''],
      ['', ''],
    ])
  })

  it('the status dot is given the strength of its colour, and none at rest', () => {
    const el = document.createElement('span')
    paintPulse(el, 550)
    expect(el.style.getPropertyValue('--pulse-strength')).toBe('35%')
    paintPulse(el, null)
    expect(el.style.getPropertyValue('--pulse-strength')).toBe('')
  })
})

describe('useStepAnimation', () => {
  afterEach(() => vi.useRealTimers())

  it('moves the element on the clock while it is on, and leaves it at rest after', async () => {
    vi.useFakeTimers()
    const { clock, frames } = testClock()
    const Dot = ({ on }: { on: boolean }) => {
      const ref = useStepAnimation<HTMLSpanElement>(paintPulse, on, clock)
      return createElement('span', { ref, className: 'dot' })
    }
    const { container, rerender, unmount } = render(createElement(Dot, { on: true }))
    const dot = container.querySelector('.dot') as HTMLElement
    const seen = new Set<string>()
    for (let i = 0; i < 15; i++) {
      await act(() => vi.advanceTimersByTimeAsync(STEP_MS))
      seen.add(dot.style.getPropertyValue('--pulse-strength'))
    }
    // A whole pulse, sampled at the clock's steps.
    expect(seen.size).toBeGreaterThan(5)
    rerender(createElement(Dot, { on: false }))
    expect(dot.style.getPropertyValue('--pulse-strength')).toBe('')
    await act(() => vi.advanceTimersByTimeAsync(STEP_MS * 2))
    const settled = frames.length
    await act(() => vi.advanceTimersByTimeAsync(1000))
    expect(frames.length).toBe(settled)
    expect(dot.style.getPropertyValue('--pulse-strength')).toBe('')
    unmount()
  })
})

describe('useFrameLater', () => {
  afterEach(() => vi.useRealTimers())

  // A value is a [kind, n] pair: a change of kind is held for a frame, a
  // change of n alone is not.
  type V = readonly [string, number]
  const Shows = ({ value, frames }: { value: V; frames: number }) => {
    const shown = useFrameLater(value, (a, b) => a[0] !== b[0], frames)
    return createElement('span', { className: 'shown' }, shown.join(' '))
  }
  const cases: Array<{ name: string; steps: V[]; frames?: number; now: string; after: string }> = [
    { name: 'a change it lets through shows at once', steps: [['a', 2]], now: 'a 2', after: 'a 2' },
    { name: 'a held change shows once its frame is drawn', steps: [['b', 1]], now: 'a 1', after: 'b 1' },
    { name: 'held for two frames, it shows once the second is drawn', steps: [['b', 1]], frames: 2, now: 'a 1', after: 'b 1' },
    { name: 'a second change while one is held: the latest shows after the frame', steps: [['b', 1], ['c', 5]], now: 'a 1', after: 'c 5' },
    { name: 'a change let through while one is held shows both at once', steps: [['b', 1], ['a', 7]], now: 'a 7', after: 'a 7' },
  ]
  it.each(cases)('$name', async ({ steps, frames = 1, now, after }) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] })
    const { container, rerender, unmount } = render(createElement(Shows, { value: ['a', 1] as V, frames }))
    const text = () => container.querySelector('.shown')!.textContent
    for (const value of steps) rerender(createElement(Shows, { value, frames }))
    expect(text()).toBe(now)
    // The frames' own callbacks, and the frames before the last: still the old value.
    for (let f = 0; f < frames; f++) {
      await act(() => vi.advanceTimersToNextFrame())
      expect(text()).toBe(now)
      if (f < frames - 1) {
        await act(() => vi.advanceTimersByTimeAsync(1))
        expect(text()).toBe(now)
      }
    }
    await act(() => vi.advanceTimersByTimeAsync(1))
    expect(text()).toBe(after)
    await act(() => vi.advanceTimersByTimeAsync(100))
    expect(text()).toBe(after)
    unmount()
  })
})
