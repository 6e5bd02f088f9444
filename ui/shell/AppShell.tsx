// The interface's frame: sidebar and main column with its top bar and
// screen area. For now it draws only the frame; the screens, sheets and
// shared state come with the modules that fill it.

import { useNetwork } from './NetworkProvider'

export function AppShell() {
  // Taken first of all, so the frame fails at once outside the provider.
  useNetwork()
  return (
    <div className="app">
      <aside className="sidebar">
        <div className="sidebar-top" />
        <div className="brand">Kelo</div>
      </aside>
      <div className="main">
        <header className="topbar" />
        <main className="stage" />
      </div>
    </div>
  )
}
