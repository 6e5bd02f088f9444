import { act, fireEvent, render, screen } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ArmedButton, ARM_TIMEOUT_MS } from './ArmedButton'
import { DownloadEstimate } from './DownloadEstimate'

describe('ArmedButton', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  function setup() {
    const onConfirm = vi.fn()
    render(<ArmedButton label="Delete" confirm="Delete 4.6 GB from disk?" onConfirm={onConfirm} />)
    return { onConfirm, button: () => screen.getByRole('button') }
  }

  it('the first press arms it, the second confirms and disarms', () => {
    const { onConfirm, button } = setup()
    expect(button().className).toBe('ghost danger')
    expect(button().dataset.armed).toBeUndefined()
    fireEvent.click(button())
    expect(button().textContent).toBe('Delete 4.6 GB from disk?')
    expect(button().dataset.armed).toBe('true')
    expect(onConfirm).not.toHaveBeenCalled()
    fireEvent.click(button())
    expect(onConfirm).toHaveBeenCalledTimes(1)
    expect(button().textContent).toBe('Delete')
    expect(button().dataset.armed).toBeUndefined()
  })

  it('disarms by itself after 4 seconds; a press after that only arms it again', () => {
    const { onConfirm, button } = setup()
    fireEvent.click(button())
    act(() => vi.advanceTimersByTime(ARM_TIMEOUT_MS - 1))
    expect(button().dataset.armed).toBe('true')
    act(() => vi.advanceTimersByTime(1))
    expect(button().textContent).toBe('Delete')
    fireEvent.click(button())
    expect(onConfirm).not.toHaveBeenCalled()
    expect(button().dataset.armed).toBe('true')
    // The new arming has its own full 4 seconds.
    act(() => vi.advanceTimersByTime(ARM_TIMEOUT_MS - 1))
    fireEvent.click(button())
    expect(onConfirm).toHaveBeenCalledTimes(1)
  })
})

describe('DownloadEstimate', () => {
  it.each([
    ['minutes', 450 * 1024 * 1024, 1024 * 1024, 'About 7m 30s to download at your last speed (1.0 MB/s)'],
    ['seconds', 30 * 512 * 1024, 512 * 1024, 'About 30s to download at your last speed (512 KB/s)'],
    ['hours', 8 * 3600 * 100 * 1024, 100 * 1024, 'About 8h 0m to download at your last speed (100 KB/s)'],
    ['nothing left', 0, 1024 * 1024, null],
  ])('%s', (_name, remaining, speed, line) => {
    const { container } = render(<DownloadEstimate remaining={remaining} speed={speed} />)
    const p = container.querySelector('p.estimate')
    expect(p?.textContent ?? null).toBe(line)
    if (line === null) expect(container.innerHTML).toBe('')
  })
})
