// The conversation store as a React hook. `AppShell` calls it once; the
// store lives as long as the component that made it.

import { useEffect, useState, useSyncExternalStore } from 'react'
import type { KeyValueStorage } from '../shell/storage'
import { ConversationStore, defaultStoreDeps, noDocumentFiles, type ConversationsValue, type DocumentFiles } from './store'

export interface UseConversationsOptions {
  /** A ready-made store (tests). */
  store?: ConversationStore
  /** The documents folder's `pruneDocuments` and `deleteDocument`. */
  documents?: DocumentFiles
  /** The page's local storage, read by a store made here. */
  storage: KeyValueStorage | null
}

export function useConversations(options: UseConversationsOptions): ConversationsValue {
  const store = useConversationStore(options)
  return useSyncExternalStore(store.subscribe, store.snapshot)
}

/** The store behind `useConversations`, for a caller that also reads it outside drawing. */
export function useConversationStore(options: UseConversationsOptions): ConversationStore {
  const [store] = useState(
    () => options.store ?? new ConversationStore(defaultStoreDeps(options.documents ?? noDocumentFiles, options.storage)),
  )
  useEffect(() => {
    // Loads and prunes once per store, also when effects run twice.
    void store.start()
    // Under WebDriver only: the end-to-end tests reach the store's own
    // operations (rename and delete have no screen of their own yet).
    if (navigator.webdriver) (window as unknown as { __keloConversations?: ConversationStore }).__keloConversations = store
    return store.watchPage(window)
  }, [store])
  return store
}
