// kelo extract bench: reading a 300-page PDF and a 2 MB Word document as
// an attachment in the real application, against the tools people use for
// the same job on the same files: pdftotext (poppler) and pandoc.
//
// Ours: the file is dragged onto the window (a real X drag, as from a file
// manager) and timed in the page from the drop to the file's chip being
// drawn: the native read, the extraction in the web view (pdf.js in its
// worker, the Word reader on the page's thread) and the two files the
// document store writes. Each file is dropped twice: the first drop of a
// PDF also loads the PDF code and starts its worker.
// Theirs: `pdftotext FILE OUT` and `pandoc -t plain FILE -o OUT`, each run
// three times, the median taken (a process start included, as it is when
// they are used).
//
// The inputs are made here, each time: the PDF by groff and Ghostscript
// (300 pages of text), the Word document by pandoc (headings, paragraphs
// and lists, about 2 MB). Not a test: it prints figures. Run from the
// repository root:
//   xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/extract/run.mjs
// with the application built by
//   cmake -S . -B build/local -G Ninja -DKELO_LOCAL_SERVICES=ON && ninja -C build/local
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { dropOntoWindow } from '../../tests/e2e/drag.mjs';
import { Launch, Profile } from '../../tests/e2e/harness.mjs';

const PAGES = Number(process.env.KELO_BENCH_PAGES ?? 300);
const DOCX_BYTES = Number(process.env.KELO_BENCH_DOCX_BYTES ?? 2 * 1024 * 1024);
const TIMEOUT_MS = 600000;

// ---- the inputs ---------------------------------------------------------------

// A fixed stream of words: common ones and made-up rarer ones, so the text
// compresses about as prose does.
function wordStream(seed = 2024) {
  const random = () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x80000000;
  };
  const common = ('the of and to in is that it for was on with as be at by this had not are but from or have an they ' +
    'which one you were her all she there would their we him been has when who will more no if out so said what up ' +
    'its about into than them can only other new some could time these two may then do first any my now such like').split(' ');
  const syllables = ['ka', 'lo', 'mi', 'ren', 'sta', 'vo', 'dre', 'qua', 'tin', 'bel', 'mor', 'xan', 'pel', 'gri', 'sol', 'fen'];
  const rare = Array.from({ length: 3000 }, (_, i) => {
    let w = '';
    for (let k = 0; k < 2 + (i % 3); k++) w += syllables[Math.floor(random() * syllables.length)];
    return w;
  });
  const word = () => (random() < 0.7 ? common[Math.floor(random() * common.length)] : rare[Math.floor(rare.length * random() ** 2)]);
  return {
    sentence() {
      const words = Array.from({ length: 8 + Math.floor(random() * 14) }, word);
      return words.join(' ').replace(/^./, (c) => c.toUpperCase()) + '.';
    },
    paragraph(sentences) {
      return Array.from({ length: sentences }, () => this.sentence()).join(' ');
    },
  };
}

// PAGES pages, each a heading and three paragraphs, set by groff's ms macros.
function makePdf(dir) {
  const words = wordStream();
  let ms = '.nr PS 10\n.nr VS 12\n';
  for (let page = 1; page <= PAGES; page++) {
    if (page > 1) ms += '.bp\n';
    ms += `.SH\nSection ${page}\n`;
    for (let p = 0; p < 3; p++) ms += `.PP\n${words.paragraph(6)}\n`;
  }
  const source = path.join(dir, 'book.ms');
  const file = path.join(dir, 'book.pdf');
  fs.writeFileSync(source, ms);
  execFileSync('bash', ['-c', 'groff -ms -Tps "$1" | ps2pdf - "$2"', 'make', source, file]);
  const pages = Number(/^Pages:\s+(\d+)/m.exec(execFileSync('pdfinfo', [file], { encoding: 'utf8' }))[1]);
  return { file, pages };
}

// A Word document of `chapters` chapters, each with a heading, paragraphs and a list.
function docxOf(dir, chapters) {
  const words = wordStream(7);
  let md = '';
  for (let c = 1; c <= chapters; c++) {
    md += `# Chapter ${c}\n\n`;
    for (let p = 0; p < 8; p++) md += `${words.paragraph(5)}\n\n`;
    for (let i = 0; i < 3; i++) md += `- ${words.sentence()}\n`;
    md += '\n';
  }
  const source = path.join(dir, 'report.md');
  const file = path.join(dir, 'report.docx');
  fs.writeFileSync(source, md);
  execFileSync('pandoc', [source, '-o', file]);
  return file;
}

// Within 3 % of DOCX_BYTES: the chapter count scaled by the size it gave,
// from a small one up (the package compresses a little better as it grows).
function makeDocx(dir) {
  let chapters = 100;
  let file = docxOf(dir, chapters);
  for (let round = 0; round < 4; round++) {
    const size = fs.statSync(file).size;
    if (Math.abs(size - DOCX_BYTES) <= 0.03 * DOCX_BYTES) break;
    chapters = Math.max(1, Math.round((chapters * DOCX_BYTES) / size));
    file = docxOf(dir, chapters);
  }
  return file;
}

// ---- timing -------------------------------------------------------------------

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

function theirs(command, args) {
  const times = [];
  for (let i = 0; i < 3; i++) {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (r.status !== 0) throw new Error(`${command} failed: ${r.stderr}`);
  }
  return median(times);
}

