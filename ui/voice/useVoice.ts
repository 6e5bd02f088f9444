import { useEffect, useState, useSyncExternalStore } from 'react'
import { realIo } from '../models/io'
import { useNetwork } from '../shell/NetworkProvider'
import type { KeyValueStorage } from '../shell/storage'
import { VoiceStore, type VoiceValue } from './store'

/**
 * Dictation. Call it once, in `AppShell`, with the handler that receives
 * each non-empty transcript and the page's local storage (the chosen
 * model is kept there); a store may be given instead (tests).
 */
export function useVoice(onText: (text: string) => void, storage: KeyValueStorage | null, given?: VoiceStore): VoiceValue {
  const network = useNetwork()
  const [store] = useState(
    () => given ?? new VoiceStore({ network: { request: network.request, track: network.track }, io: realIo(storage) }),
  )
  // The handler as it stands now reaches every later transcript.
  store.onText = onText
  useEffect(() => {
    store.open()
    return () => store.close()
  }, [store])
  return useSyncExternalStore(store.subscribe, store.snapshot)
}
