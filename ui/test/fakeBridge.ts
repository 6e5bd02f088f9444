import type { CommandArgs, CommandName, CommandResult, KeloBridge } from '../shell/bridge'

type Responder = (args: Record<string, unknown>, bytes?: Uint8Array) => unknown | Promise<unknown>

export interface RecordedCall {
  name: string
  args: Record<string, unknown>
}

/**
 * A stand-in for the injected `window.__KELO__`: records every call,
 * answers from per-command responders (an unknown name is refused the way
 * the native dispatcher refuses it) and delivers emitted events to the
 * registered handlers.
 */
export class FakeBridge implements KeloBridge {
  readonly calls: RecordedCall[] = []
  private responders = new Map<string, Responder>()
  private handlers = new Map<string, Set<(event: { payload: unknown }) => void>>()

  /**
   * Answers `name` with fn's value; a thrown value or rejection becomes the
   * call's rejection. A command's responder takes its arguments and gives
   * its reply as the bridge types them; a plug-in's ("plugin:fs|stat") is untyped.
   */
  on<K extends CommandName>(name: K, fn: (args: CommandArgs<K>, bytes?: Uint8Array) => CommandResult<K> | Promise<CommandResult<K>>): this
  on(name: `plugin:${string}`, fn: Responder): this
  on(name: string, fn: Responder): this {
    this.responders.set(name, fn)
    return this
  }

  invoke(name: string, args: object, bytes?: Uint8Array): Promise<unknown> {
    const copy = structuredClone(args) as Record<string, unknown>
    this.calls.push({ name, args: copy })
    const responder = this.responders.get(name)
    if (!responder) return Promise.reject(`Command ${name} not found`)
    try {
      return Promise.resolve(responder(copy, bytes))
    } catch (error) {
      return Promise.reject(error)
    }
  }

  listen(name: string, handler: (event: { payload: unknown }) => void): Promise<() => void> {
    let set = this.handlers.get(name)
    if (!set) this.handlers.set(name, (set = new Set()))
    // Each registration is its own, even for the same function.
    const own = (event: { payload: unknown }) => handler(event)
    set.add(own)
    return Promise.resolve(() => {
      set.delete(own)
    })
  }

  /** Sends an event to every handler registered for it; returns how many got it. */
  emit(name: string, payload: unknown): number {
    const set = [...(this.handlers.get(name) ?? [])]
    for (const handler of set) handler({ payload: structuredClone(payload) })
    return set.length
  }

  listenerCount(name: string): number {
    return this.handlers.get(name)?.size ?? 0
  }

  callsOf(name: string): RecordedCall[] {
    return this.calls.filter((c) => c.name === name)
  }
}
