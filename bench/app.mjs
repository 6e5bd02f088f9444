// Pieces the benchmarks that drive the real application share: the model
// set-up, a stored long history, and the application's own processes.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { byText, fixturesDir, Profile, sleep, Standin } from '../tests/e2e/harness.mjs';

export const MODEL_FILE = 'stories260k.gguf';
export const ENGINE_MS = 120000;
export const FIELD = '.composer textarea';

const NAV = (label) => ({
  xpath:
    "//button[contains(concat(' ', normalize-space(@class), ' '), ' nav-item ')]" +
    `[.//span[contains(@class, 'nav-item-label') and normalize-space()='${label}']]`,
  what: `the ${label} button`,
});
const ROW = {
  xpath: "//button[contains(@class, 'catalog-row')][.//span[contains(@class, 'catalog-row-title') and normalize-space()='Stories 260K']]",
  what: 'the fixture row',
};

// The hub's folder and the model file the profile starts with. With
// `model` (a path, as KELO_BENCH_MODEL names one) the hub serves that
// model under the fixture's name and the profile holds a copy of it, so
// the application loads it as if it were the fixture. Answers the
// stand-in's folder and a clean-up.
export function modelFolders(profile, model = process.env.KELO_BENCH_MODEL) {
  const models = path.join(profile.appData, 'models');
  fs.mkdirSync(models, { recursive: true });
  if (!model) {
    fs.copyFileSync(path.join(fixturesDir, MODEL_FILE), path.join(models, MODEL_FILE));
    return { fixtures: fixturesDir, name: MODEL_FILE, cleanUp: () => {} };
  }
  const hub = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-bench-hub-'));
  for (const f of fs.readdirSync(fixturesDir)) fs.symlinkSync(path.join(fixturesDir, f), path.join(hub, f));
  fs.rmSync(path.join(hub, MODEL_FILE));
  fs.symlinkSync(path.resolve(model), path.join(hub, MODEL_FILE));
  fs.copyFileSync(model, path.join(models, MODEL_FILE));
  return { fixtures: hub, name: path.basename(model), cleanUp: () => fs.rmSync(hub, { recursive: true, force: true }) };
}

// A profile holding the model and one stored conversation of about
// `historyBytes`, and the stand-in serving that model. `finish(app)` quits
// the application and removes it all.
export async function benchProfile(name, historyBytes = Number(process.env.KELO_BENCH_HISTORY_BYTES ?? 5 * 1024 * 1024)) {
  const profile = new Profile(name);
  const folders = modelFolders(profile);
  const standin = await Standin.start({ fixtures: folders.fixtures });
  await standin.catalogue('valid');
  await standin.runtimeVariant('valid');
  await standin.hubPace(0, 0);
  const long = history(historyBytes);
  const file = path.join(profile.appData, 'conversations/conversations.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify([long]));
  const finish = async (app) => {
    await app?.quit();
    await standin.stop();
    profile.remove();
    folders.cleanUp();
  };
  return { profile, model: folders.name, long, historyBytes: fs.statSync(file).size, finish };
}

export async function loadFixtureModel(app) {
  await app.click(NAV('Models'));
  await app.waitForText('section.models h1', 'Models');
  const listed = await app.waitFor(() => app.element(ROW), { timeoutMs: 3000 }).catch(() => null);
  if (!listed) {
    await app.click((await app.element('.catalog-empty button.link')) ? '.catalog-empty button.link' : '.catalog-check button');
    await app.waitForText('.net-card h2', 'Check the model list');
    await app.click(byText('Allow', { within: 'net-actions' }));
  }
  await app.click(ROW);
  await app.click(byText('Use this model', { within: 'actions' }));
  await app.waitForText('.detail .pill', 'LOADED', { timeoutMs: ENGINE_MS });
  await app.click(NAV('Home'));
  await app.waitFor(() => app.enabled(FIELD));
}

// A stored conversation of about `bytes` of text in alternating turns.
export function history(bytes) {
  const sentence = 'The little fox ran through the tall grass to find her friend the owl, who lived in an old oak tree. ';
  const content = sentence.repeat(Math.ceil(5000 / sentence.length));
  const messages = [];
  for (let i = 0; messages.length * content.length < bytes; i++)
    messages.push({ id: `1700000000000-${i}`, role: i % 2 ? 'assistant' : 'user', content, ...(i % 2 ? { tokensPerSec: 20, seconds: 3 } : {}) });
  return { id: '1700000000000-0', title: 'A long story', messages, createdAt: 1700000000000, updatedAt: 1700000000000 };
}

// Opens the oldest listed conversation (the stored long one) from a new
// chat, stepping down with Alt and the arrow key until its bubbles show
// (the composer may still be disabled, so the key goes to the window).
export async function openStored(app, messageCount) {
  await app.pressWithControl('n');
  await app.waitFor(
    async () => {
      if ((await app.elements('.thread .bubble')).length === messageCount) return true;
      await app.exec("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', altKey: true, bubbles: true, cancelable: true }))");
      // Drawing a long history takes a while on a busy machine: look
      // again before stepping on past it.
      await sleep(2500);
      return false;
    },
    { timeoutMs: 180000 },
  );
}

export function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

// The processes below the application whose command name starts with `comm`.
export function processesOf(appPid, comm) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!fs.readFileSync(`/proc/${entry}/comm`, 'utf8').startsWith(comm)) continue;
    } catch {
      continue;
    }
    for (let p = parentOf(Number(entry)), hops = 0; p > 1 && hops < 8; p = parentOf(p), hops++)
      if (p === appPid) {
        found.push(Number(entry));
        break;
      }
  }
  return found;
}

export function webProcessOf(appPid) {
  const [pid] = processesOf(appPid, 'WebKitWebProces');
  if (!pid) throw new Error('no web process under the application');
  return pid;
}
