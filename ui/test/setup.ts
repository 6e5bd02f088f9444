import { cleanup } from '@testing-library/react'
import { afterEach } from 'vitest'
import { setBridge } from '../shell/bridge'
import { setStorage } from '../shell/storage'

afterEach(() => {
  cleanup()
  setBridge(null)
  setStorage(null)
  window.localStorage.clear()
})
