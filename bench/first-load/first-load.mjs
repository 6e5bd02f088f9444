// First-load benchmark: how long the real application takes from a press of
// "Use this model" on a downloaded model to the model shown as loaded, set
// against the engine work alone: `start_server` plus the same /health poll
// the library runs (every 700 ms), issued from the same page over the same
// bridge, in the same run. The difference is what the interface adds; it
// should stay below one poll interval. Also printed: when the engine first
// answers /health when polled every 10 ms, the engine's own readiness.
//
// A program that prints its figures, not a test: it asserts nothing.
//
// Usage (from the repository, after building build/local):
//   xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \
//     node bench/first-load/first-load.mjs [runs]
// runs defaults to 7, after one warm-up round that is not counted. The
// application is KELO_APP (default build/local/kelo); the stand-in and the
// engine archive come from the same build folder. The stand-in needs port
// 47180 (the local build's services); a run waits while another holds it.
import fs from 'node:fs';
import path from 'node:path';

import { byText, fixturesDir, Launch, Profile, Standin } from '../../tests/e2e/harness.mjs';
import { median } from '../app.mjs';

const POLL_MS = 700; // the library's health-poll interval
const MODEL_FILE = 'stories260k.gguf';
const runs = Number(process.argv[2] ?? 7);
if (!Number.isInteger(runs) || runs < 1) {
  console.error('usage: first-load.mjs [runs]');
  process.exit(2);
}

const action = (label) => byText(label, { within: 'actions' });

// One press of "Use this model", timed inside the page from the click
// event to the first frame in which the detail panel's pill reads LOADED;
// then Unload through the screen.
async function throughInterface(app) {
  await app.exec(
    `window.__firstLoad = {};
     const t = window.__firstLoad;
     document.addEventListener('click', (e) => {
       const b = e.target.closest && e.target.closest('button');
       if (b && b.textContent.trim() === 'Use this model' && t.pressed === undefined) t.pressed = performance.now();
     }, { capture: true, once: true });
     const seen = () => {
       const pill = document.querySelector('.detail .pill');
       if (t.pressed !== undefined && t.loaded === undefined && pill && pill.textContent === 'LOADED') {
         t.loaded = performance.now();
         observer.disconnect();
       }
     };
     const observer = new MutationObserver(seen);
     observer.observe(document.body, { subtree: true, childList: true, characterData: true });`,
  );
  await app.click(action('Use this model'));
  const t = await app.waitFor(
    () => app.exec('const t = window.__firstLoad; return t.loaded !== undefined ? t : null'),
    { timeoutMs: 60000, what: 'the model to show as loaded' },
  );
  const error = await app.text('section.models > p.error');
  if (error) throw new Error(`the load failed: ${error}`);
  const status = await app.invoke('server_status');
  await app.click(action('Unload'));
  await app.waitForText('.detail .pill', 'ON DISK', { timeoutMs: 30000 });
  return { ms: t.loaded - t.pressed, context: status.value.context };
}

// `start_server` with what the screen sends, then the library's poll
// (health, status, wait 700 ms) until a 2xx; and, beside it, a 10 ms poll
// for when the engine first answers. Both clocks start before start_server.
async function directly(app, modelPath, context) {
  const r = await app.execAsync(
    `const [modelPath, context, pollMs] = arguments;
     const done = arguments[arguments.length - 1];
     const invoke = window.__KELO__.invoke;
     const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
     const healthy = (port) => fetch('http://127.0.0.1:' + port + '/health', { cache: 'no-store' })
       .then((r) => r.status >= 200 && r.status <= 299, () => false);
     (async () => {
       const start = performance.now();
       const status = await invoke('start_server', {
         modelPath, projectorPath: null, contextSize: context, gpuLayers: -1, reasoningBudget: 0 });
       let engineReady = null;
       const tight = (async () => {
         while (engineReady === null) {
           if (await healthy(status.port)) engineReady = performance.now() - start;
           else await sleep(10);
         }
       })();
       let polled = null;
       for (;;) {
         if (await healthy(status.port)) { polled = performance.now() - start; break; }
         const s = await invoke('server_status', {});
         if (!s.running) throw new Error('the engine stopped while loading');
         await sleep(pollMs);
       }
       await tight;
       await invoke('stop_server', {});
       return { polled, engineReady };
     })().then(done, (e) => done({ error: String(e) }));`,
    [modelPath, context, POLL_MS],
  );
  if (r.error) throw new Error(r.error);
  return r;
}

async function main() {
  const standin = await Standin.start();
  const profile = new Profile('kelo-first-load');
  let app;
  try {
    // A downloaded model: the fixture already in the models folder.
    const models = path.join(profile.appData, 'models');
    fs.mkdirSync(models, { recursive: true });
    fs.copyFileSync(path.join(fixturesDir, MODEL_FILE), path.join(models, MODEL_FILE));

    app = await Launch.start(profile);
    await app.setTimeouts(90000);

    // The engine installed beforehand, as after a first download.
    await app.installEngine();

    // The catalogue, once, with its domain always allowed.
    await app.click({
      xpath: "//button[contains(@class, 'nav-item')][.//span[contains(@class, 'nav-item-label') and normalize-space()='Models']]",
    });
    await app.click('.catalog-empty button.link');
    await app.click('.net-check input');
    await app.click(byText('Allow', { within: 'net-actions' }));
    await app.waitForText('.detail .pill', 'ON DISK', { timeoutMs: 30000 });

    const modelPath = path.join(models, MODEL_FILE);
    const warm = await throughInterface(app);
    await directly(app, modelPath, warm.context);

    const rows = [];
    for (let i = 0; i < runs; i++) {
      // Alternate which goes first, so neither always finds a warmer cache.
      let ui;
      let direct;
      if (i % 2 === 0) {
        ui = await throughInterface(app);
        direct = await directly(app, modelPath, ui.context);
      } else {
        direct = await directly(app, modelPath, warm.context);
        ui = await throughInterface(app);
      }
      rows.push({ ui: ui.ms, polled: direct.polled, ready: direct.engineReady });
    }

    const f = (ms) => ms.toFixed(0).padStart(8);
    console.log(`first-load: ${MODEL_FILE}, context ${warm.context}, ${runs} runs after one warm-up, poll every ${POLL_MS} ms`);
    console.log('run   Use→LOADED  start+poll  engine ready (10 ms poll)   [ms]');
    rows.forEach((r, i) => console.log(`${String(i + 1).padStart(3)}  ${f(r.ui)}    ${f(r.polled)}    ${f(r.ready)}`));
    const mu = median(rows.map((r) => r.ui));
    const mp = median(rows.map((r) => r.polled));
    const mr = median(rows.map((r) => r.ready));
    console.log(`med  ${f(mu)}    ${f(mp)}    ${f(mr)}`);
    const added = mu - mp;
    const worst = Math.max(...rows.map((r) => r.ui - r.polled));
    console.log(
      `interface adds ${added.toFixed(0)} ms (median), ${worst.toFixed(0)} ms (worst run) over start_server + the poll; ` +
        `one poll interval is ${POLL_MS} ms: ${added < POLL_MS ? 'within' : 'NOT within'}`,
    );
  } finally {
    await app?.quit();
    await standin.stop();
    profile.remove();
  }
}

main().catch((e) => {
  console.error(`first-load: ${e.stack ?? e}`);
  process.exitCode = 1;
});
