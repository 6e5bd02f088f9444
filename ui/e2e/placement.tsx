// A page of the local build only, for the end-to-end placement tests: it
// mounts one Tooltip or HintPopover at a given anchor rectangle, inside a
// plain, a transformed and clipping, or a scrolled container, shows it by
// keyboard focus and reports what the real layout engine made of it.
// Driven from tests/e2e/placement.test.mjs through window.__placement.
import '../styles/index.css'
import { flushSync } from 'react-dom'
import { createRoot } from 'react-dom/client'
import { HintPopover } from '../shell/HintPopover'
import { Tooltip } from '../shell/Tooltip'

export type Container = 'none' | 'transformed' | 'scrolling'

export interface Scene {
  kind: 'tooltip' | 'hint'
  container: Container
  /** The anchor's place: in window coordinates for "none", else inside the container's content. */
  left: number
  top: number
  width: number
  height: number
}

interface Box {
  left: number
  top: number
  right: number
  bottom: number
  width: number
  height: number
}

interface Frame {
  present: boolean
  visible?: boolean
  left?: string
  top?: string
  bottom?: string
}

export interface Shown {
  window: { width: number; height: number }
  anchor: Box
  bubble: Box | null
  side: string | null
  /** The bubble's inline style when it was inserted, before any change. */
  insertedStyle: string | null
  /** One sample per animation frame from the moment of focus. */
  frames: Frame[]
  animationName: string | null
  /** The bubble's ancestors that would move or clip a fixed box. */
  clippers: string[]
  inBody: boolean
}

// The containers' places in the window.
const TRANSFORMED = { left: 200, top: 150, width: 420, height: 300, transform: 'translate(31px, 17px) scale(1.1)' }
const SCROLLING = { left: 600, top: 300, width: 320, height: 200, content: 1200, scrollTop: 400 }

const root = createRoot(document.getElementById('root')!)

function box(r: DOMRect): Box {
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }
}

function anchorContent(scene: Scene) {
  const size = { width: scene.width, height: scene.height }
  if (scene.kind === 'tooltip')
    return (
      <Tooltip label="Attach a file" keys={['Ctrl', 'D']}>
        <button type="button" className="anchor" style={{ ...size, padding: 0, border: 0, display: 'block' }}>
          +
        </button>
      </Tooltip>
    )
  return (
    <HintPopover label={<span className="anchor" style={{ ...size, display: 'inline-block' }} />} title="Memory needed">
      The model's weights plus its context cache, in the computer's memory while it runs.
    </HintPopover>
  )
}

function SceneView({ scene, nudge }: { scene: Scene; nudge: { x: number; y: number } }) {
  const place = { position: 'absolute' as const, left: scene.left + nudge.x, top: scene.top + nudge.y }
  const anchor = <div className="scene-anchor" style={place}>{anchorContent(scene)}</div>
  if (scene.container === 'transformed')
    return (
      <div
        className="scene-container"
        style={{ position: 'absolute', left: TRANSFORMED.left, top: TRANSFORMED.top, width: TRANSFORMED.width,
          height: TRANSFORMED.height, transform: TRANSFORMED.transform, overflow: 'hidden' }}
      >
        {anchor}
      </div>
    )
  if (scene.container === 'scrolling')
    return (
      <div
        className="scene-container"
        style={{ position: 'absolute', left: SCROLLING.left, top: SCROLLING.top, width: SCROLLING.width,
          height: SCROLLING.height, overflow: 'auto' }}
      >
        <div style={{ position: 'relative', height: SCROLLING.content }}>
          {Array.from({ length: 40 }, (_, i) => (
            <div key={i} className="scene-row" style={{ height: 30 }}>
              Row {i + 1}
            </div>
          ))}
          {anchor}
        </div>
      </div>
    )
  return anchor
}

const nextFrame = () => new Promise<number>((r) => requestAnimationFrame(r))

function anchorElement(scene: Scene): HTMLElement {
  return document.querySelector<HTMLElement>(scene.kind === 'tooltip' ? '.scene-anchor .tip' : '.scene-anchor .hint')!
}

function bubbleElement(scene: Scene): HTMLElement | null {
  return document.querySelector<HTMLElement>(scene.kind === 'tooltip' ? '.tip-bubble' : '.hint-bubble')
}

function clear() {
  ;(document.activeElement as HTMLElement | null)?.blur?.()
  flushSync(() => root.render(null))
}

