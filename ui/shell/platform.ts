// Every text that differs by platform, in one place. This is the Linux
// edition: shortcuts use Ctrl, and the machine is "this computer".

/** The key cap of the shortcut modifier. */
export const MOD_KEY = 'Ctrl'

/** What the interface calls the user's machine in its sentences. */
export const THIS_MACHINE = 'this computer'

/** The key caps of a shortcut with the modifier, as ["Ctrl", "D"]. */
export function shortcutKeys(key: string): string[] {
  return [MOD_KEY, key]
}
