import { useEffect, useState, useSyncExternalStore } from 'react'
import { useNetwork } from '../shell/NetworkProvider'
import type { KeyValueStorage } from '../shell/storage'
import { realIo } from './io'
import { ModelsStore } from './store'
import type { ModelsValue } from './types'

/**
 * The model library. Call it once, in `AppShell` (inside
 * `NetworkProvider`), and hand the value to the screens. The store is
 * made at the first drawing with the real bridge, fetch and clock over the
 * storage given, started in an effect and stopped when the component goes
 * away; a store may be given instead (tests).
 */
export function useModels(storage: KeyValueStorage | null, given?: ModelsStore): ModelsValue {
  const store = useModelsStore(storage, given)
  return useSyncExternalStore(store.subscribe, store.snapshot)
}

/** The store behind `useModels`, for a caller that also reads it outside drawing. */
export function useModelsStore(storage: KeyValueStorage | null, given?: ModelsStore): ModelsStore {
  const network = useNetwork()
  const [store] = useState(
    () => given ?? new ModelsStore({ network: { request: network.request, track: network.track }, io: realIo(storage) }),
  )
  useEffect(() => {
    store.start()
    return () => store.stop()
  }, [store])
  return store
}
