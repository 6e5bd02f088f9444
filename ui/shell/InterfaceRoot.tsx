import { useState } from 'react'
import { AppShell } from './AppShell'
import { ConsentDialog } from './ConsentDialog'
import { NetworkStore } from './network'
import { NetworkProvider } from './NetworkProvider'
import type { KeyValueStorage } from './storage'

/**
 * The root of the page's view, over the page's local storage (null when
 * the page may not reach it). The consent gate is made at the first
 * drawing, reading the remembered domains and the log from that storage;
 * the provider wraps both, so every module can reach it; the dialog comes
 * after everything the shell draws, so it lies over an open sheet.
 */
export function InterfaceRoot({ storage }: { storage: KeyValueStorage | null }) {
  const [network] = useState(() => new NetworkStore(storage))
  return (
    <NetworkProvider store={network}>
      <AppShell storage={storage} />
      <ConsentDialog />
    </NetworkProvider>
  )
}
