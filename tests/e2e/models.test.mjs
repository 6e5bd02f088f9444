// The model library end to end, through the Models screen of the real
// application, against the stand-in server (catalogue, hub files, engine
// archive) and the real engine on the fixture model: the catalogue check
// and its consent, fit verdicts, the engine installed from its archive on
// the first download, a model download with progress, pause and resume,
// load, active, unload; a model file the engine cannot load; and what
// refusing consent leaves untouched.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { buildDir, byText, fixturesDir, Launch, Profile, Standin } from './harness.mjs';

const MODEL_FILE = 'stories260k.gguf';
// What the stand-in's hub serves under that name: the fixture model with a
// 4096-token training context.
const SERVED_FILE = 'stories260k-ctx4096.gguf';
const MODEL_SIZE = fs.statSync(path.join(fixturesDir, SERVED_FILE)).size;
const MODEL_SHA256 = sha256(fs.readFileSync(path.join(fixturesDir, SERVED_FILE)));
const MANIFEST = JSON.parse(fs.readFileSync(path.join(buildDir, 'runtime/runtime.json'), 'utf8'));
const GIB = 1073741824;
// What system_memory reports, as the screen rounds it.
const RAM_GB = Math.round((Number(/MemTotal:\s+(\d+) kB/.exec(fs.readFileSync('/proc/meminfo', 'utf8'))[1]) * 1024) / GIB);

// How long to wait for work the engine does (install, load).
const ENGINE_MS = 60000;

function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

const NAV_MODELS = {
  xpath:
    "//button[contains(concat(' ', normalize-space(@class), ' '), ' nav-item ')]" +
    "[.//span[contains(@class, 'nav-item-label') and normalize-space()='Models']]",
  what: 'the Models button of the sidebar',
};
const ALLOW = byText('Allow', { within: 'net-actions' });
const REFUSE = byText("Don't allow", { within: 'net-actions' });
const action = (label) => byText(label, { within: 'actions' });
const row = (name) => ({
  xpath: `//button[contains(@class, 'catalog-row')][.//span[contains(@class, 'catalog-row-title') and normalize-space()='${name}']]`,
  what: `the row of ${name}`,
});
// The library's own error line (load, unload, engine install) and its stage notice.
const LIBRARY_ERROR = 'section.models > p.error';
const NOTICE = 'section.models > p.notice';

async function openModels(app) {
  await app.click(NAV_MODELS);
  await app.waitForText('section.models h1', 'Models');
}

// Waits for the consent card asking for `title`, and answers it.
async function answerConsent(app, title, allow, { timeoutMs = 15000 } = {}) {
  await app.waitForText('.net-card h2', title, { timeoutMs });
  await app.click(allow ? ALLOW : REFUSE);
  await app.waitFor(async () => (await app.element('.net-card')) === null, { what: 'the consent card to close' });
}

// The requests the stand-in received, once a request of the test's own,
// sent from the page after the step, has arrived: a request the step sent
// before it cannot still be on its way.
async function requestsAfter(app, standin) {
  const mark = `/status/204?sentinel=${Date.now()}`;
  const sent = await app.execAsync(
    `const done = arguments[arguments.length - 1];
     fetch(arguments[0]).then(() => done(true), (e) => done(String(e)));`,
    [standin.base + mark],
  );
  assert.equal(sent, true, 'the sentinel request');
  const all = await app.waitFor(async () => {
    const r = await standin.requests();
    return r.some((x) => x.target === mark) ? r : null;
  }, { what: 'the sentinel request to arrive' });
  return all.filter((r) => r.target !== mark);
}

async function stored(app, key) {
  const text = await app.exec('return localStorage.getItem(arguments[0])', [key]);
  return text === null ? null : JSON.parse(text);
}

function fileSize(file) {
  try {
    return fs.statSync(file).size;
  } catch {
    return null;
  }
}

const percentOf = (text) => Number(/^(\d+)%$/.exec(text)?.[1] ?? NaN);

