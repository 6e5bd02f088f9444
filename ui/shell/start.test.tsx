import { act } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { ACCOUNT_KEY } from '../account/store'
import { MemoryStorage } from '../test/memoryStorage'
import { VOICE_MODEL_KEY } from '../voice/models'
import { CONSENT_KEY } from './network'
import { ONBOARDED_KEY } from './onboarding'
import { SIDEBAR_COLLAPSED_KEY } from './sidebarModel'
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

  it('reads and keeps every stored setting in the storage it was given, none in the web view\'s', async () => {
    const storage = new MemoryStorage({ [ONBOARDED_KEY]: '1', [SIDEBAR_COLLAPSED_KEY]: '1' })
    const page = await start(storage)
    expect(page.container.querySelector('.app')?.getAttribute('data-collapsed')).toBe('true')
    expect(page.container.querySelector('.ob-body')).toBeNull()
    const kept = storage.snapshot()
    expect(kept[SIDEBAR_COLLAPSED_KEY]).toBe('1')
    expect(JSON.parse(kept[ACCOUNT_KEY])).toMatchObject({ email: null })
    expect(kept[VOICE_MODEL_KEY]).toBeTruthy()
    expect(window.localStorage.length).toBe(0)
    page.stop()
  })
})
