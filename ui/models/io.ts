// The model library's outside world, passed in so that tests can put a
// fake bridge, fetch, clock and storage in its place: the native commands
// and events, the shell's file access, the page's fetch, the clock, the
// app-data folder's absolute path and the page's local storage.

import {
  invokeCommand,
  invokeFs,
  invokePlugin,
  type FsCommand,
  type FsCommands,
  listenEvent,
  type CommandArgs,
  type CommandName,
  type CommandResult,
  type EventHandler,
  type EventName,
  type ServerStatus,
} from '../shell/bridge'
import type { KeyValueStorage } from '../shell/storage'

export interface Clock {
  now(): number
  setTimeout(fn: () => void, ms: number): unknown
  clearTimeout(handle: unknown): void
}

export const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
}

export interface ModelsIo {
  invoke<K extends CommandName>(name: K, args: CommandArgs<K>): Promise<CommandResult<K>>
  listen<E extends EventName>(name: E, handler: EventHandler<E>): Promise<() => void>
  /** A command of the shell's file-access plug-in ("exists", "stat", "remove"). */
  fs<K extends FsCommand>(command: K, args: FsCommands[K]): Promise<unknown>
  fetch: typeof fetch
  clock: Clock
  /** The app-data folder's absolute path, for the engine's file arguments. */
  appDataDir(): Promise<string>
  /** The page's local storage (the stored catalogue and the settings), or null when there is none. */
  storage: KeyValueStorage | null
}

/** `start_server` and `server_status` also answer the engine's per-start key. */
export type EngineStatus = ServerStatus & { apiKey?: string | null }

let appData: Promise<string> | null = null

/**
 * The app-data folder, asked once of the shell's path plug-in and kept;
 * a failed answer is not kept, so the next load asks again.
 */
function realAppDataDir(): Promise<string> {
  if (!appData) {
    appData = invokePlugin('path', 'app-data-dir', {}).then((value) => {
      if (typeof value !== 'string' || !value.startsWith('/')) throw new Error('could not resolve the app-data folder')
      return value
    })
    appData.catch(() => {
      appData = null
    })
  }
  return appData
}

/** The real outside world over the page's local storage (taken once, at start-up). */
export function realIo(storage: KeyValueStorage | null): ModelsIo {
  return {
    invoke: invokeCommand,
    listen: listenEvent,
    fs: (command, args) => invokeFs(command, args),
    fetch: (input, init) => globalThis.fetch(input, init),
    clock: realClock,
    appDataDir: realAppDataDir,
    storage,
  }
}
