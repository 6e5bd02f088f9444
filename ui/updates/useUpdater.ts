import { useRef, useState, useSyncExternalStore } from 'react'
import { useNetwork } from '../shell/NetworkProvider'
import { UpdaterStore, type UpdateState } from './updater'

/** The frame's one update store (a given one in tests), over the consent gate. */
export function useUpdaterStore(given?: UpdaterStore): UpdaterStore {
  const network = useNetwork()
  const latest = useRef(network)
  latest.current = network
  const [store] = useState(
    () =>
      given ??
      new UpdaterStore({
        request: (purpose) => latest.current.request(purpose),
        track: (purpose, work) => latest.current.track(purpose, work),
        remembered: () => latest.current.remembered,
      }),
  )
  return store
}

export function useUpdater(store: UpdaterStore): UpdateState {
  return useSyncExternalStore(store.subscribe, store.snapshot)
}
