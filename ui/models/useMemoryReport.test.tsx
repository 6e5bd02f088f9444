import { act, render } from '@testing-library/react'
import { StrictMode } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setBridge, type MemoryReport } from '../shell/bridge'
import { FakeBridge } from '../test/fakeBridge'
import { memoryReport } from '../test/app'
import { MEMORY_REPORT_INTERVAL_MS, useMemoryReport } from './useMemoryReport'

describe('useMemoryReport', () => {
  let bridge: FakeBridge
  let answer: () => MemoryReport | Promise<MemoryReport>
  const seen: (MemoryReport | null)[] = []

  function Probe() {
    const report = useMemoryReport()
    seen.push(report)
    return <span>{report ? report.available : 'none'}</span>
  }

  beforeEach(() => {
    vi.useFakeTimers()
    seen.length = 0
    bridge = new FakeBridge().on('memory_report', () => answer())
    setBridge(bridge)
  })
  afterEach(() => vi.useRealTimers())

  const flush = () => act(async () => {})
  const tick = () => act(async () => vi.advanceTimersByTime(MEMORY_REPORT_INTERVAL_MS))

  it('asks at once and every 5 seconds; an answer that is not ok, or a failure, gives null', async () => {
    answer = () => memoryReport({ available: 111 })
    const { container } = render(<Probe />)
    expect(container.textContent).toBe('none')
    await flush()
    expect(container.textContent).toBe('111')
    expect(bridge.callsOf('memory_report')).toHaveLength(1)

    answer = () => memoryReport({ available: 0, ok: false })
    await tick()
    expect(container.textContent).toBe('none')
    expect(bridge.callsOf('memory_report')).toHaveLength(2)

    answer = () => memoryReport({ available: 222 })
    await tick()
    expect(container.textContent).toBe('222')

    answer = () => {
      throw 'memory_report failed'
    }
    await tick()
    expect(container.textContent).toBe('none')
    expect(bridge.callsOf('memory_report')).toHaveLength(4)
  })

  it('stops asking when its user goes away', async () => {
    answer = () => memoryReport()
    const view = render(<Probe />)
    await flush()
    await tick()
    expect(bridge.callsOf('memory_report')).toHaveLength(2)
    view.unmount()
    await tick()
    await tick()
    expect(bridge.callsOf('memory_report')).toHaveLength(2)
  })

  it('drops an answer that comes after its user went away', async () => {
    const pending: ((r: MemoryReport) => void)[] = []
    answer = () => new Promise((resolve) => pending.push(resolve))
    // Strict mode mounts, unmounts and mounts again: the first mount's
    // answer comes after the second's and must not replace it.
    const { container } = render(
      <StrictMode>
        <Probe />
      </StrictMode>,
    )
    await flush()
    expect(pending).toHaveLength(2)
    await act(async () => pending[1](memoryReport({ available: 222 })))
    expect(container.textContent).toBe('222')
    await act(async () => pending[0](memoryReport({ available: 111 })))
    expect(container.textContent).toBe('222')
  })

  it('each user has its own timer', async () => {
    answer = () => memoryReport()
    render(
      <>
        <Probe />
        <Probe />
      </>,
    )
    await flush()
    await tick()
    expect(bridge.callsOf('memory_report')).toHaveLength(4)
  })
})
