// The screen for the optional parts of the application: the account with
// its sync switch, and everything that touches the network or the disk.

import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react'
import { errorText, invokeCommand } from './bridge'
import type { AccountRecord } from './account'
import { formatBytes } from './format'
import { CloudIcon, DocumentIcon, ShieldIcon } from './icons'
import { consentDomains, isNetworkPurpose, NETWORK_PURPOSES, purposesForDomain } from './network'
import { useNetwork } from './NetworkProvider'
import { logTime } from './sidebarModel'
import { ToggleSwitch } from './ToggleSwitch'
import { ArmedButton } from '../models/ArmedButton'

export type SettingsTab = 'account' | 'privacy'

/** What the account module offers the screen. */
export interface AccountActions {
  busy: string | null
  error: string | null
  sync: () => void
  setSyncEnabled: (on: boolean) => void
  signOut: () => void
}

/** The stored attachment files: their figures and the clearing of them. */
export interface AttachmentStore {
  usage: () => Promise<{ bytes: number; count: number }>
  clear: () => Promise<unknown>
}

export interface SettingsViewProps {
  account: AccountRecord
  /** Absent until the account module is there: the Account tab then reads signed out. */
  acct?: AccountActions
  tab: SettingsTab
  onTab: (tab: SettingsTab) => void
  /** Absent while there is no sign-in sheet. */
  onSignIn?: () => void
  /** Absent until the document store is there: the panel then reads "Nothing stored". */
  attachments?: AttachmentStore
}

export function SettingsView({ account, acct, tab, onTab, onSignIn, attachments }: SettingsViewProps) {
  return (
    <section className="settings" aria-label="Settings">
      <h1>Settings</h1>
      <p className="lede">
        Everything here is optional. The app works signed out, offline, and with every one of these switched off.
      </p>
      <div className="tabs" role="tablist">
        <Tab id="account" label="Account" tab={tab} onTab={onTab} />
        <Tab id="privacy" label="Privacy & network" tab={tab} onTab={onTab} />
      </div>
      {tab === 'account' ? (
        <AccountPanel account={account} acct={acct} onSignIn={onSignIn} />
      ) : (
        <>
          <AttachmentsPanel store={attachments} />
          <NetworkLogPanel />
          <PermissionsPanel />
          <LicencesPanel />
        </>
      )}
    </section>
  )
}

function Tab({ id, label, tab, onTab }: { id: SettingsTab; label: string; tab: SettingsTab; onTab: (tab: SettingsTab) => void }) {
  const active = id === tab
  return (
    <button type="button" role="tab" className="tab" aria-selected={active} data-active={active ? 'true' : 'false'} onClick={() => onTab(id)}>
      {label}
    </button>
  )
}

function Row({ title, sub, children }: { title: ReactNode; sub?: ReactNode; children?: ReactNode }) {
  return (
    <div className="row">
      <div>
        <div className="row-title">{title}</div>
        {sub !== undefined && <div className="row-sub">{sub}</div>}
      </div>
      {children}
    </div>
  )
}

function AccountPanel({ account, acct, onSignIn }: { account: AccountRecord; acct?: AccountActions; onSignIn?: () => void }) {
  const signedIn = account.email !== null && acct !== undefined
  return (
    <div className="panel">
      <div className="panel-head">
        <h2>Account</h2>
      </div>
      {signedIn ? (
        <>
          <Row title={account.email}>
            <button type="button" className="ghost centered" onClick={acct.signOut}>
              Sign out
            </button>
          </Row>
          <Row
            title={
              <>
                <CloudIcon size={14} /> Sync chats across devices
              </>
            }
            sub={
              'Conversations are encrypted on this machine first, so the server only ever holds ciphertext.' +
              (account.lastSyncedAt !== null ? ` Last synced ${new Date(account.lastSyncedAt).toLocaleString()}.` : '')
            }
          >
            <ToggleSwitch label="Sync chats across devices" on={account.syncEnabled} onChange={acct.setSyncEnabled} />
          </Row>
          {account.syncEnabled && (
            <div className="pad">
              <button type="button" className="ghost centered" disabled={acct.busy === 'sync'} onClick={acct.sync}>
                {acct.busy === 'sync' ? 'Syncing…' : 'Sync now'}
              </button>
            </div>
          )}
        </>
      ) : (
        <Row
          title="Not signed in"
          sub="An account is only needed to sync chats between machines. Nothing on this screen is required to use the app."
        >
          <button type="button" className="primary" disabled={!onSignIn} onClick={onSignIn}>
            Sign in
          </button>
        </Row>
      )}
      {acct?.error && <p className="error">{acct.error}</p>}
    </div>
  )
}

/** "{count} file{s} · {size}", or "Nothing stored". */
export function attachmentsTitle(usage: { bytes: number; count: number } | null): string {
  if (!usage || !(usage.count > 0)) return 'Nothing stored'
  return `${usage.count} file${usage.count === 1 ? '' : 's'} · ${formatBytes(usage.bytes)}`
}

