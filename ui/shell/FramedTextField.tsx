// A one-line text field drawn in a frame of its own.
//
// In the web view, a focused field whose text goes from empty to not
// empty, or back (the first letter typed, the last one erased), repaints
// the whole frame it lies in, however little else changed: in the page
// that is the whole window, 10-15 ms of the web view's main thread on
// every such key. In a frame of its own only the field is repainted.
//
// The field takes its font and colours from the frame element's style
// (the placeholder's from its `--field-placeholder`), once, when drawn.
// Keys that type no text (Enter, Escape, the arrows, anything with Ctrl,
// Alt or Meta) are passed on to the page as if pressed on the frame, so
// the page's shortcuts and any handler listening on the window act as
// they do for a field of the page; a copy whose default the page
// prevents prevents the key's own.

import { useImperativeHandle, useLayoutEffect, useRef, type Ref } from 'react'

export interface FramedTextFieldHandle {
  focus(): void
  /** Replaces the text (the change is not reported back). */
  setValue(text: string): void
}

export interface FramedTextFieldProps {
  className?: string
  /** The field's accessible name, and the frame's title. */
  label: string
  placeholder?: string
  onChange: (text: string) => void
  fieldRef?: Ref<FramedTextFieldHandle>
}

/** Whether the key types text into the field, and so is the field's alone. */
function typesText(event: KeyboardEvent): boolean {
  return event.isComposing || (event.key.length === 1 && !event.ctrlKey && !event.altKey && !event.metaKey)
}

function copyOf(event: KeyboardEvent): KeyboardEvent {
  const { key, code, location, repeat, ctrlKey, shiftKey, altKey, metaKey } = event
  return new KeyboardEvent(event.type, { key, code, location, repeat, ctrlKey, shiftKey, altKey, metaKey, bubbles: true, cancelable: true, composed: true })
}

/** The frame's document made a bare, transparent box around the field, in the frame element's look. */
function dress(frame: HTMLIFrameElement, doc: Document, input: HTMLInputElement): void {
  const look = getComputedStyle(frame)
  const root = doc.documentElement.style
  root.colorScheme = look.colorScheme
  root.background = 'transparent'
  root.overflow = 'hidden'
  doc.body.style.margin = '0'
  const field = input.style
  field.boxSizing = 'border-box'
  field.width = '100%'
  field.height = '100%'
  field.margin = '0'
  field.padding = '0'
  field.border = 'none'
  field.outline = 'none'
  field.background = 'transparent'
  field.color = look.color
  field.fontFamily = look.fontFamily
  field.fontSize = look.fontSize
  field.fontWeight = look.fontWeight
  field.letterSpacing = look.letterSpacing
  const placeholder = look.getPropertyValue('--field-placeholder').trim()
  if (placeholder === '') return
  // A sheet made in script: the page's content policy governs style
  // elements, not these.
  const view = doc.defaultView as (Window & typeof globalThis) | null
  try {
    const sheet = new view!.CSSStyleSheet()
    sheet.replaceSync(`input::placeholder { color: ${placeholder}; opacity: 1; }`)
    doc.adoptedStyleSheets = [sheet]
  } catch {
    // Without constructed sheets the placeholder keeps its default colour.
  }
}

export function FramedTextField({ className, label, placeholder, onChange, fieldRef }: FramedTextFieldProps) {
  const frameRef = useRef<HTMLIFrameElement>(null)
  const inputRef = useRef<HTMLInputElement | null>(null)
  const changed = useRef(onChange)
  changed.current = onChange

  // A frame without a source keeps the empty document it starts with, so
  // the field is there from the first drawing: no key typed at once is lost.
  useLayoutEffect(() => {
    const frame = frameRef.current
    const doc = frame?.contentDocument
    const view = frame?.contentWindow
    if (!frame || !doc || !view) return
    const input = doc.createElement('input')
    input.type = 'text'
    input.setAttribute('aria-label', label)
    if (placeholder !== undefined) input.placeholder = placeholder
    input.spellcheck = false
    input.autocomplete = 'off'
    dress(frame, doc, input)
    doc.body.replaceChildren(input)
    inputRef.current = input
    const onInput = () => changed.current(input.value)
    const onKey = (event: KeyboardEvent) => {
      if (typesText(event)) return
      if (!frame.dispatchEvent(copyOf(event))) event.preventDefault()
    }
    input.addEventListener('input', onInput)
    view.addEventListener('keydown', onKey, true)
    return () => {
      input.removeEventListener('input', onInput)
      view.removeEventListener('keydown', onKey, true)
      input.remove()
      inputRef.current = null
    }
  }, [label, placeholder])

  useImperativeHandle(
    fieldRef,
    () => ({
      focus: () => inputRef.current?.focus(),
      setValue: (text) => {
        if (inputRef.current) inputRef.current.value = text
      },
    }),
    [],
  )

  return <iframe ref={frameRef} className={className} title={label} />
}
