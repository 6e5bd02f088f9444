import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vitest/config'

// The outside addresses come from the same file as the native side's
// security policy, so the page and the policy can never disagree.
// KELO_SERVICES picks the set: "release" (default) or "local" (the
// stand-in server on 127.0.0.1 used by tests and the demo build).
function serviceSettings(): { api: string; site: string; hub: string } {
  const configPath = fileURLToPath(new URL('../config/kelo.json', import.meta.url))
  const config = JSON.parse(readFileSync(configPath, 'utf8'))
  // Unit tests always see the release set, so their expectations hold
  // whatever set the surrounding build uses.
  const name = process.env.VITEST ? 'release' : process.env.KELO_SERVICES || 'release'
  const services = config.services?.[name]
  if (!services) throw new Error(`KELO_SERVICES names no service set in ${configPath}: ${name}`)
  for (const key of ['api', 'site', 'hub'] as const) {
    if (typeof services[key] !== 'string' || services[key] === '')
      throw new Error(`services.${name}.${key} is missing in ${configPath}`)
  }
  return { api: services.api, site: services.site, hub: services.hub }
}

// Local builds (tests and the demo) also carry the end-to-end test pages;
// release builds have the one page only (Vite's default input).
const pages =
  !process.env.VITEST && process.env.KELO_SERVICES === 'local'
    ? {
        index: fileURLToPath(new URL('./index.html', import.meta.url)),
        placement: fileURLToPath(new URL('./e2e/placement.html', import.meta.url)),
      }
    : undefined

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/',
  define: {
    __KELO_SERVICES__: JSON.stringify(serviceSettings()),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // The page runs under default-src 'self' with only the script files'
    // digests allowed: nothing may be inlined into index.html.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    target: 'es2022',
    rolldownOptions: { input: pages },
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./test/setup.ts'],
    include: ['**/*.test.ts', '**/*.test.tsx'],
    exclude: ['node_modules/**', 'dist/**'],
  },
})
