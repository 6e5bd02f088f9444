import { StrictMode } from 'react'
import { createRoot, type Root } from 'react-dom/client'
import { InterfaceRoot } from './InterfaceRoot'
import { migrateLegacyStorage } from './storage'

/**
 * Starts the page in its root element: copies the legacy storage keys
 * first, so that every reader of the first render sees them, then draws
 * the interface.
 */
export function startPage(container: HTMLElement): Root {
  migrateLegacyStorage()
  const root = createRoot(container)
  root.render(
    <StrictMode>
      <InterfaceRoot />
    </StrictMode>,
  )
  return root
}
