import { useEffect, useState, useSyncExternalStore } from 'react'
import { useNetwork } from '../shell/NetworkProvider'
import { VoiceStore, type VoiceValue } from './store'

/**
 * Dictation. Call it once, in `AppShell`, with the handler that receives
 * each non-empty transcript; a store may be given instead (tests).
 */
export function useVoice(onText: (text: string) => void, given?: VoiceStore): VoiceValue {
  const network = useNetwork()
  const [store] = useState(() => given ?? new VoiceStore({ network: { request: network.request, track: network.track } }))
  // The handler as it stands now reaches every later transcript.
  store.onText = onText
  useEffect(() => {
    store.open()
    return () => store.close()
  }, [store])
  return useSyncExternalStore(store.subscribe, store.snapshot)
}
