import { StrictMode } from 'react'
import { createRoot, type Root } from 'react-dom/client'
import { InterfaceRoot } from './InterfaceRoot'
import { migrateLegacyStorage, type KeyValueStorage } from './storage'

/**
 * Starts the page in its root element over its local storage (null when
 * the page may not reach it): copies the legacy storage keys first, so
 * that every reader of the first render sees them, then draws the
 * interface, which hands that storage to every module that keeps
 * something in it.
 */
export function startPage(container: HTMLElement, storage: KeyValueStorage | null): Root {
  migrateLegacyStorage(storage)
  const root = createRoot(container)
  root.render(
    <StrictMode>
      <InterfaceRoot storage={storage} />
    </StrictMode>,
  )
  return root
}
