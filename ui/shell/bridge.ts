// The page's two calls into the native side. The native side injects a
// frozen `window.__KELO__` at document start (top frame only); every
// module goes through `invokeCommand` and `listenEvent` below, never
// through that object, so tests can put a fake bridge in its place.

/** What the native side injects as `window.__KELO__`. */
export interface KeloBridge {
  /** Resolves with the JSON reply (null for no result) or an ArrayBuffer
   *  for raw-bytes replies; rejects with the error text itself. */
  invoke(name: string, args: object, bytes?: Uint8Array): Promise<unknown>
  /** Resolves, once the handler is registered, to its remove function. */
  listen(name: string, handler: (event: { payload: unknown }) => void): Promise<() => void>
}

declare global {
  interface Window {
    __KELO__?: KeloBridge
  }
}

// ---- Replies and payloads -------------------------------------------------

export interface Manifest {
  version: string
  archive: string
  sha256: string
  size: number
  url: string
}

export interface ServerStatus {
  running: boolean
  port: number
  model: string | null
  projector: string | null
  context: number
}

export interface ServerLog {
  lines: string[]
  exit: string | null
}

export interface MemoryReport {
  total: number
  available: number
  pressure: number
  swapUsed: number
  model: number
  app: number
  ok: boolean
}

export interface LoadedVoice {
  file: string
  bytes: number
}

/** Payload of "download://progress": the bytes of one file. */
export interface Progress {
  id: string
  received: number
  total: number
  bytesPerSec: number
}

/** Payload of "download://finished": exactly one per started download. */
export interface Finished {
  id: string
  ok: boolean
  cancelled: boolean
  error: string | null
}

/** Payload of "voice://level". */
export interface Level {
  level: number
  seconds: number
}

/** Payload of "updater://progress": the download of the update held under `rid`. */
export interface UpdateProgress {
  rid: number
  event: 'Started' | 'Progress' | 'Finished'
  contentLength?: number | null
  chunkLength?: number
}

/** Payload of "window://drag-drop": files dragged over the window or dropped on it. */
export interface DragDrop {
  type: 'enter' | 'over' | 'leave' | 'drop'
  /** Absolute paths; filled on "drop" only. */
  paths: string[]
}

type NoArgs = Record<string, never>

/** The 24 commands: their argument objects and their replies, as config/commands.json lists them (shell/contract.test.ts checks both agree). */
export interface Commands {
  licenses: { args: NoArgs; result: string }
  store_session_token: { args: { token: string }; result: null }
  load_session_token: { args: NoArgs; result: string | null }
  clear_session_token: { args: NoArgs; result: null }
  download_start: {
    args: { id: string; url: string; filename: string; expectedSize: number; dir?: string | null }
    result: null
  }
  download_cancel: { args: { id: string }; result: null }
  runtime_ready: { args: NoArgs; result: boolean }
  runtime_manifest: { args: NoArgs; result: Manifest }
  runtime_install: { args: NoArgs; result: null }
  start_server: {
    args: {
      modelPath: string
      projectorPath?: string | null
      contextSize: number
      gpuLayers: number
      reasoningBudget: number
    }
    result: ServerStatus
  }
  stop_server: { args: NoArgs; result: null }
  server_status: { args: NoArgs; result: ServerStatus }
  server_log: { args: NoArgs; result: ServerLog }
  server_memory: { args: NoArgs; result: number }
  system_memory: { args: NoArgs; result: number }
  memory_report: { args: NoArgs; result: MemoryReport }
  read_dropped_file: { args: { path: string; maxBytes: number }; result: ArrayBuffer }
  voice_model_ready: { args: { file: string }; result: boolean }
  voice_start: { args: NoArgs; result: null }
  voice_stop: { args: { file: string }; result: string }
  voice_cancel: { args: NoArgs; result: null }
  voice_unload: { args: NoArgs; result: null }
  voice_loaded: { args: NoArgs; result: LoadedVoice | null }
  voice_delete: { args: { file: string }; result: null }
}

