import { createContext, useContext, useMemo, useSyncExternalStore, type ReactNode } from 'react'
import { NetworkStore, type NetworkSnapshot } from './network'

export interface NetworkValue extends NetworkSnapshot {
  request: NetworkStore['request']
  track: NetworkStore['track']
  resolvePending: NetworkStore['resolvePending']
  forget: NetworkStore['forget']
  setRemember: NetworkStore['setRemember']
  clearLog: NetworkStore['clearLog']
}

const NetworkContext = createContext<NetworkStore | null>(null)

/**
 * Holds the consent gate for everything below it: the page's own
 * (`InterfaceRoot` makes it over the page's storage) or a test's.
 */
export function NetworkProvider({ store, children }: { store: NetworkStore; children?: ReactNode }) {
  return <NetworkContext.Provider value={store}>{children}</NetworkContext.Provider>
}

/** The consent gate. Throws when used outside `NetworkProvider`. */
export function useNetwork(): NetworkValue {
  const store = useContext(NetworkContext)
  if (!store) throw new Error('useNetwork must be used inside NetworkProvider')
  const snapshot = useSyncExternalStore(store.subscribe, store.snapshot)
  return useMemo(
    () => ({
      ...snapshot,
      request: store.request,
      track: store.track,
      resolvePending: store.resolvePending,
      forget: store.forget,
      setRemember: store.setRemember,
      clearLog: store.clearLog,
    }),
    [store, snapshot],
  )
}
