// The account record the screens read. Signing in and sync come with the
// account module; until then every start is signed out with sync off.

export interface AccountRecord {
  /** The signed-in address, or null when signed out. */
  email: string | null
  syncEnabled: boolean
  /** When sync last ran (milliseconds since the epoch), or null. */
  lastSyncedAt: number | null
}

export const SIGNED_OUT: AccountRecord = Object.freeze({ email: null, syncEnabled: false, lastSyncedAt: null })