export type CommandName = keyof Commands
export type CommandArgs<K extends CommandName> = Commands[K]['args']
export type CommandResult<K extends CommandName> = Commands[K]['result']

/** The native events and their payloads, as config/commands.json lists them. */
export interface Events {
  'download://progress': Progress
  'download://finished': Finished
  'voice://level': Level
  'voice://full': null
  'voice://error': string
  'updater://progress': UpdateProgress
  'window://drag-drop': DragDrop
  'menu:new-chat': null
  'menu:toggle-models': null
  'menu:dictate': null
  'menu:check-updates': null
}

export type EventName = keyof Events
export type EventHandler<E extends EventName> = (event: { payload: Events[E] }) => void

// ---- The bridge in use ----------------------------------------------------

/** The text a call rejects with when the page has no native side. */
export const NO_BRIDGE_TEXT = "Kelo's native side is not available: this page is not running inside the Kelo window"

let override: KeloBridge | null = null

/** Puts a bridge in place of `window.__KELO__` (tests); null restores it. */
export function setBridge(bridge: KeloBridge | null): void {
  override = bridge
}

function currentBridge(): KeloBridge | null {
  if (override) return override
  if (typeof window === 'undefined') return null
  return window.__KELO__ ?? null
}

/**
 * Calls one of the 24 native commands. Resolves with its reply; rejects
 * with the command's error text (a string), also when there is no native
 * side at all.
 */
export function invokeCommand<K extends CommandName>(name: K, args: CommandArgs<K>): Promise<CommandResult<K>> {
  return invokeRaw(name, args) as Promise<CommandResult<K>>
}

/**
 * Calls a shell plug-in's command ("plugin:<plugin>|<command>") through
 * the same bridge, with the same reply and error forms; `bytes` travel raw
 * beside the arguments (file writes).
 */
export function invokePlugin(plugin: string, command: string, args: object = {}, bytes?: Uint8Array): Promise<unknown> {
  return invokeRaw(`plugin:${plugin}|${command}`, args, bytes)
}

/** The file plug-in's commands and their arguments (paths relative to the app-data folder). */
export interface FsCommands {
  exists: { path: string }
  stat: { path: string }
  remove: { path: string }
  mkdir: { path: string }
  'read-dir': { path: string }
  'read-file': { path: string }
  'write-file': { path: string }
  rename: { from: string; to: string }
}
export type FsCommand = keyof FsCommands

/** Calls the file plug-in: the one way the page's modules reach their files. */
export function invokeFs<K extends FsCommand>(command: K, args: FsCommands[K], bytes?: Uint8Array): Promise<unknown> {
  return invokePlugin('fs', command, args, bytes)
}

function invokeRaw(name: string, args: object, bytes?: Uint8Array): Promise<unknown> {
  const bridge = currentBridge()
  if (!bridge) return Promise.reject(NO_BRIDGE_TEXT)
  try {
    return Promise.resolve(bytes === undefined ? bridge.invoke(name, args) : bridge.invoke(name, args, bytes))
  } catch (error) {
    // A bridge that throws instead of rejecting still answers as a rejection.
    return Promise.reject(errorText(error))
  }
}

/**
 * Registers a handler for a native event. Resolves to the function that
 * removes it. Without a native side no event can ever arrive, so it
 * resolves to a remover that does nothing (callers need no special case).
 */
export function listenEvent<E extends EventName>(name: E, handler: EventHandler<E>): Promise<() => void> {
  const bridge = currentBridge()
  if (!bridge) return Promise.resolve(() => {})
  return bridge.listen(name, handler as (event: { payload: unknown }) => void)
}

/**
 * The text of a failure: an error object's message, else the value's
 * string form (the bridge rejects with the text itself).
 */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string')
    return (error as { message: string }).message
  return String(error)
}
