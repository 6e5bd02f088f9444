// An on/off switch: a button with the switch role and a sliding knob.

export function ToggleSwitch({
  on,
  onChange,
  label,
  disabled = false,
}: {
  on: boolean
  onChange: (on: boolean) => void
  /** Its accessible name (what it switches). */
  label: string
  disabled?: boolean
}) {
  return (
    <button
      type="button"
      role="switch"
      className="toggle"
      aria-checked={on}
      aria-label={label}
      data-on={on ? 'true' : 'false'}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span className="knob" />
    </button>
  )
}
