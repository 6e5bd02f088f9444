// One clock for what the page changes on its own, between the user's
// actions: a streaming reply's new text, the status dot that pulses while
// a reply is written or a model loads, and the dots that bounce in the
// reply and in the history. Under software drawing every frame in which
// anything changed costs the web view an update of its own, however little
// changed (2-5 ms of its main thread here, taken from the engine), and a
// stepped CSS animation is worked out on every frame it runs. So each of
// them changes at most every STEP_MS: the text in one frame, the dots in
// another, half a step away. Not in the same frame: the web view redraws
// the box around everything a frame changed, and the text and the dots
// lie far apart (the history's dots and a reply's last lines made a box of
// most of the window, growing with the reply).

import { useEffect, useReducer, useRef, type RefObject } from 'react'

/** Steps of the clock: everything it drives changes at most this often. */
export const STEP_MS = 80

type Run = () => void

const LOST_STEP_MS = 1000

const animationFrame = (run: Run) => {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run)
  else setTimeout(run, 16)
}

export class FrameClock {
  private asked: Run[] = []
  private readonly painters = new Set<{ paint: (ms: number) => void; start: number }>()
  private lastDraw = -Infinity
  private lastPaint = -Infinity
  // When the step asked for is due, and which ask it is: a later ask for
  // an earlier step makes the one before it stale.
  private scheduled = Infinity
  private ticket = 0

  constructor(
    private readonly now: () => number = () => performance.now(),
    private readonly frame: (run: Run) => void = animationFrame,
    private readonly later: (run: Run, ms: number) => void = (run, ms) => void setTimeout(run, ms),
  ) {}

  /** Runs `draw` once, in the clock's next step for drawing. */
  next(draw: Run): void {
    this.asked.push(draw)
    this.ask()
  }

  /**
   * Calls `paint` in every step for moving things with the milliseconds
   * since this call, until the function answered is called.
   */
  every(paint: (ms: number) => void): () => void {
    const entry = { paint, start: this.now() }
    this.painters.add(entry)
    this.ask()
    return () => {
      this.painters.delete(entry)
    }
  }

  // A step for drawing comes a step after the last one and half a step
  // after the last step for moving things, and the other way round.
  private drawDue(): number {
    return this.asked.length > 0 ? Math.max(this.lastDraw + STEP_MS, this.lastPaint + STEP_MS / 2) : Infinity
  }

  private paintDue(): number {
    return this.painters.size > 0 ? Math.max(this.lastPaint + STEP_MS, this.lastDraw + STEP_MS / 2) : Infinity
  }

  private ask(): void {
    const now = this.now()
    const due = Math.max(now, Math.min(this.drawDue(), this.paintDue()))
    // A step asked for long ago and never run (its frame never came, as
    // for a hidden page) no longer holds the others back.
    if (due === Infinity || (due >= this.scheduled && now - this.scheduled < LOST_STEP_MS)) return
    this.scheduled = due
    const ticket = ++this.ticket
    const run = () => {
      if (ticket === this.ticket) this.frame(() => this.step(ticket))
    }
    // A frame comes up to 16 ms after it is asked for: ask about then.
    const wait = due - now - 8
    if (wait > 0) this.later(run, wait)
    else run()
  }

  private step(ticket: number): void {
    if (ticket !== this.ticket) return
    this.scheduled = Infinity
    const now = this.now()
    // A frame may come a little before the time it was asked for.
    if (this.drawDue() <= now + 8) {
      this.lastDraw = now
      const draws = this.asked
      this.asked = []
      // One failing callback must not cost the others their step (a lost
      // draw would leave a reply's last pieces unshown).
      for (const draw of draws) guarded(draw)
    } else if (this.paintDue() <= now + 8) {
      this.lastPaint = now
      for (const { paint, start } of [...this.painters]) guarded(() => paint(now - start))
    }
    this.ask()
  }
}

function guarded(run: Run): void {
  try {
    run()
  } catch (error) {
    queueMicrotask(() => {
      throw error
    })
  }
}

/**
 * `value` as it stood before while `late(shown, value)` holds: the change
 * is drawn `frames` frames after the one that draws the rest of the same
 * update, so that far-apart parts of the window are not redrawn as one
 * box in one long frame. Changes that `late` lets through show at once,
 * together with any change still held.
 */
