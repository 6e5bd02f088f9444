#!/usr/bin/env node
// Writes NOTICE: the licence of every piece of outside software the
// application ships, taken from the very sources the build uses:
//   - llama.cpp (the engine) and the ggml and vendored libraries in its tree,
//     read from the git bundle of the pinned node-llama-cpp package;
//   - whisper.cpp and its ggml, from the pinned nodejs-whisper package;
//   - the page's runtime packages: every package of ui/package-lock.json
//     that is not a development package, with the licence files it installed
//     under ui/node_modules.
// A missing source or licence file stops the build: a NOTICE that leaves
// something out must not ship.
//
// Usage: make-notice.mjs --llama DIR --whisper DIR --ui DIR --out FILE

import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { basename, join } from 'node:path'

function options(argv) {
  const out = {}
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || argv[i + 1] === undefined) throw new Error(`make-notice: bad argument ${argv[i]}`)
    out[argv[i].slice(2)] = argv[i + 1]
  }
  for (const key of ['llama', 'whisper', 'ui', 'out']) if (!out[key]) throw new Error(`make-notice: --${key} is missing`)
  return out
}

const LICENCE_FILE = /^(licen[cs]e|copying|notice)([.-].*)?$/i
const rule = '='.repeat(72)
const thin = '-'.repeat(72)

function section({ name, version, origin, licence, texts, note }) {
  const head = [rule, `${name}${version ? ` ${version}` : ''}`, `Source: ${origin}`]
  if (licence) head.push(`License: ${licence}`)
  if (note) head.push(note)
  const body = texts.map(({ file, text }) => `${thin}\n${file}\n\n${text.replace(/\s+$/, '')}\n`).join('\n')
  return `${head.join('\n')}\n${body}`
}

// llama.cpp: the tree is in a git bundle; a bare clone reads files from it
// without checking anything out.
function llamaSections(pkgDir) {
  const bundle = join(pkgDir, 'llama', 'gitRelease.bundle')
  const info = JSON.parse(readFileSync(join(pkgDir, 'llama', 'llama.cpp.info.json'), 'utf8'))
  const pkg = JSON.parse(readFileSync(join(pkgDir, 'package.json'), 'utf8'))
  const tmp = mkdtempSync(join(tmpdir(), 'kelo-notice-'))
  try {
    const git = (...args) => execFileSync('git', ['--git-dir', join(tmp, 'tree.git'), ...args], { encoding: 'utf8', maxBuffer: 64 << 20 })
    execFileSync('git', ['clone', '--quiet', '--bare', bundle, join(tmp, 'tree.git')])
    const commit = git('rev-parse', 'HEAD').trim()
    const files = git('ls-tree', '-r', '--name-only', 'HEAD').split('\n').filter(Boolean)
    const show = (file) => ({ file, text: git('show', `HEAD:${file}`) })
    const origin = `${info.llamaCppGithubRepo} ${info.tag} (commit ${commit}), carried by the npm package ${pkg.name}@${pkg.version}`
    const root = show('LICENSE')
    const out = [
      section({ name: 'llama.cpp', version: info.tag, origin, texts: [root] }),
      section({ name: 'ggml', version: `(in the llama.cpp tree, ggml/)`, origin, note: 'Covered by the llama.cpp licence above.', texts: [root] }),
    ]
    // The libraries vendored into the tree that the engine links.
    const vendored = files.filter((f) => (f.startsWith('vendor/') || f.startsWith('licenses/')) && LICENCE_FILE.test(basename(f)))
    const vendorDirs = [...new Set(files.filter((f) => f.startsWith('vendor/') && f.split('/').length > 2).map((f) => f.split('/').slice(0, 2).join('/')))]
    for (const file of vendored) out.push(section({ name: file.replace(/\/[^/]*$/, ''), origin: `the llama.cpp tree, ${file}`, texts: [show(file)] }))
    for (const dir of vendorDirs) {
      if (vendored.some((f) => f.startsWith(`${dir}/`))) continue
      const sources = files.filter((f) => f.startsWith(`${dir}/`) && /\.(h|hpp|c|cpp)$/.test(f))
      out.push(
        section({
          name: dir,
          origin: `the llama.cpp tree, ${dir}/`,
          note: `Its licence is stated in its source files: ${sources.join(', ')}.`,
          texts: sources.map((f) => ({ file: f, text: licenceBlock(show(f).text) })).filter((t) => t.text !== '').slice(0, 1),
        }),
      )
    }
    return out
  } finally {
    rmSync(tmp, { recursive: true, force: true })
  }
}