function mount(scene: Scene) {
  flushSync(() => root.render(<SceneView scene={scene} nudge={{ x: 0, y: 0 }} />))
  const container = document.querySelector<HTMLElement>('.scene-container')
  if (scene.container === 'scrolling' && container) container.scrollTop = SCROLLING.scrollTop
  if (scene.container === 'none') {
    // An inline anchor's box starts where its font does, not where its
    // wrapper does: move the wrapper so the anchor lands exactly.
    const r = anchorElement(scene).getBoundingClientRect()
    const nudge = { x: scene.left - r.left, y: scene.top - r.top }
    flushSync(() => root.render(<SceneView scene={scene} nudge={nudge} />))
  }
}

function clippers(el: HTMLElement): string[] {
  const out: string[] = []
  for (let p = el.parentElement; p; p = p.parentElement) {
    const s = getComputedStyle(p)
    const name = p.id ? `#${p.id}` : p.className ? `.${String(p.className).split(' ')[0]}` : p.tagName.toLowerCase()
    if (s.transform !== 'none') out.push(`${name}: transform ${s.transform}`)
    if (s.overflow !== 'visible') out.push(`${name}: overflow ${s.overflow}`)
    if (s.filter !== 'none') out.push(`${name}: filter ${s.filter}`)
  }
  return out
}

async function show(scene: Scene): Promise<Shown> {
  clear()
  await nextFrame()
  mount(scene)
  await nextFrame()

  // Held in an object: the observer's callback fills it in.
  const seen: { bubble: HTMLElement | null; style: string | null } = { bubble: null, style: null }
  const observer = new MutationObserver((records) => {
    for (const rec of records) {
      for (const node of Array.from(rec.addedNodes)) {
        if (node instanceof HTMLElement && (node.classList.contains('tip-bubble') || node.classList.contains('hint-bubble')))
          seen.bubble = node
      }
      if (rec.type === 'attributes' && rec.target === seen.bubble && seen.style === null) seen.style = rec.oldValue ?? ''
    }
  })
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['style'], attributeOldValue: true })

  const frames: Frame[] = []
  let animationName: string | null = null
  const sample = () => {
    const b = bubbleElement(scene)
    if (!b) return frames.push({ present: false })
    const s = getComputedStyle(b)
    if (animationName === null) animationName = s.animationName
    frames.push({ present: true, visible: s.visibility === 'visible', left: b.style.left, top: b.style.top, bottom: b.style.bottom })
  }
  const target = scene.kind === 'tooltip' ? anchorElement(scene).querySelector<HTMLElement>('button')! : anchorElement(scene)
  target.focus()
  for (let i = 0; i < 8; i++) {
    await nextFrame()
    sample()
  }
  observer.disconnect()

  const bubble = bubbleElement(scene)
  if (bubble) {
    if (seen.style === null && bubble === seen.bubble) seen.style = bubble.getAttribute('style')
    // The entrance slides the bubble; measure where it comes to rest.
    await Promise.all(bubble.getAnimations().map((a) => a.finished.catch(() => undefined)))
  }
  return {
    window: { width: window.innerWidth, height: window.innerHeight },
    anchor: box(anchorElement(scene).getBoundingClientRect()),
    bubble: bubble ? box(bubble.getBoundingClientRect()) : null,
    side: bubble?.dataset.side ?? null,
    insertedStyle: seen.style,
    frames,
    animationName,
    clippers: bubble ? clippers(bubble) : [],
    inBody: bubble?.parentElement === document.body,
  }
}

/**
 * Scrolls the scene's container by `by` px; answers whether a bubble still
 * shows once the scroll has been handled (up to two seconds on a loaded
 * machine, checked every frame).
 */
async function scrollContainer(by: number): Promise<{ scrolled: boolean; tip: boolean; hint: boolean }> {
  const container = document.querySelector<HTMLElement>('.scene-container')!
  const before = container.scrollTop
  container.scrollTop = before + by
  const showing = () => document.querySelector('.tip-bubble, .hint-bubble') !== null
  const end = performance.now() + 2000
  await nextFrame()
  await nextFrame()
  while (showing() && performance.now() < end) await nextFrame()
  return {
    scrolled: container.scrollTop !== before,
    tip: document.querySelector('.tip-bubble') !== null,
    hint: document.querySelector('.hint-bubble') !== null,
  }
}

declare global {
  interface Window {
    __placement?: {
      show: typeof show
      scrollContainer: typeof scrollContainer
      clear: typeof clear
      reducedMotion: () => boolean
    }
  }
}

window.__placement = {
  show,
  scrollContainer,
  clear,
  reducedMotion: () => matchMedia('(prefers-reduced-motion: reduce)').matches,
}