export function useFrameLater<T>(value: T, late: (shown: T, next: T) => boolean, frames = 1): T {
  const shown = useRef(value)
  const latest = useRef(value)
  latest.current = value
  const [, release] = useReducer((n: number) => n + 1, 0)
  const held = shown.current !== value && late(shown.current, value)
  if (!held) shown.current = value
  useEffect(() => {
    if (!held) return
    let gone = false
    let left = frames
    // After the last frame: a timer set in a frame's callback runs once it is drawn.
    const wait = () =>
      animationFrame(() => {
        if (gone) return
        if (--left > 0) wait()
        else
          setTimeout(() => {
            if (gone) return
            shown.current = latest.current
            release()
          }, 0)
      })
    wait()
    return () => {
      gone = true
    }
  }, [held, frames])
  return shown.current
}

/** The page's clock. */
export const frameClock = new FrameClock()

/** CSS's `ease-in-out`, cubic-bezier(0.42, 0, 0.58, 1), at progress `x` (0 to 1). */
export function easeInOut(x: number): number {
  if (x <= 0) return 0
  if (x >= 1) return 1
  // The curve's parameter for x (its x is increasing), then its y.
  const bx = (t: number) => 3 * 0.42 * t * (1 - t) ** 2 + 3 * 0.58 * t ** 2 * (1 - t) + t ** 3
  let lo = 0
  let hi = 1
  for (let i = 0; i < 30; i++) {
    const mid = (lo + hi) / 2
    if (bx(mid) < x) lo = mid
    else hi = mid
  }
  const t = (lo + hi) / 2
  return 3 * t ** 2 * (1 - t) + t ** 3
}

/** The pulse (1.1 s, ease-in-out): full strength to 35 % and back; the strength in percent. */
export const PULSE_MS = 1100
export function pulseStrength(ms: number): number {
  const f = (((ms % PULSE_MS) + PULSE_MS) % PULSE_MS) / PULSE_MS
  return f < 0.5 ? 100 - 65 * easeInOut(f / 0.5) : 35 + 65 * easeInOut((f - 0.5) / 0.5)
}

/**
 * The bounce (1.2 s, ease-in-out): from 25 % strength at rest to full
 * strength 3 px up at 40 % of the cycle, back by 80 %. `lift` in px.
 */
export const BOUNCE_MS = 1200
export const BOUNCE_LATE_MS = [0, 160, 320]
export function bounceAt(ms: number): { strength: number; lift: number } {
  const f = (ms % BOUNCE_MS) / BOUNCE_MS
  if (f < 0.4) {
    const k = easeInOut(f / 0.4)
    return { strength: 25 + 75 * k, lift: 3 * k }
  }
  if (f < 0.8) {
    const k = easeInOut((f - 0.4) / 0.4)
    return { strength: 100 - 75 * k, lift: 3 - 3 * k }
  }
  return { strength: 25, lift: 0 }
}

const reducedMotion = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null

/** The status dot: the strength of its colour (the stylesheet mixes `--pulse` by it). */
export function paintPulse(el: HTMLElement, ms: number | null): void {
  if (ms === null) el.style.removeProperty('--pulse-strength')
  else el.style.setProperty('--pulse-strength', `${Math.round(pulseStrength(ms))}%`)
}

/**
 * Three bouncing dots, the children of `el`, each later than the one
 * before; a dot whose start has not come yet rests, as does every dot
 * when `ms` is null. Each dot is drawn as its box's background: the
 * stylesheet places it 3 px down in a box 3 px taller than the dot.
 */
export function paintBounce(el: HTMLElement, ms: number | null): void {
  const dots = el.children
  for (let i = 0; i < dots.length; i++) {
    const dot = dots[i] as HTMLElement
    const since = ms === null ? -1 : ms - (BOUNCE_LATE_MS[i] ?? 0)
    if (since < 0) {
      dot.style.removeProperty('--dot-strength')
      dot.style.removeProperty('background-position')
      continue
    }
    const { strength, lift } = bounceAt(since)
    dot.style.setProperty('--dot-strength', `${Math.round(strength)}%`)
    dot.style.setProperty('background-position', `0 ${(3 - lift).toFixed(1)}px`)
  }
}

/**
 * Moves the element with `paint` on the clock while it is shown and `on`
 * holds; it rests (`paint` with null) while the system asks for reduced
 * motion and once it stops.
 */
export function useStepAnimation<T extends HTMLElement>(
  paint: (el: T, ms: number | null) => void,
  on = true,
  clock: FrameClock = frameClock,
): RefObject<T | null> {
  const ref = useRef<T>(null)
  useEffect(() => {
    const el = ref.current
    if (!on || !el) return
    const stop = clock.every((ms) => paint(el, reducedMotion?.matches ? null : ms))
    return () => {
      stop()
      paint(el, null)
    }
  }, [on, paint, clock])
  return ref
}
