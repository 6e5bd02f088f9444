import { useEffect, useRef, useState } from 'react'

/** How long a first press keeps the button armed. */
export const ARM_TIMEOUT_MS = 4000

/**
 * A two-press confirm button for destructive actions: the first press
 * arms it and shows the confirmation, a second press while armed runs
 * `onConfirm`; left alone for 4 seconds it returns to its label.
 */
export function ArmedButton({
  label,
  confirm,
  onConfirm,
}: {
  label: string
  confirm: string
  onConfirm: () => void
}) {
  const [armed, setArmed] = useState(false)
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null)

  const clear = () => {
    if (timer.current !== null) clearTimeout(timer.current)
    timer.current = null
  }
  useEffect(() => clear, [])

  const press = () => {
    clear()
    if (armed) {
      setArmed(false)
      onConfirm()
      return
    }
    setArmed(true)
    timer.current = setTimeout(() => {
      timer.current = null
      setArmed(false)
    }, ARM_TIMEOUT_MS)
  }

  return (
    <button type="button" className="ghost danger" data-armed={armed ? 'true' : undefined} onClick={press}>
      {armed ? confirm : label}
    </button>
  )
}