// The comment of a single-header library that holds its licence: the
// block comment (or run of line comments) around the last line that states one.
function licenceBlock(text) {
  const lines = text.split('\n')
  const states = /licen[cs]e|permission is hereby granted|unencumbered|public domain/i
  let at = -1
  for (let i = lines.length - 1; i >= 0 && at < 0; i--) if (states.test(lines[i])) at = i
  if (at < 0) return ''
  let open = -1
  for (let i = at; i >= 0; i--) {
    if (i < at && lines[i].includes('*/')) break
    if (lines[i].includes('/*')) {
      open = i
      break
    }
  }
  if (open >= 0) {
    let close = lines.findIndex((l, i) => i >= at && l.includes('*/'))
    if (close < 0) close = lines.length - 1
    return lines.slice(open, close + 1).join('\n')
  }
  let first = at
  let last = at
  while (first > 0 && lines[first - 1].trim().startsWith('//')) first--
  while (last + 1 < lines.length && lines[last + 1].trim().startsWith('//')) last++
  return lines.slice(first, last + 1).join('\n')
}

function whisperSections(dir) {
  const cmake = readFileSync(join(dir, 'CMakeLists.txt'), 'utf8')
  const version = /project\("whisper\.cpp" VERSION ([\d.]+)\)/.exec(cmake)?.[1] ?? ''
  const text = { file: 'LICENSE', text: readFileSync(join(dir, 'LICENSE'), 'utf8') }
  const pkg = JSON.parse(readFileSync(join(dir, '..', '..', 'package.json'), 'utf8'))
  const origin = `ggml-org/whisper.cpp ${version}, carried by the npm package ${pkg.name}@${pkg.version} (cpp/whisper.cpp)`
  return [
    section({ name: 'whisper.cpp', version, origin, texts: [text] }),
    section({ name: 'ggml', version: '(in the whisper.cpp tree, ggml/)', origin, note: 'Covered by the whisper.cpp licence above.', texts: [text] }),
  ]
}

function pageSections(uiDir) {
  const lock = JSON.parse(readFileSync(join(uiDir, 'package-lock.json'), 'utf8'))
  const shipped = Object.entries(lock.packages ?? {})
    .filter(([path, entry]) => path.startsWith('node_modules/') && !entry.dev)
    // Packages reached only through optional dependencies are native add-ons
    // for Node (pdf.js's canvas and its builds for each system): the page's
    // bundle never holds them.
    .filter(([, entry]) => !entry.optional)
    .sort(([a], [b]) => a.localeCompare(b))
  return shipped.map(([path, entry]) => {
    const name = path.slice(path.lastIndexOf('node_modules/') + 'node_modules/'.length)
    const dir = join(uiDir, path)
    if (!existsSync(dir)) throw new Error(`make-notice: ${dir} is missing; run scripts/setup`)
    const texts = readdirSync(dir)
      .filter((f) => LICENCE_FILE.test(f))
      .sort()
      .map((f) => ({ file: `${path}/${f}`, text: readFileSync(join(dir, f), 'utf8') }))
    if (texts.length === 0) throw new Error(`make-notice: ${name} ships no licence file in ${dir}`)
    return section({ name, version: entry.version, origin: `npm, ${entry.resolved ?? name}`, licence: entry.license, texts })
  })
}

const opt = options(process.argv.slice(2))
const parts = [
  'Kelo includes the following open-source software. Each section names one',
  'component, its version and where it came from, then its licence text.',
  '',
  ...llamaSections(opt.llama),
  ...whisperSections(opt.whisper),
  ...pageSections(opt.ui),
]
const temp = `${opt.out}.${process.pid}.writing`
writeFileSync(temp, parts.join('\n'))
renameSync(temp, opt.out)
