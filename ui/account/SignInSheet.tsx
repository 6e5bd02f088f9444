// The e-mail sign-in: the address first, then the mailed six-digit code.
// Opening the mailed link signs the user in too (the account's poll).

import { useEffect, useRef, useState, type KeyboardEvent } from 'react'
import { Sheet } from '../shell/Sheet'
import type { AccountValue } from './useAccount'

export interface SignInSheetProps {
  acct: Pick<AccountValue, 'busy' | 'error' | 'sendCode' | 'confirmCode' | 'cancelSignIn'>
  onClose: () => void
}

export function SignInSheet({ acct, onClose }: SignInSheetProps) {
  const [email, setEmail] = useState('')
  const [code, setCode] = useState('')
  const [step, setStep] = useState<'email' | 'code'>('email')
  const field = useRef<HTMLInputElement | null>(null)
  useEffect(() => field.current?.focus(), [step])

  const send = async () => {
    if (await acct.sendCode(email)) setStep('code')
  }
  const confirm = async () => {
    if (await acct.confirmCode(code)) onClose()
  }
  const onEnter = (action: () => Promise<void>) => (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Enter') return
    event.preventDefault()
    void action()
  }
  const error = acct.error && <p className="error">{acct.error}</p>

  return (
    <Sheet onClose={onClose}>
      {step === 'email' ? (
        <>
          <h2>Sign in</h2>
          <p className="sheet-sub">Optional. An account syncs chats between your machines. The app is fully usable without one.</p>
          <input
            ref={field}
            className="field"
            type="email"
            aria-label="Email"
            placeholder="you@example.com"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
            onKeyDown={onEnter(send)}
          />
          {error}
          <div className="sheet-actions">
            <button type="button" className="ghost centered" onClick={onClose}>
              Not now
            </button>
            <button type="button" className="primary" disabled={email.trim() === '' || acct.busy === 'code'} onClick={() => void send()}>
              {acct.busy === 'code' ? 'Sending…' : 'Send code'}
            </button>
          </div>
        </>
      ) : (
        <>
          <h2>Check your email</h2>
          <p className="sheet-sub">
            We sent a 6-digit code to {email}. Opening the link in that email signs you in here too.
          </p>
          <input
            ref={field}
            className="field code"
            inputMode="numeric"
            autoComplete="one-time-code"
            aria-label="Code"
            placeholder="000000"
            maxLength={6}
            value={code}
            onChange={(e) => setCode(e.target.value.replace(/[^0-9]/g, '').slice(0, 6))}
            onKeyDown={onEnter(confirm)}
          />
          {error}
          <div className="sheet-actions">
            <button
              type="button"
              className="ghost centered"
              onClick={() => {
                acct.cancelSignIn()
                setStep('email')
              }}
            >
              Back
            </button>
            <button type="button" className="primary" disabled={code.length !== 6 || acct.busy === 'verify'} onClick={() => void confirm()}>
              {acct.busy === 'verify' ? 'Verifying…' : 'Sign in'}
            </button>
          </div>
        </>
      )}
    </Sheet>
  )
}
