// The date forms (Intl.DateTimeFormat) a piece of code makes.

/** Counts the date forms made while `run` runs. */
export function datesMadeIn(run: () => void): number {
  const page = Intl as { DateTimeFormat: typeof Intl.DateTimeFormat }
  const real = page.DateTimeFormat
  let made = 0
  page.DateTimeFormat = new Proxy(real, {
    construct(target, args) {
      made++
      return Reflect.construct(target, args)
    },
  })
  try {
    run()
  } finally {
    page.DateTimeFormat = real
  }
  return made
}