// In the page: the time from the drop reaching the composer (it stops
// showing the drop target) to the named file's chip being added.
const WATCH = `
  const name = arguments[0];
  const state = (window.__keloExtract = { drop: null, chip: null, cost: null, error: null });
  const composer = () => document.querySelector('.composer');
  let wasOver = false;
  const observer = new MutationObserver(() => {
    const c = composer();
    if (!c) return;
    if (c.dataset.drop === 'true') wasOver = true;
    else if (wasOver && state.drop === null) state.drop = performance.now();
    const chip = [...c.querySelectorAll('.chip:not(.busy)')].find((el) => el.querySelector('.chip-name')?.textContent === name);
    if (chip && state.chip === null) {
      state.chip = performance.now();
      state.cost = chip.querySelector('.chip-cost')?.textContent ?? '';
      observer.disconnect();
    }
    const error = c.querySelector('.attach-error span');
    if (error) state.error = error.textContent;
  });
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-drop'], characterData: true });
  return true;`;

async function ours(app, profile, file) {
  const name = path.basename(file);
  await app.exec(WATCH, [name]);
  await dropOntoWindow(app, [file]);
  const state = await app.waitFor(
    async () => {
      const s = await app.exec('return window.__keloExtract');
      if (s.error && !s.error.includes('pages hold no extractable text')) throw new Error(`${name}: ${s.error}`);
      return s.chip !== null ? s : null;
    },
    { what: `the chip of ${name}`, timeoutMs: TIMEOUT_MS },
  );
  if (state.drop === null) throw new Error(`${name}: the drop was not seen`);
  // What was taken out: the characters of the stored record's sections.
  const folder = path.join(profile.appData, 'documents');
  const newest = fs
    .readdirSync(folder)
    .filter((n) => n.endsWith('.json'))
    .map((n) => ({ n, t: fs.statSync(path.join(folder, n)).mtimeMs }))
    .sort((a, b) => b.t - a.t)[0].n;
  const record = JSON.parse(fs.readFileSync(path.join(folder, newest), 'utf8'));
  const chars = record.sections.reduce((sum, s) => sum + s.text.length, 0);
  await app.click(`.composer .chip-x[aria-label="Remove ${name}"]`);
  await app.waitFor(async () => (await app.exec(`return document.querySelectorAll('.composer .chip').length`)) === 0, { what: 'the chip removed' });
  return { ms: state.chip - state.drop, cost: state.cost, sections: record.sections.length, chars };
}

// ---- the run ------------------------------------------------------------------

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-bench-extract-'));
const profile = new Profile('kelo-bench-extract');
let app;
try {
  const pdf = makePdf(dir);
  const docx = makeDocx(dir);
  const out = path.join(dir, 'out.txt');
  const pdfTheirs = theirs('pdftotext', [pdf.file, out]);
  const pdfTheirChars = fs.readFileSync(out, 'utf8').length;
  const docxTheirs = theirs('pandoc', ['-t', 'plain', '--wrap=none', docx, '-o', out]);
  const docxTheirChars = fs.readFileSync(out, 'utf8').length;

  app = await Launch.start(profile);
  await app.setTimeouts(TIMEOUT_MS);
  await app.waitFor(() => app.element('.composer textarea'), { what: 'the composer' });
  const pdfRuns = [await ours(app, profile, pdf.file), await ours(app, profile, pdf.file)];
  const docxRuns = [await ours(app, profile, docx), await ours(app, profile, docx)];

  const mb = (f) => (fs.statSync(f).size / 1048576).toFixed(2);
  console.log(`\nextract: ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)}`);
  console.log(`  PDF:  ${pdf.pages} pages, ${mb(pdf.file)} MB (groff, Ghostscript)`);
  console.log(`  DOCX: ${mb(docx)} MB (pandoc)\n`);
  const rows = [
    ['file', 'reader', 'time ms', 'ratio', 'sections', 'characters'],
    ['PDF', 'pdftotext', pdfTheirs.toFixed(0), '1.00', `${pdf.pages} pages`, String(pdfTheirChars)],
    ['PDF', 'ours, first', pdfRuns[0].ms.toFixed(0), (pdfRuns[0].ms / pdfTheirs).toFixed(2), pdfRuns[0].cost, String(pdfRuns[0].chars)],
    ['PDF', 'ours, again', pdfRuns[1].ms.toFixed(0), (pdfRuns[1].ms / pdfTheirs).toFixed(2), pdfRuns[1].cost, String(pdfRuns[1].chars)],
    ['DOCX', 'pandoc', docxTheirs.toFixed(0), '1.00', '', String(docxTheirChars)],
    ['DOCX', 'ours, first', docxRuns[0].ms.toFixed(0), (docxRuns[0].ms / docxTheirs).toFixed(2), docxRuns[0].cost, String(docxRuns[0].chars)],
    ['DOCX', 'ours, again', docxRuns[1].ms.toFixed(0), (docxRuns[1].ms / docxTheirs).toFixed(2), docxRuns[1].cost, String(docxRuns[1].chars)],
  ];
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  for (const r of rows) console.log('  ' + r.map((c, i) => (i >= 2 && i !== 4 ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join('  '));
  console.log('\n  ratio: our time over the reference tool\'s on the same file (below 1: faster)');
} finally {
  await app?.quit();
  profile.remove();
  fs.rmSync(dir, { recursive: true, force: true });
}