export function AttachmentsPanel({ store }: { store?: AttachmentStore }) {
  const [usage, setUsage] = useState<{ bytes: number; count: number } | null>(null)
  const live = useRef(true)

  const read = useCallback(() => {
    if (!store) return
    store.usage().then(
      (u) => live.current && setUsage(u),
      () => live.current && setUsage({ bytes: 0, count: 0 }),
    )
  }, [store])
  // Read once per drawing of the panel, and again after each clear.
  useEffect(() => {
    live.current = true
    read()
    return () => {
      live.current = false
    }
  }, [read])

  const clear = () => {
    void store
      ?.clear()
      .catch(() => {})
      .then(read)
  }

  return (
    <div className="panel">
      <div className="panel-head">
        <h2>
          <DocumentIcon size={15} /> Attachments
        </h2>
      </div>
      <Row
        title={attachmentsTitle(usage)}
        sub="Files you attach are copied here, so a chat keeps working after you move or delete the original. Deleting a message or a conversation removes its files; this clears everything at once."
      >
        {usage !== null && usage.count > 0 && (
          <ArmedButton label="Clear all" confirm={`Delete ${formatBytes(usage.bytes)}?`} onConfirm={clear} />
        )}
      </Row>
    </div>
  )
}

function NetworkLogPanel() {
  const { log, clearLog } = useNetwork()
  return (
    <div className="panel">
      <div className="panel-head">
        <h2>
          <ShieldIcon size={15} /> Network activity
        </h2>
        {log.length > 0 && (
          <button type="button" className="link" onClick={clearLog}>
            Clear
          </button>
        )}
      </div>
      {log.length === 0 ? (
        <p className="row-sub">
          This app has not made a single network request. Inference runs on this machine and never appears here.
        </p>
      ) : (
        <div className="log">
          {log.map((entry) => (
            <div className="log-row" key={entry.id} data-outcome={entry.outcome}>
              <span className="log-dot" />
              <div>
                <div className="log-title">
                  {isNetworkPurpose(entry.purpose) ? NETWORK_PURPOSES[entry.purpose].title : entry.purpose}
                </div>
                <code className="log-host">{entry.host}</code>
              </div>
              <span className="log-time">{logTime(entry.startedAt)}</span>
            </div>
          ))}
        </div>
      )}
    </div>
  )
}

function PermissionsPanel() {
  const { remembered, forget, setRemember } = useNetwork()
  const any = Object.keys(remembered).length > 0
  return (
    <div className="panel">
      <div className="panel-head">
        <h2>Standing permissions</h2>
        {any && (
          <button type="button" className="link" onClick={() => forget()}>
            Reset all to ask
          </button>
        )}
      </div>
      <p className="row-sub">
        Every request asks before it runs. Turning a domain on allows every request listed under it without asking again.
        They are still logged above.
      </p>
      {consentDomains().map((domain) => {
        const on = remembered[domain] === true
        return (
          <Row
            key={domain}
            title={<code className="host-inline">{domain}</code>}
            sub={purposesForDomain(domain)
              .map((key) => NETWORK_PURPOSES[key].title)
              .join(' · ')}
          >
            <div className="perm-side">
              <span className="perm-state" data-on={on ? 'true' : 'false'}>
                {on ? 'Always allow' : 'Ask first'}
              </span>
              <ToggleSwitch label={`Always allow ${domain}`} on={on} onChange={(next) => setRemember(domain, next)} />
            </div>
          </Row>
        )
      })}
    </div>
  )
}

type Notices = { state: 'idle' } | { state: 'loading' } | { state: 'text'; text: string } | { state: 'error'; error: string }

export function LicencesPanel() {
  const [notices, setNotices] = useState<Notices>({ state: 'idle' })
  const live = useRef(true)
  useEffect(() => {
    live.current = true
    return () => {
      live.current = false
    }
  }, [])

  const onToggle = (open: boolean) => {
    // Asked on each opening until an answer has come.
    if (!open || notices.state === 'text' || notices.state === 'error') return
    setNotices({ state: 'loading' })
    invokeCommand('licenses', {}).then(
      (text) => live.current && setNotices({ state: 'text', text: String(text) }),
      (error) => live.current && setNotices({ state: 'error', error: errorText(error) }),
    )
  }

  return (
    <div className="panel">
      <details className="licences" onToggle={(e) => onToggle((e.currentTarget as HTMLDetailsElement).open)}>
        <summary>Open-source licences</summary>
        <pre className="licences-body">
          {notices.state === 'text'
            ? notices.text
            : notices.state === 'error'
              ? `Could not read the notices: ${notices.error}`
              : 'Loading…'}
        </pre>
      </details>
    </div>
  )
}
