import { AppShell } from './AppShell'

/** The root of the page's view. */
export function InterfaceRoot() {
  return <AppShell />
}
