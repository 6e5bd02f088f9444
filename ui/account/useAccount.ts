import { useEffect, useMemo, useState, useSyncExternalStore } from 'react'
import { useNetwork } from '../shell/NetworkProvider'
import type { KeyValueStorage } from '../shell/storage'
import { AccountStore, type AccountSnapshot } from './store'

export interface AccountValue extends AccountSnapshot {
  sendCode: AccountStore['sendCode']
  confirmCode: AccountStore['confirmCode']
  cancelSignIn: AccountStore['cancelSignIn']
  sync: AccountStore['sync']
  setSyncEnabled: AccountStore['setSyncEnabled']
  signOut: AccountStore['signOut']
}

/**
 * The account. Call it once, in `AppShell` (inside `NetworkProvider`).
 * The store is made at the first drawing with the real fetch and keychain
 * over the storage given, started in an effect and stopped when the
 * component goes away; a store may be given instead (tests).
 */
export function useAccount(storage: KeyValueStorage | null, given?: AccountStore): AccountValue {
  const network = useNetwork()
  const [store] = useState(
    () => given ?? new AccountStore({ network: { request: network.request, track: network.track }, storage }),
  )
  useEffect(() => {
    store.start()
    return () => store.stop()
  }, [store])
  const snapshot = useSyncExternalStore(store.subscribe, store.snapshot)
  return useMemo(
    () => ({
      ...snapshot,
      sendCode: store.sendCode,
      confirmCode: store.confirmCode,
      cancelSignIn: store.cancelSignIn,
      sync: store.sync,
      setSyncEnabled: store.setSyncEnabled,
      signOut: store.signOut,
    }),
    [store, snapshot],
  )
}
