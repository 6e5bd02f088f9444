import { act, render, screen } from '@testing-library/react'
import { StrictMode } from 'react'
import { beforeEach, describe, expect, it } from 'vitest'
import { NetworkStore } from '../shell/network'
import { NetworkProvider } from '../shell/NetworkProvider'
import { MemoryStorage } from '../test/memoryStorage'
import { CATALOG_KEY } from './catalog'
import { MEMORY_POLL_MS, ModelsStore } from './store'
import { APP_DATA, flush, TestApp, TINY_ENTRY } from '../test/app'
import { useModels } from './useModels'

const tiny = TINY_ENTRY

function Probe({ store }: { store: ModelsStore }) {
  const models = useModels(app.storage, store)
  return (
    <p>
      {models.entries.map((e) => `${e.model.name}:${e.state.status}`).join(',')} | {models.active?.name ?? 'none'} |{' '}
      {models.memoryBytes}
    </p>
  )
}

let app: TestApp
beforeEach(() => {
  app = new TestApp({
    storage: new MemoryStorage({ [CATALOG_KEY]: JSON.stringify({ catalog: { models: {}, desktop: [tiny] }, checkedAt: 1 }) }),
  })
  app.files.set('models/tiny.gguf', 1000)
  Object.assign(app.engine, { running: true, port: 40100, model: `${APP_DATA}/models/tiny.gguf`, context: 8192, key: 3 })
})

describe('useModels', () => {
  it('draws the library as it starts, and stops polling when the view goes away', async () => {
    const store = new ModelsStore({ network: app.gate, io: app.io })
    const view = render(
      <StrictMode>
        <NetworkProvider store={new NetworkStore(app.storage)}>
          <Probe store={store} />
        </NetworkProvider>
      </StrictMode>,
    )
    await act(flush)
    expect(screen.getByText(/Tiny:ready \| Tiny \| 123456789/)).toBeTruthy()
    // Started once, even though the strict mode mounts effects twice.
    expect(app.bridge.callsOf('system_memory')).toHaveLength(1)

    const polls = () => app.bridge.callsOf('server_memory').length
    const before = polls()
    await act(() => app.clock.advance(MEMORY_POLL_MS))
    expect(polls()).toBe(before + 1)

    view.unmount()
    await act(() => app.clock.advance(3 * MEMORY_POLL_MS))
    expect(polls()).toBe(before + 1)
  })
})
