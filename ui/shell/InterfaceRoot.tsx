import { AppShell } from './AppShell'
import { ConsentDialog } from './ConsentDialog'
import { NetworkProvider } from './NetworkProvider'

/**
 * The root of the page's view. The provider wraps both, so every module
 * can reach the consent gate; the dialog comes after everything the shell
 * draws, so it lies over an open sheet.
 */
export function InterfaceRoot() {
  return (
    <NetworkProvider>
      <AppShell />
      <ConsentDialog />
    </NetworkProvider>
  )
}
