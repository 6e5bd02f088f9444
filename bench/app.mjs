// Pieces the benchmarks that drive the real application share: the model
// set-up, a stored long history, the application's own processes, and the
// median of their figures.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { fixturesDir, loadFixtureModel as loadModel, Profile, sleep, Standin } from '../tests/e2e/harness.mjs';

export { processesOf, webProcessOf } from '../tests/e2e/harness.mjs';

export const MODEL_FILE = 'stories260k.gguf';
// Placed under that name: the fixture model with a 4096-token training
// context, the window the catalogue lists (with 512 no turn fits the budget).
const SERVED_FILE = 'stories260k-ctx4096.gguf';
export const ENGINE_MS = 120000;

// The median of numbers (of an even count, the mean of the middle two).
export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}
export const FIELD = '.composer textarea';

// In the page (a bench writes this source into its page script): whether
// a fetch is a streamed chat request.
export const STREAMED_CHAT = `function streamedChat(input, init) {
  return String(input).endsWith('/v1/chat/completions') && !!init && /"stream":true/.test(String(init.body));
}`;

// In the page, the same way: a response that hands `events` to the page at `pace` events a second, each
// as a chunk of its own, as the network would; `arrived` hears how many
// came at each turn.
export const PACED_RESPONSE = `function pacedResponse(events, pace, arrived = () => {}) {
  const encoder = new TextEncoder();
  let timer = null;
  const body = new ReadableStream({
    start(controller) {
      const t0 = performance.now();
      let sent = 0;
      timer = setInterval(() => {
        const due = Math.min(events.length, Math.floor(((performance.now() - t0) * pace) / 1000) + 1);
        if (due > sent) arrived(due - sent);
        while (sent < due) controller.enqueue(encoder.encode(events[sent++]));
        if (sent === events.length) {
          clearInterval(timer);
          controller.close();
        }
      }, 4);
    },
    cancel() {
      clearInterval(timer);
    },
  });
  return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } });
}`;

// The hub's folder and the model file the profile starts with. With
// `model` (a path, as KELO_BENCH_MODEL names one) the hub serves that
// model under the fixture's name and the profile holds a copy of it, so
// the application loads it as if it were the fixture. Answers the
// stand-in's folder and a clean-up.
export function modelFolders(profile, model = process.env.KELO_BENCH_MODEL) {
  const models = path.join(profile.appData, 'models');
  fs.mkdirSync(models, { recursive: true });
  if (!model) {
    fs.copyFileSync(path.join(fixturesDir, SERVED_FILE), path.join(models, MODEL_FILE));
    return { fixtures: fixturesDir, name: MODEL_FILE, cleanUp: () => {} };
  }
  const hub = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-bench-hub-'));
  for (const f of fs.readdirSync(fixturesDir)) fs.symlinkSync(path.join(fixturesDir, f), path.join(hub, f));
  // The stand-in serves (and sizes in its catalogue) the file it serves
  // for the fixture's row.
  fs.rmSync(path.join(hub, SERVED_FILE));
  fs.symlinkSync(path.resolve(model), path.join(hub, SERVED_FILE));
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

// The fixture's row loads the benchmark's model: it may take longer than the tests' fixture.
export const loadFixtureModel = (app) => loadModel(app, { engineMs: ENGINE_MS });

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