describe('the model library in the real application', () => {
  let standin;

  before(async () => {
    standin = await Standin.start();
    await standin.catalogue('valid');
    await standin.runtimeVariant('valid');
    await standin.hubPace(0, 0);
  });

  after(async () => {
    await standin?.stop();
  });

  describe('first use: catalogue, engine install, download with pause and resume, load and unload', () => {
    let profile;
    let app;
    const models = () => path.join(profile.appData, 'models');

    before(async () => {
      profile = new Profile('kelo-models');
      app = await Launch.start(profile);
      await app.setTimeouts(30000);
      await openModels(app);
    });

    after(async () => {
      await app?.quit();
      profile?.remove();
    });

    test('the catalogue is fetched only after consent, and lists the fixture model with its fit verdict', async () => {
      assert.equal(await app.text('.catalog-when'), 'Model list has never been checked');
      assert.equal(await app.text('.catalog-empty p'), 'No model list yet.');
      await standin.clearRequests();

      await app.click('.catalog-empty button.link');
      await app.waitForText('.net-card h2', 'Check the model list');
      assert.deepEqual(await standin.requests(), [], 'nothing is fetched while the dialog asks');
      await app.click(ALLOW);

      await app.waitFor(() => app.element(row('Stories 260K')), { what: 'the fixture model in the list' });
      assert.deepEqual(await app.contents('.catalog-group-label'), ['Available']);
      assert.deepEqual(await app.contents('.catalog-group-count'), ['1']);
      await app.waitForText('.catalog-when', /^Model list checked /);
      assert.deepEqual(
        (await standin.requests()).map((r) => `${r.method} ${r.target}`),
        ['GET /api/catalog'],
        'one catalogue request',
      );

      await app.waitForText('.detail h2', /^Stories 260K/);
      assert.equal(await app.text('.detail .detail-repo'), 'Tinyllamas · kelo-fixtures/stories260k-GGUF');
      // The fit verdict needs this machine's memory (system_memory).
      await app.waitForText(
        '.detail .fits',
        new RegExp(
          `^Comfortable on this machine: about \\d+% of its ${RAM_GB} GB at this window, with the rest left for everything else\\.$`,
        ),
      );
      assert.equal(await app.text(action('Download')), 'Download');
      const log = await stored(app, 'kelo:network-log:v1');
      assert.deepEqual(
        log.map((e) => [e.purpose, e.outcome]),
        [['catalog', 'ok']],
      );
    });

    test('the first download installs the engine from its archive, then fetches the model with progress, pause and resume', async () => {
      await standin.clearRequests();
      // Slow enough to press Pause part way: about three seconds in all.
      await standin.hubPace(16384, 40);
      await app.recordTexts([NOTICE, '.catalog-row-state', '.detail .progress-meta']);

      await app.click(action('Download'));
      await app.waitForText('.net-card h2', 'Download the inference engine');
      assert.deepEqual(await standin.requests(), [], 'the engine archive is fetched only after consent');
      await app.click(ALLOW);

      // The engine installs first; only then is the model download asked for.
      await app.waitForText('.net-card h2', 'Download model weights', { timeoutMs: ENGINE_MS });
      const installed = await app.invoke('runtime_ready');
      assert.deepEqual(installed, { ok: true, value: true }, 'the engine is installed before the model is asked for');
      assert.ok(fs.statSync(path.join(profile.appData, 'runtime', MANIFEST.version, 'llama-server')).isFile());
      assert.deepEqual(
        (await standin.requests()).map((r) => `${r.method} ${r.target}`),
        [`GET /api/runtime/${MANIFEST.archive}`],
        'the archive once, and nothing from the hub before its consent',
      );
      const stages = (await app.seenTexts())[NOTICE];
      const percents = stages.map((t) => Number(/^Downloading the inference engine… (\d+)%$/.exec(t)?.[1]));
      assert.ok(percents.length >= 2 && percents.every(Number.isInteger), `stage texts: ${JSON.stringify(stages)}`);
      assert.equal(percents[0], 0);
      assert.equal(percents[percents.length - 1], 100);
      assert.ok(percents.every((p, i) => i === 0 || p >= percents[i - 1]), `rising: ${percents}`);
      await app.click(ALLOW);

      // Progress in the row and the detail panel; pause part way.
      await app.waitForText('.catalog-row-state', (t) => percentOf(t) >= 1 && percentOf(t) <= 70, {
        timeoutMs: 10000,
      });
      assert.match(
        await app.text('.detail .progress-meta'),
        /^\d+ MB of \d+ MB · (\d+ KB\/s|[\d.]+ MB\/s)(\d+s left|estimating…|\d+m \d+s left)$/,
      );
      await app.click(action('Pause'));

      await app.waitForText('.catalog-row-state', 'Paused');
      const paused = await app.waitForText('.detail .paused', /^Paused · .+ of .+ downloaded\. Resuming picks up where it stopped\.$/);
      assert.ok(paused);
      assert.equal(await app.element('.detail .error'), null, 'a pause is not an error');
      assert.deepEqual(await app.contents('.catalog-group-label'), ['On this machine']);
      assert.equal(await app.text(action('Resume')), 'Resume');
      const partial = fileSize(path.join(models(), `${MODEL_FILE}.part`));
      assert.ok(partial > 0 && partial < MODEL_SIZE, `partial file of ${partial} bytes`);
      assert.equal(fileSize(path.join(models(), MODEL_FILE)), null);
      const beforeResume = (await app.seenTexts())['.catalog-row-state'];

      // Resume: asked again (nothing was remembered), and fetched from where it stopped.
      await standin.hubPace(65536, 40);
      await app.click(action('Resume'));
      await answerConsent(app, 'Download model weights', true);
      await app.waitForText('.detail .pill', 'ON DISK', { timeoutMs: 30000 });

      assert.equal(sha256(fs.readFileSync(path.join(models(), MODEL_FILE))), MODEL_SHA256, 'the model arrives intact');
      assert.equal(fileSize(path.join(models(), `${MODEL_FILE}.part`)), null);
      const hub = (await standin.requests()).filter((r) => r.target.startsWith('/hub/'));
      assert.equal(hub.length, 2, JSON.stringify(hub));
      for (const r of hub) assert.match(r.target, /^\/hub\/kelo-fixtures\/stories260k-GGUF\/resolve\/main\/stories260k\.gguf(\?|$)/);
      assert.equal(hub[0].range, '');
      assert.equal(hub[1].range, `bytes=${partial}-`, 'the resumed request starts at the partial file');
      assert.equal(hub[1].bytesSent, MODEL_SIZE - partial, 'nothing is fetched twice');

      // The row's percentage rose, stood at "Paused", and went on from there.
      const states = (await app.seenTexts())['.catalog-row-state'];
      const cut = beforeResume.lastIndexOf('Paused');
      const before = beforeResume.slice(0, cut).map(percentOf);
      const resumed = states.slice(cut + 1).map(percentOf).filter(Number.isFinite);
      assert.ok(before.length > 0 && before.every((p, i) => i === 0 || p >= before[i - 1]), `before: ${before}`);
      assert.ok(
        resumed.every((p) => p >= before[before.length - 1]),
        `resumed progress counts the bytes kept: ${states}`,
      );

      assert.deepEqual(
        (await stored(app, 'kelo:network-log:v1')).map((e) => [e.purpose, e.outcome]),
        [
          ['model-download', 'ok'],
          ['model-download', 'failed'],
          ['engine', 'ok'],
          ['catalog', 'ok'],
        ],
        'a paused download is logged as failed',
      );
      assert.equal(await app.enabled(action('Use this model')), true);
    });

    test('Use this model loads it through the engine stages; Unload frees it', async () => {
      await standin.hubPace(0, 0);
      await app.recordTexts([NOTICE]);
      const seenBefore = (await app.seenTexts())[NOTICE].length;

      await app.click(action('Use this model'));
      await app.waitForText('.detail .pill', 'LOADED', { timeoutMs: ENGINE_MS });
      const stages = (await app.seenTexts())[NOTICE].slice(seenBefore);
      assert.deepEqual(
        stages.filter((t) => t === 'Starting engine…' || t === 'Loading weights…'),
        ['Starting engine…', 'Loading weights…'],
        `stage texts: ${JSON.stringify(stages)}`,
      );
      assert.equal(await app.element(NOTICE), null, 'no stage once loaded');
      assert.equal(await app.element(LIBRARY_ERROR), null);
      assert.equal(await app.text('.model-tab-sub'), 'Stories 260K · in memory');
      assert.ok(await app.element('.catalog-row .catalog-dot[title="Loaded in memory"]'));
      assert.equal(await app.text(action('Unload')), 'Unload');

      const status = await app.invoke('server_status');
      assert.equal(status.ok, true);
      assert.equal(status.value.running, true);
      assert.equal(status.value.model, path.join(models(), MODEL_FILE));
      const health = await app.execAsync(
        `const done = arguments[arguments.length - 1];
         fetch('http://127.0.0.1:' + arguments[0] + '/health').then((r) => done(r.status), (e) => done(String(e)));`,
        [status.value.port],
      );
      assert.equal(health, 200);
      // The engine's memory, polled while a model is loaded.
      await app.waitForText('.detail .resident', /^Holding .+\. Unloading gives it back and leaves the weights on disk\.$/, {
        timeoutMs: 12000,
      });

      await app.click(action('Unload'));
      await app.waitForText('.detail .pill', 'ON DISK', { timeoutMs: 20000 });
      assert.equal(await app.text('.model-tab-sub'), 'None loaded');
      assert.equal(await app.element('.catalog-row .catalog-dot'), null);
      assert.equal(await app.element(LIBRARY_ERROR), null);
      const stopped = await app.invoke('server_status');
      assert.equal(stopped.value.running, false);
      assert.equal(fileSize(path.join(models(), MODEL_FILE)), MODEL_SIZE, 'the weights stay on disk');
    });

    test('a model file the engine cannot load shows the engine\'s reason and leaves no model loaded', async () => {
      await standin.catalogue('broken-model');
      await app.click('.catalog-check button');
      await answerConsent(app, 'Check the model list', true);
      await app.click(row('Broken Model'));
      await app.waitForText('.detail h2', /^Broken Model/);

      // The engine is installed already: only the model is asked for.
      await app.click(action('Download'));
      await answerConsent(app, 'Download model weights', true);
      await app.waitForText('.detail .pill', 'ON DISK', { timeoutMs: 20000 });

      await app.click(action('Use this model'));
      const shown = await app.waitForText(LIBRARY_ERROR, /^The model failed to load/, { timeoutMs: ENGINE_MS });
      const said = /^The model failed to load\. The engine said: (.+)$/.exec(shown);
      assert.ok(said, `the engine's words are quoted: ${shown}`);
      assert.doesNotMatch(said[1], /^[\d.]+ +[A-Z] /, 'without the log prefix');
      const log = await app.invoke('server_log');
      assert.ok(
        log.value.lines.some((line) => line.trim().endsWith(said[1])),
        `the quoted line is the engine's own: ${said[1]}`,
      );
      assert.match(said[1], /fail|error/i);

      assert.equal(await app.text('.model-tab-sub'), 'None loaded');
      assert.equal(await app.element('.detail .pill.on'), null);
      assert.equal((await app.invoke('server_status')).value.running, false);
      await app.waitFor(() => app.enabled(action('Use this model')), { what: 'Use this model to be offered again' });
      assert.equal(await app.element(NOTICE), null);
    });
  });

  describe('refusing consent', () => {
    let profile;
    let app;

    before(async () => {
      await standin.catalogue('valid');
      await standin.hubPace(0, 0);
      profile = new Profile('kelo-refuse');
      app = await Launch.start(profile);
      await app.setTimeouts(30000);
      await openModels(app);
    });

    after(async () => {
      await standin?.runtimeVariant('valid');
      await app?.quit();
      profile?.remove();
    });

    test('a refused catalogue check fetches nothing, logs nothing and shows no error', async () => {
      await standin.clearRequests();
      await app.click('.catalog-check button');
      await answerConsent(app, 'Check the model list', false);
      // The check is over when its button takes a press again.
      await app.waitFor(() => app.enabled('.catalog-check button'), { what: 'the check to end' });
      assert.deepEqual(await requestsAfter(app, standin), []);
      assert.equal(await app.text('.catalog-empty p'), 'No model list yet.');
      assert.equal(await app.text('.catalog-when'), 'Model list has never been checked');
      assert.equal(await app.element('section.models p.error'), null);
      assert.equal(await stored(app, 'kelo:network-log:v1'), null);
    });

    test('a refused engine install asks nothing more and downloads nothing', async () => {
      await app.click('.catalog-empty button.link');
      await answerConsent(app, 'Check the model list', true);
      await app.waitFor(() => app.element(row('Stories 260K')), { what: 'the fixture model in the list' });
      await standin.clearRequests();

      await app.click(action('Download'));
      await answerConsent(app, 'Download the inference engine', false);
      await app.waitForText(action('Download'), 'Download');
      assert.deepEqual(await requestsAfter(app, standin), []);
      assert.equal(await app.element('.net-card'), null, 'the model download is not asked for');
      assert.deepEqual(await app.invoke('runtime_ready'), { ok: true, value: false });
      assert.deepEqual(fs.existsSync(path.join(profile.appData, 'models')) ? fs.readdirSync(path.join(profile.appData, 'models')) : [], []);
      assert.equal(await app.element('section.models p.error'), null);
      assert.equal(await app.element(NOTICE), null);
      assert.equal(await app.text(action('Download')), 'Download');
    });

    test('an engine archive whose digest does not match is not installed, and a good one then is', async () => {
      await standin.runtimeVariant('corrupt');
      await standin.clearRequests();
      await app.click(action('Download'));
      await answerConsent(app, 'Download the inference engine', true);
      const shown = await app.waitForText(LIBRARY_ERROR, /^Could not install the inference engine/, { timeoutMs: ENGINE_MS });
      assert.ok(shown.startsWith('Could not install the inference engine: '), shown);
      assert.ok(shown.includes(MANIFEST.sha256), `names the expected digest: ${shown}`);
      assert.equal(await app.element('.net-card'), null, 'no model download is asked for');
      assert.deepEqual(await app.invoke('runtime_ready'), { ok: true, value: false });
      assert.deepEqual(
        (await standin.requests()).map((r) => r.target),
        [`/api/runtime/${MANIFEST.archive}`],
        'nothing from the hub',
      );
      assert.equal(fs.existsSync(path.join(profile.appData, 'runtime', MANIFEST.version)), false);

      // The bad archive is not kept: the next attempt fetches it again.
      await standin.runtimeVariant('valid');
      await app.click(action('Download'));
      await answerConsent(app, 'Download the inference engine', true);
      await app.waitForText('.net-card h2', 'Download model weights', { timeoutMs: ENGINE_MS });
      assert.deepEqual(await app.invoke('runtime_ready'), { ok: true, value: true });
      await app.click(REFUSE);
      await app.waitFor(async () => (await app.element('.net-card')) === null, { what: 'the consent card to close' });
      await app.waitForText(action('Download'), 'Download');
      assert.deepEqual(
        (await requestsAfter(app, standin)).filter((r) => r.target.startsWith('/hub/')),
        [],
        'a refused model download fetches nothing',
      );
      assert.equal(await app.text(action('Download')), 'Download');
    });
  });
});
