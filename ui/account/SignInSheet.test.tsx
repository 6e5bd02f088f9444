import { act, fireEvent, render, screen } from '@testing-library/react'
import { useState } from 'react'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { CONSENT_KEY, NetworkStore, purposeDomain } from '../shell/network'
import { NetworkProvider } from '../shell/NetworkProvider'
import { MemoryStorage } from '../test/memoryStorage'
import { CODE_PROBLEM, EMAIL_PROBLEM } from './api'
import { FakeService, FakeTokens } from './fakeService'
import { SignInSheet } from './SignInSheet'
import { AccountStore } from './store'
import { useAccount } from './useAccount'

let storage: MemoryStorage
let service: FakeService
let network: NetworkStore
let store: AccountStore
let closed: number

function Harness() {
  const acct = useAccount(storage, store)
  const [open, setOpen] = useState(true)
  return (
    <>
      <output aria-label="signed in as">{acct.account.email ?? ''}</output>
      {open && (
        <SignInSheet
          acct={acct}
          onClose={() => {
            closed++
            setOpen(false)
          }}
        />
      )}
    </>
  )
}

function draw({ allow = true } = {}) {
  if (allow) storage.setItem(CONSENT_KEY, JSON.stringify({ [purposeDomain('sign-in')]: true }))
  network = new NetworkStore(storage)
  store = new AccountStore({ network, storage, io: { fetch: service.fetch, base: 'http://service.test' }, tokens: new FakeTokens() })
  render(
    <NetworkProvider store={network}>
      <Harness />
    </NetworkProvider>,
  )
}

const emailField = () => screen.getByRole('textbox', { name: 'Email' })
const codeField = () => screen.getByRole('textbox', { name: 'Code' })
const button = (name: string) => screen.getByRole('button', { name })
const settle = () => act(async () => {})

async function toCodeStep(email = 'ada@example.com') {
  fireEvent.change(emailField(), { target: { value: email } })
  fireEvent.click(button('Send code'))
  await settle()
  expect(screen.getByRole('heading', { name: 'Check your email' })).toBeTruthy()
}

beforeEach(() => {
  storage = new MemoryStorage()
  service = new FakeService()
  closed = 0
})

describe('the e-mail step', () => {
  it('opens with the field focused and Send code disabled until something is typed', () => {
    draw()
    expect(screen.getByRole('heading', { name: 'Sign in' })).toBeTruthy()
    expect(screen.getByText('Optional. An account syncs chats between your machines. The app is fully usable without one.')).toBeTruthy()
    expect(document.activeElement).toBe(emailField())
    expect((button('Send code') as HTMLButtonElement).disabled).toBe(true)
    fireEvent.change(emailField(), { target: { value: '  ' } })
    expect((button('Send code') as HTMLButtonElement).disabled).toBe(true)
    fireEvent.change(emailField(), { target: { value: 'a' } })
    expect((button('Send code') as HTMLButtonElement).disabled).toBe(false)
  })

  it('Enter in an empty field still checks, and shows the problem', async () => {
    draw()
    fireEvent.keyDown(emailField(), { key: 'Enter' })
    await settle()
    expect(screen.getByText(EMAIL_PROBLEM).className).toBe('error')
    expect(service.sent).toEqual([])
  })

  it('reads "Sending…" while the code is requested, then moves to the code step', async () => {
    draw()
    service.hold('start')
    fireEvent.change(emailField(), { target: { value: 'ada@example.com' } })
    fireEvent.keyDown(emailField(), { key: 'Enter' })
    await settle()
    expect((button('Sending…') as HTMLButtonElement).disabled).toBe(true)
    service.release('start')
    await settle()
    expect(screen.getByText('We sent a 6-digit code to ada@example.com. Opening the link in that email signs you in here too.')).toBeTruthy()
    expect(document.activeElement).toBe(codeField())
  })

  it('a refused consent leaves the e-mail step without an error', async () => {
    draw({ allow: false })
    fireEvent.change(emailField(), { target: { value: 'ada@example.com' } })
    fireEvent.click(button('Send code'))
    await settle()
    act(() => network.resolvePending(false, false))
    await settle()
    expect(screen.getByRole('heading', { name: 'Sign in' })).toBeTruthy()
    expect(document.querySelector('.error')).toBeNull()
    expect(service.sent).toEqual([])
  })

  it('Not now closes the sheet', () => {
    draw()
    fireEvent.click(button('Not now'))
    expect(closed).toBe(1)
  })
})

describe('the code step', () => {
  it('keeps only digits, six at most, and enables Sign in at six', async () => {
    draw()
    await toCodeStep()
    fireEvent.change(codeField(), { target: { value: '1a2 3-45' } })
    expect((codeField() as HTMLInputElement).value).toBe('12345')
    expect((button('Sign in') as HTMLButtonElement).disabled).toBe(true)
    fireEvent.keyDown(codeField(), { key: 'Enter' })
    await settle()
    expect(screen.getByText(CODE_PROBLEM)).toBeTruthy()
    fireEvent.change(codeField(), { target: { value: '1234567' } })
    expect((codeField() as HTMLInputElement).value).toBe('123456')
    expect((button('Sign in') as HTMLButtonElement).disabled).toBe(false)
  })

  it('a right code signs in and closes the sheet', async () => {
    draw()
    await toCodeStep()
    fireEvent.change(codeField(), { target: { value: '123456' } })
    fireEvent.click(button('Sign in'))
    await settle()
    expect(closed).toBe(1)
    expect(screen.getByRole('status', { name: 'signed in as' }).textContent).toBe('Ada@Example.com')
  })

  it('a wrong code shows the service\'s text and stays', async () => {
    draw()
    await toCodeStep()
    service.answer('verify', { status: 401, body: { error: 'That code is not right.' } })
    fireEvent.change(codeField(), { target: { value: '000000' } })
    fireEvent.keyDown(codeField(), { key: 'Enter' })
    await settle()
    expect(screen.getByText('That code is not right.')).toBeTruthy()
    expect(closed).toBe(0)
  })

  it('Back mid-flight returns to the e-mail step with both texts kept, and the late answer signs nobody in', async () => {
    draw()
    await toCodeStep('ada@example.com')
    service.hold('verify')
    fireEvent.change(codeField(), { target: { value: '123456' } })
    fireEvent.click(button('Sign in'))
    await settle()
    expect((button('Verifying…') as HTMLButtonElement).disabled).toBe(true)
    fireEvent.click(button('Back'))
    expect((emailField() as HTMLInputElement).value).toBe('ada@example.com')
    service.release('verify')
    await settle()
    expect(screen.getByRole('status', { name: 'signed in as' }).textContent).toBe('')
    expect(closed).toBe(0)
    await toCodeStep('ada@example.com')
    expect((codeField() as HTMLInputElement).value).toBe('123456')
  })

  it('a sign-in through the mailed link shows while the sheet stays on the code step', async () => {
    vi.useFakeTimers()
    try {
      draw()
      service.answer('poll', { status: 200, body: { token: 'link', email: 'ada@example.com' } })
      await toCodeStep()
      await act(() => vi.advanceTimersByTimeAsync(2500))
      expect(screen.getByRole('status', { name: 'signed in as' }).textContent).toBe('ada@example.com')
      expect(screen.getByRole('heading', { name: 'Check your email' })).toBeTruthy()
      fireEvent.change(codeField(), { target: { value: '123456' } })
      fireEvent.click(button('Sign in'))
      await settle()
      expect(screen.getByText('Ask for a new code.')).toBeTruthy()
    } finally {
      vi.useRealTimers()
    }
  })
})
