import { cleanup } from '@testing-library/react'
import { afterEach } from 'vitest'
import { setBridge } from '../shell/bridge'

afterEach(() => {
  cleanup()
  setBridge(null)
  window.localStorage.clear()
})
