import { act } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { startPage } from './start'

describe('startPage', () => {
  it('copies legacy keys, then draws the frame into the root element', async () => {
    window.localStorage.setItem('stillwater:onboarded:v1', '1')
    const container = document.createElement('div')
    document.body.append(container)
    const root = await act(async () => startPage(container))
    expect(window.localStorage.getItem('kelo:onboarded:v1')).toBe('1')
    expect(container.querySelector('.app > .sidebar')).not.toBeNull()
    expect(container.querySelector('.app .main > .topbar + .stage')).not.toBeNull()
    expect(container.textContent).toContain('Kelo')
    act(() => root.unmount())
    container.remove()
  })
})
