// Attached documents end to end in the real application, with the real
// engine on the fixture model: files dragged from another window onto the
// Kelo window (a real X drag and drop), read natively, extracted in the
// page (plain text, Word documents, EPUBs, PDFs through pdf.js's worker,
// pictures), shown as chips, sent with a message; the request to the
// engine holds their text and the chat says what was left out. Files
// written by real tools (pandoc, groff, qpdf) are read, a PDF that needs a
// password is refused. After a restart the message still lists its files,
// and clearing the stored files in Settings keeps those of an attachment
// still waiting to be sent.
//
// The file chooser is not driven here: under WebDriver the web view's
// automation session answers every file chooser itself (cancelled, unless
// the driver queued files for it), so GTK's dialog never opens.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';

import { strToU8, zipSync } from '../../ui/node_modules/fflate/esm/index.mjs';
import { dropOntoWindow } from './drag.mjs';
import { byText, FIELD, Launch, launchWithFixtureModel, repoRoot, sleep, standinWithModelOnDisk } from './harness.mjs';

const ENGINE_MS = 180000;
const ENTER = '\uE007';
const REPLY = '.bubble.assistant .content';
const USAGE = {
  xpath: "//div[contains(concat(' ', @class, ' '), ' panel ')][.//h2[contains(., 'Attachments')]]//div[@class='row-title']",
  what: 'the stored files figure',
};

// ---- the files ----------------------------------------------------------------

const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"';
function docxBytes(paragraphs) {
  const body = paragraphs
    .map(([text, style]) => `<w:p>${style ? `<w:pPr><w:pStyle w:val="${style}"/></w:pPr>` : ''}<w:r><w:t>${text}</w:t></w:r></w:p>`)
    .join('');
  return zipSync({
    '[Content_Types].xml': strToU8('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'),
    'word/document.xml': strToU8(`<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document ${W}><w:body>${body}</w:body></w:document>`),
  });
}

