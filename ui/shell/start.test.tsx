import { act } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import { CONSENT_KEY } from './network'
import { startPage } from './start'

/** Records every read and write, in order. */
class RecordingStorage extends MemoryStorage {
  ops: string[] = []
  getItem(key: string): string | null {
    const value = super.getItem(key)
    this.ops.push(`get ${key} = ${value}`)
    return value
  }
  setItem(key: string, value: string): void {
    this.ops.push(`set ${key} = ${value}`)
    super.setItem(key, value)
  }
}

async function start(storage = new MemoryStorage()) {
  const container = document.createElement('div')
  document.body.append(container)
  const root = await act(async () => startPage(container, storage))
  return {
    container,
    stop() {
      act(() => root.unmount())
      container.remove()
    },
  }
}

describe('startPage', () => {
  it('copies the legacy keys before the first render reads them', async () => {
    const storage = new RecordingStorage({ 'stillwater:network-consent:v2': '{"huggingface.co":true}' })
    const page = await start(storage)
    const copied = storage.ops.indexOf(`set ${CONSENT_KEY} = {"huggingface.co":true}`)
    const readByGate = storage.ops.lastIndexOf(`get ${CONSENT_KEY} = {"huggingface.co":true}`)
    expect(copied).toBeGreaterThanOrEqual(0)
    expect(readByGate).toBeGreaterThan(copied)
    expect(storage.getItem('stillwater:network-consent:v2')).toBe('{"huggingface.co":true}')
    page.stop()
  })

  it('draws the frame, the introduction naming the product on a first start, and no consent dialog', async () => {
    const page = await start()
    expect(page.container.querySelector('.app > .sidebar')).not.toBeNull()
    expect(page.container.querySelector('.app .main > .topbar + .stage')).not.toBeNull()
    expect(page.container.querySelector('.ob-body h2')?.textContent).toBe('Kelo')
    expect(page.container.querySelector('.net-backdrop')).toBeNull()
    page.stop()
  })
})
