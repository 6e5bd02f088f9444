// Checks the built page against what the window's security policy
// allows: default-src 'self', with only the script files' digests added.
// Fails the build when index.html (or, in a local build, an end-to-end
// test page under e2e/) carries any inline script or style, and when a
// release build carries the test pages at all.
import { readFileSync, existsSync, readdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'

const dist = fileURLToPath(new URL('../dist/', import.meta.url))
const testPages = existsSync(dist + 'e2e') ? readdirSync(dist + 'e2e').filter((f) => f.endsWith('.html')) : []
let failed = false
if (testPages.length && process.env.KELO_SERVICES !== 'local') {
  console.error('dist/e2e/ holds test pages, but this is not a local build')
  failed = true
}
for (const page of ['index.html', ...testPages.map((f) => 'e2e/' + f)]) failed = !checkPage(page) || failed
if (failed) process.exit(1)

function checkPage(page) {
  const html = readFileSync(dist + page, 'utf8')
  const problems = []

  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)]
  for (const [, attrs, body] of scripts) {
    if (body.trim() !== '') problems.push('an inline script')
    if (!/\btype="module"/.test(attrs)) problems.push(`a script that is not a module: ${attrs.trim()}`)
    if (!/\bsrc="\/assets\/[^"]+-[A-Za-z0-9_-]{6,}\.js"/.test(attrs)) problems.push(`a script outside /assets/ or without a hashed name: ${attrs.trim()}`)
  }
  if (scripts.length !== 1) problems.push(`${scripts.length} script elements (want one module script)`)

  if (/<style\b/i.test(html)) problems.push('an inline style element')
  if (/\sstyle\s*=/i.test(html)) problems.push('a style attribute')
  if (/\son[a-z]+\s*=/i.test(html)) problems.push('an inline event handler')

  const sheets = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/gi)]
  if (sheets.length !== 1) problems.push(`${sheets.length} stylesheets (want one)`)
  for (const [tag] of sheets) {
    if (!/href="\/assets\/[^"]+-[A-Za-z0-9_-]{6,}\.css"/.test(tag)) problems.push(`a stylesheet outside /assets/ or without a hashed name: ${tag}`)
  }

  if (!/<html lang="en">/.test(html)) problems.push('the document language is not "en"')
  if (!/<meta charset="UTF-8"/i.test(html)) problems.push('no UTF-8 charset')
  if (!/<meta name="viewport" content="width=device-width, initial-scale=1.0"/.test(html)) problems.push('no device-width viewport')
  if (!/<div id="root"><\/div>/.test(html)) problems.push('no single empty root element')

  for (const m of html.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)) {
    if (!existsSync(dist + m[1].slice(1))) problems.push(`missing file ${m[1]}`)
  }

  if (problems.length) {
    console.error(`dist/${page} breaks the page policy:\n  ` + problems.join('\n  '))
    return false
  }
  console.log(`dist/${page}: one module script, one stylesheet, nothing inline`)
  return true
}