// A PDF of the given pages (null: a page without text), offsets computed.
function pdfBytes(pages) {
  const objects = [];
  const add = (body) => objects.push(body) && objects.length;
  const catalog = add('');
  const tree = add('');
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  const kids = [];
  for (const text of pages) {
    const stream = text === null ? '' : `BT /F1 14 Tf 72 720 Td (${text}) Tj ET`;
    const content = add(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
    kids.push(add(`<< /Type /Page /Parent ${tree} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`));
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${tree} 0 R >>`;
  objects[tree - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(' ')}] /Count ${kids.length} >>`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// A PNG of one colour with alpha (RGBA), width × height.
function pngBytes(width, height, [r, g, b, a]) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 4);
  for (let x = 0; x < width; x++) row.set([r, g, b, a], 1 + x * 4);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
// A 1 × 1 GIF and a 1 × 1 lossless WebP.
const GIF = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');
const WEBP = Buffer.from('UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==', 'base64');
// A 4 × 4 GIF of two frames, looping: red, then blue.
const ANIMATED_GIF = Buffer.from(
  'R0lGODlhBAAEAPEAAP8AAAAA/wD/AP///yH/C05FVFNDQVBFMi4wAwEAAAAh+QQEMgAAACwAAAAABAAEAAACBISPCQUAIfkEBDIAAAAsAAAAAAQABAAAAgSMjxkFADs=',
  'base64',
);
// Written by pandoc, groff, Ghostscript and qpdf (tests/fixtures/documents/make.sh).
const FIXTURES = path.join(repoRoot, 'tests/fixtures/documents');

async function chips(app) {
  return app.exec(`return [...document.querySelectorAll('.composer .chip .chip-name')].map((c) => c.textContent)`);
}

// What the page sends to the engine's chat endpoint, kept in the page.
const RECORD_REQUESTS = `
  if (!window.__sentBodies) {
    window.__sentBodies = [];
    const real = window.fetch;
    window.fetch = function (input, init) {
      const url = typeof input === 'string' ? input : input.url;
      if (String(url).endsWith('/v1/chat/completions') && init && typeof init.body === 'string') window.__sentBodies.push(init.body);
      return real.apply(this, arguments);
    };
  }
  return true;`;

describe('attached documents in the real application', () => {
  let standin;
  let profile;
  let app;
  let files;

  before(async () => {
    ({ standin, profile } = await standinWithModelOnDisk('kelo-documents'));
    const dir = path.join(profile.home, 'Files');
    fs.mkdirSync(dir);
    files = {
      text: path.join(dir, 'notes.txt'),
      docx: path.join(dir, 'Plan.docx'),
      pdf: path.join(dir, 'report.pdf'),
      big: path.join(dir, 'long.md'),
      later: path.join(dir, 'later.txt'),
      clear: path.join(dir, 'clear.png'),
      wide: path.join(dir, 'wide.png'),
      gif: path.join(dir, 'dot.gif'),
      webp: path.join(dir, 'dot.webp'),
      animated: path.join(dir, 'frames.gif'),
      scan: path.join(dir, 'scan.pdf'),
      noise: path.join(dir, 'noise.pdf'),
    };
    fs.writeFileSync(files.scan, pdfBytes([null, null]));
    fs.writeFileSync(files.noise, Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919 + 13) % 256)));
    fs.writeFileSync(files.clear, pngBytes(40, 30, [0, 0, 0, 0]));
    fs.writeFileSync(files.wide, pngBytes(2000, 1000, [0, 0, 0, 0]));
    fs.writeFileSync(files.gif, GIF);
    fs.writeFileSync(files.webp, WEBP);
    fs.writeFileSync(files.animated, ANIMATED_GIF);
    fs.writeFileSync(files.text, 'The secret word is pelican.\r\n');
    fs.writeFileSync(files.docx, docxBytes([['Budget', 'Heading1'], ['The boat costs nine coins.']]));
    fs.writeFileSync(files.pdf, pdfBytes(['The harbour opens at dawn.', null]));
    // A short first section and one far larger than the fixture model's window.
    fs.writeFileSync(files.big, `Opening line of the long file.\n\n${'word '.repeat(2500)}`);
    fs.writeFileSync(files.later, 'not sent yet');
    app = await launchWithFixtureModel(profile);
  });

  after(async () => {
    await app?.quit();
    await standin?.stop();
    profile?.remove();
  });

  test('dropped files are read, sent with the message, and the chat says what was left out', async () => {
    // The PDF last: each file added clears the line, so its warning stays.
    await dropOntoWindow(app, [files.text, files.docx, files.big, files.pdf]);
    await app.waitFor(async () => (await chips(app)).length === 4, { what: 'four chips', timeoutMs: 60000 });
    assert.deepEqual(await chips(app), ['notes.txt', 'Plan.docx', 'long.md', 'report.pdf']);
    // The PDF's empty page is told, and the file is added all the same.
    assert.equal(await app.text('.attach-error span'), '1 of 2 pages hold no extractable text, probably scanned images.');
    const stored = fs.readdirSync(path.join(profile.appData, 'documents')).sort();
    assert.equal(stored.length, 8, `two files per document: ${stored}`);
    assert.deepEqual(fs.readFileSync(path.join(profile.appData, 'documents', stored.find((n) => !n.endsWith('.json')))), fs.readFileSync(files.text));

    await app.exec(RECORD_REQUESTS);
    await app.typeInto(FIELD, 'What do the files say?');
    await app.typeInto(FIELD, ENTER);
    await app.waitFor(() => app.element('section.chat'), { what: 'the chat view' });
    // The fixture model's reply arrives; then it is stopped (a long reply
    // on a loaded machine takes minutes and tells nothing more here).
    await app.waitFor(async () => ((await app.text(REPLY)) ?? '').trim() !== '', { what: 'the reply to arrive', timeoutMs: ENGINE_MS });
    await app.click('.composer .send.stop').catch(() => {});
    await app.waitFor(async () => (await app.element('.composer .send.stop')) === null, { what: 'the reply to end', timeoutMs: ENGINE_MS });

    const bodies = await app.exec('return window.__sentBodies');
    assert.equal(bodies.length, 1);
    const sent = JSON.parse(bodies[0]).messages.at(-1).content;
    for (const want of [
      '--- Attached document: notes.txt ---\n[section 1]\nThe secret word is pelican.\n',
      '--- Attached document: Plan.docx ---\n[section 1: Budget]\nBudget\nThe boat costs nine coins.\n',
      '--- Attached document: long.md ---\n[section 1]\nOpening line of the long file.\n',
      '--- Attached document: report.pdf ---\n[page 1]\nThe harbour opens at dawn.\n',
    ])
      assert.ok(sent.includes(want), `the request holds ${JSON.stringify(want)}:\n${sent.slice(0, 800)}`);
    assert.ok(sent.endsWith('What do the files say?'));
    assert.ok(!sent.includes('word word'), 'the section that does not fit is not sent');
    assert.equal(await app.text('p.error.inline'), 'long.md: sent section 1, left out section 2.');
    assert.deepEqual(await chips(app), [], 'the chips went with the message');
    assert.deepEqual(
      await app.exec(`return [...document.querySelectorAll('.bubble.user .bubble-file-name')].map((f) => f.textContent)`),
      ['notes.txt', 'Plan.docx', 'long.md', 'report.pdf'],
    );
  });

  test('pictures are prepared in the web view: a small PNG stays PNG, the rest become JPEG on white', async () => {
    const names = ['clear.png', 'wide.png', 'dot.gif', 'dot.webp', 'frames.gif'];
    await dropOntoWindow(app, [files.clear, files.wide, files.gif, files.webp, files.animated]);
    await app.waitFor(async () => (await chips(app)).join() === names.join(), { what: 'five picture chips', timeoutMs: 60000 });
    const records = fs
      .readdirSync(path.join(profile.appData, 'documents'))
      .filter((n) => n.endsWith('.json'))
      .map((n) => JSON.parse(fs.readFileSync(path.join(profile.appData, 'documents', n), 'utf8')))
      .filter((d) => d.kind === 'image');
    const shapes = records.map((d) => [d.image.dataUri.slice(0, 15), d.image.width, d.image.height]).sort();
    assert.deepEqual(shapes, [
      ['data:image/jpeg', 1, 1],
      ['data:image/jpeg', 1, 1],
      ['data:image/jpeg', 1568, 784],
      ['data:image/jpeg', 4, 4],
      ['data:image/png;', 40, 30],
    ]);
    // A prepared picture's pixel, as the web view decodes it: [r, g, b, a].
    const pixel = (width) =>
      app.execAsync(
        `const done = arguments[arguments.length - 1];
         const img = new Image();
         img.onload = () => { const c = document.createElement('canvas'); c.width = 4; c.height = 4;
           const x = c.getContext('2d'); x.drawImage(img, 0, 0, 4, 4); done(Array.from(x.getImageData(1, 1, 1, 1).data)); };
         img.onerror = () => done(null);
         img.src = arguments[0];`,
        [records.find((d) => d.image.width === width).image.dataUri],
      );
    // The scaled transparent picture is white where it was clear, not black;
    // the small one stays PNG, and clear.
    const white = await pixel(1568);
    assert.ok(white && white.slice(0, 3).every((v) => v > 240), `white: ${white}`);
    const clear = await pixel(40);
    assert.equal(clear?.[3], 0, `transparent: ${clear}`);
    // The animated picture gives its first frame, red (the second is blue).
    const [r, g, b] = (await pixel(4)) ?? [];
    assert.ok(r > 200 && g < 60 && b < 60, `red: ${[r, g, b]}`);
    // Previews show in the chips; removing them deletes their files.
    assert.equal(await app.exec(`return document.querySelectorAll('.composer .chip img.thumb').length`), 5);
    for (const name of names) await app.click(`.composer .chip-x[aria-label="Remove ${name}"]`);
    await app.waitFor(() => fs.readdirSync(path.join(profile.appData, 'documents')).length === 8, { what: 'the pictures\' files removed' });
  });

  test('a PDF without text and bytes that are no PDF are refused with their reasons, and nothing is added', async () => {
    const before = fs.readdirSync(path.join(profile.appData, 'documents')).length;
    await dropOntoWindow(app, [files.scan]);
    await app.waitForText('.attach-error span', 'No text found in this PDF. It is most likely a scan, which needs character recognition rather than text extraction.', { timeoutMs: 60000 });
    await app.click('.attach-error button[aria-label="Dismiss"]');
    await dropOntoWindow(app, [files.noise]);
    const reason = await app.waitForText('.attach-error span', (t) => t.trim() !== '', { timeoutMs: 60000 });
    assert.ok(!reason.startsWith('No text found'), `pdf.js's own reason: ${reason}`);
    assert.deepEqual(await chips(app), []);
    assert.equal(fs.readdirSync(path.join(profile.appData, 'documents')).length, before);
  });

  test('documents as people’s tools write them are read; a PDF that needs a password is refused and says so', async () => {
    const documents = path.join(profile.appData, 'documents');
    const before = new Set(fs.readdirSync(documents));
    const names = ['handbook.pdf', 'restricted.pdf', 'handbook.docx', 'handbook.epub'];
    await dropOntoWindow(app, names.map((n) => path.join(FIXTURES, n)));
    await app.waitFor(async () => (await chips(app)).join() === names.join(), { what: 'four chips', timeoutMs: 60000 });
    assert.equal(await app.element('.attach-error'), null, 'no warning');
    const pdfs = fs
      .readdirSync(documents)
      .filter((n) => n.endsWith('.json') && !before.has(n))
      .map((n) => JSON.parse(fs.readFileSync(path.join(documents, n), 'utf8')))
      .filter((d) => d.kind === 'pdf');
    // The groff PDF, and its copy encrypted with only an owner password, read alike: two pages.
    assert.equal(pdfs.length, 2);
    assert.deepEqual(pdfs[0].sections, pdfs[1].sections);
    const [pdf] = pdfs;
    assert.deepEqual(pdf.sections.map((s) => s.index), [1, 2]);
    assert.ok(pdf.sections[0].text.includes('The harbour opens at dawn and closes one hour after sunset.'), pdf.sections[0].text);
    assert.ok(pdf.sections[0].text.includes('Fees are paid at the office on the north quay.'), pdf.sections[0].text);
    assert.ok(pdf.sections[1].text.startsWith('Safety'), pdf.sections[1].text);
    const costs = await app.exec(`return [...document.querySelectorAll('.composer .chip .chip-cost')].map((c) => c.textContent.split(' · ')[0])`);
    assert.deepEqual(costs, ['2 pages', '2 pages', '5 sections', '4 chapters']);
    for (const name of names) await app.click(`.composer .chip-x[aria-label="Remove ${name}"]`);
    await app.waitFor(() => fs.readdirSync(documents).length === before.size, { what: 'their files removed' });

    await dropOntoWindow(app, [path.join(FIXTURES, 'locked.pdf')]);
    await app.waitForText('.attach-error span', 'This PDF is protected by a password and cannot be read.', { timeoutMs: 60000 });
    assert.deepEqual(await chips(app), []);
    assert.equal(fs.readdirSync(documents).length, before.size);
    await app.click('.attach-error button[aria-label="Dismiss"]');
  });

  test('after a restart the message still has its files; clearing them all keeps a pending one', async () => {
    await app.quit();
    app = await Launch.start(profile);
    await app.setTimeouts(60000);
    // The start-up prune keeps the files of the stored message.
    await app.waitFor(() => app.element('.app'), { what: 'the frame' });
    await sleep(1000);
    assert.equal(fs.readdirSync(path.join(profile.appData, 'documents')).length, 8);
    await app.click('.history-item');
    await app.waitFor(
      async () =>
        JSON.stringify(await app.exec(`return [...document.querySelectorAll('.bubble.user .bubble-file-name')].map((f) => f.textContent)`)) ===
        JSON.stringify(['notes.txt', 'Plan.docx', 'long.md', 'report.pdf']),
      { what: 'the stored message with its files' },
    );

    await dropOntoWindow(app, [files.later]);
    await app.waitFor(async () => (await chips(app)).length === 1, { what: 'the pending chip', timeoutMs: 60000 });
    const listStored = () => fs.readdirSync(path.join(profile.appData, 'documents')).sort();
    const pending = listStored().filter((n) => !n.endsWith('.json')).at(-1);

    await app.click('.topbar [aria-label="Settings"], button[aria-label="Settings"]');
    await app.click(byText('Privacy & network'));
    await app.waitForText(USAGE, /^5 files · /);
    await app.click(byText('Clear all'));
    await app.click({ xpath: "//button[@data-armed='true']", what: 'the armed Clear all button' });
    await app.waitFor(() => listStored().length === 2, { what: 'only the pending files left' });
    assert.deepEqual(listStored(), [pending, `${pending}.json`]);
    await app.waitForText(USAGE, /^1 file · /);
  });
});
