import { act, fireEvent, render, screen } from '@testing-library/react'
import { useEffect } from 'react'
import { beforeEach, describe, expect, it } from 'vitest'
import { MemoryStorage } from '../test/memoryStorage'
import { AppShell } from './AppShell'
import { ConsentDialog } from './ConsentDialog'
import { CONSENT_KEY, NetworkStore, type NetworkPurposeKey } from './network'
import { NetworkProvider, useNetwork } from './NetworkProvider'

function renderGate(store: NetworkStore) {
  return render(
    <NetworkProvider store={store}>
      <ConsentDialog />
    </NetworkProvider>,
  )
}

function ask(store: NetworkStore, purpose: NetworkPurposeKey): { answer: boolean | undefined } {
  const result: { answer: boolean | undefined } = { answer: undefined }
  act(() => {
    void store.request(purpose).then((a) => (result.answer = a))
  })
  return result
}

const checkbox = () => screen.getByRole('checkbox') as HTMLInputElement

describe('ConsentDialog', () => {
  let storage: MemoryStorage
  beforeEach(() => {
    storage = new MemoryStorage()
  })

  it('shows nothing while no request is pending', () => {
    const { container } = renderGate(new NetworkStore(storage))
    expect(container.innerHTML).toBe('')
  })

  it('draws the purpose: badge, title, host, what is and is not sent, the checkbox and the note', () => {
    const store = new NetworkStore(storage)
    renderGate(store)
    ask(store, 'catalog')
    expect(screen.getByRole('alertdialog')).toHaveProperty('className', 'net-card')
    expect(document.querySelector('.net-backdrop > .net-card')).not.toBeNull()
    expect(document.querySelector('.net-badge')?.textContent).toBe('NETWORK REQUEST')
    expect(screen.getByRole('heading').textContent).toBe('Check the model list')
    expect(document.querySelector('code.net-host')?.textContent).toBe('api.trykelo.ai')
    const blocks = [...document.querySelectorAll('.net-block')].map((b) => [
      b.querySelector('.net-label')?.textContent,
      b.textContent?.replace(b.querySelector('.net-label')?.textContent ?? '', ''),
    ])
    expect(blocks).toEqual([
      ['What is sent', 'One small file describing the models on offer: their sizes, licences and how popular they are.'],
      ['What is not', 'No account, no identifiers, nothing you have typed.'],
    ])
    expect(document.querySelector('.net-check-text')?.textContent).toBe("Always allow trykelo.ai, don't ask again")
    expect(document.querySelector('.net-check-sub')?.textContent).toBe(
      'This also covers download the inference engine, check for a new version, sign in and sync chats. You can change it later in Preferences.',
    )
    expect(checkbox().checked).toBe(false)
    const buttons = [...document.querySelectorAll('.net-actions button')].map((b) => [b.className, b.textContent])
    expect(buttons).toEqual([
      ['ghost', "Don't allow"],
      ['primary', 'Allow'],
    ])
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Allow' }))
  })

  it('without other purposes on its domain the note reads "You can change this later in Preferences"', () => {
    const store = new NetworkStore(storage)
    renderGate(store)
    ask(store, 'model-download')
    expect(document.querySelector('.net-check-text')?.textContent).toBe("Always allow huggingface.co, don't ask again")
    expect(document.querySelector('.net-check-sub')?.textContent).toBe('You can change this later in Preferences')
  })

  it('Allow with the box ticked remembers the domain; the next queued request starts unticked', async () => {
    const store = new NetworkStore(storage)
    renderGate(store)
    const first = ask(store, 'catalog')
    const second = ask(store, 'engine')
    fireEvent.click(checkbox())
    expect(checkbox().checked).toBe(true)
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Allow' })))
    expect(first.answer).toBe(true)
    expect(JSON.parse(storage.getItem(CONSENT_KEY)!)).toEqual({ 'trykelo.ai': true })
    expect(screen.getByRole('heading').textContent).toBe('Download the inference engine')
    expect(checkbox().checked).toBe(false)
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Allow' }))
    await act(async () => fireEvent.click(screen.getByRole('button', { name: "Don't allow" })))
    expect(second.answer).toBe(false)
    expect(document.querySelector('.net-backdrop')).toBeNull()
  })

  it('Allow without the box answers yes once and remembers nothing', async () => {
    const store = new NetworkStore(storage)
    renderGate(store)
    const answer = ask(store, 'sign-in')
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Allow' })))
    expect(answer.answer).toBe(true)
    expect(storage.getItem(CONSENT_KEY)).toBeNull()
  })

  it('Escape anywhere refuses, and does not reach the handlers beneath the dialog', async () => {
    const store = new NetworkStore(storage)
    const beneath: string[] = []
    function Sheet() {
      const { pending } = useNetwork()
      useEffect(() => {
        const onKey = (e: KeyboardEvent) => {
          if (e.key === 'Escape' && !pending) beneath.push('sheet closed')
        }
        window.addEventListener('keydown', onKey)
        return () => window.removeEventListener('keydown', onKey)
      }, [pending])
      return <div className="sheet">sign-in sheet</div>
    }
    render(
      <NetworkProvider store={store}>
        <Sheet />
        <ConsentDialog />
      </NetworkProvider>,
    )
    const answer = ask(store, 'sign-in')
    await act(async () => fireEvent.keyDown(document.body, { key: 'Escape' }))
    expect(answer.answer).toBe(false)
    expect(document.querySelector('.net-backdrop')).toBeNull()
    expect(screen.getByText('sign-in sheet')).not.toBeNull()
    expect(beneath).toEqual([])
    // With no request pending, Escape is left to the others again.
    fireEvent.keyDown(document.body, { key: 'Escape' })
    expect(beneath).toEqual(['sheet closed'])
  })

  it('other keys leave the dialog open', () => {
    const store = new NetworkStore(storage)
    renderGate(store)
    ask(store, 'sync')
    fireEvent.keyDown(document.body, { key: 'Enter' })
    fireEvent.keyDown(document.body, { key: 'a' })
    expect(document.querySelector('.net-backdrop')).not.toBeNull()
  })
})

describe('useNetwork', () => {
  it('throws outside the provider, so the frame fails at once', () => {
    const quiet = console.error
    console.error = () => {}
    try {
      expect(() => render(<AppShell storage={new MemoryStorage()} />)).toThrow('useNetwork must be used inside NetworkProvider')
    } finally {
      console.error = quiet
    }
  })
})
