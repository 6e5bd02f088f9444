// Seeded chat histories on disk, in the layouts the application reads, and
// what a fresh start would find there. Shared by the history test and
// bench/history.
import fs from 'node:fs';
import path from 'node:path';

import { ENGINE_MS, FIELD, FOOT } from './harness.mjs';

export { ENGINE_MS, FIELD, FOOT, loadFixtureModel } from './harness.mjs';

export const FOLDER = 'conversations';
export const INDEX = 'conversations/index.json';
export const SINGLE = 'conversations/conversations.json';

const SENTENCE = 'The little fox ran through the tall grass to find her friend the owl, who lived in an old oak tree. ';

// `count` conversations of `messages` messages of about 1000 characters.
export function makeHistory(count, messages = 40) {
  const text = SENTENCE.repeat(10);
  const list = [];
  for (let c = 0; c < count; c++) {
    const at = 1_700_000_000_000 + c * 60_000;
    const id = `${at}-${c}`;
    list.push({
      id,
      title: `Seeded chat ${c}`,
      messages: Array.from({ length: messages }, (_, m) => ({
        id: `${at}-${c}-${m}`,
        role: m % 2 ? 'assistant' : 'user',
        content: `${c}.${m} ${text}`,
        ...(m % 2 ? { tokensPerSec: 20, seconds: 3 } : {}),
      })),
      createdAt: at,
      updatedAt: at,
    });
  }
  return list;
}

// The history as earlier versions kept it: one file.
export function seedSingleFile(appData, list) {
  fs.mkdirSync(path.join(appData, FOLDER), { recursive: true });
  fs.writeFileSync(path.join(appData, SINGLE), JSON.stringify(list));
  return fs.statSync(path.join(appData, SINGLE)).size;
}

// One file per conversation and the index.
export function seedLayout(appData, list) {
  fs.mkdirSync(path.join(appData, FOLDER), { recursive: true });
  let bytes = 0;
  const entries = [];
  for (const c of list) {
    const file = `c-${c.id}.json`;
    const text = JSON.stringify(c);
    fs.writeFileSync(path.join(appData, FOLDER, file), text);
    bytes += text.length;
    entries.push({ id: c.id, file });
  }
  fs.writeFileSync(path.join(appData, INDEX), JSON.stringify({ version: 1, conversations: entries }));
  return bytes;
}

// The conversations a fresh start would read (those the index names), by id.
export function readStored(appData) {
  const index = JSON.parse(fs.readFileSync(path.join(appData, INDEX), 'utf8'));
  const out = new Map();
  for (const { file } of index.conversations) {
    const c = JSON.parse(fs.readFileSync(path.join(appData, FOLDER, file), 'utf8'));
    out.set(c.id, c);
  }
  return out;
}

// Every file below a folder, except the model and engine files.
export function filesBelow(dir, skip = ['models', 'runtime']) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (d === dir && skip.includes(e.name)) continue;
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) out.push(p);
    }
  };
  walk(dir);
  return out;
}

// The files below the app-data folder whose bytes hold the text.
export function filesHolding(appData, text) {
  const needle = Buffer.from(text);
  return filesBelow(appData).filter((p) => fs.readFileSync(p).includes(needle));
}

// In the page: the conversation store (reached under WebDriver only).
export const STORE = 'window.__keloConversations';

// Waits in the page until the store has loaded; answers the load's outcome.
export async function storeLoaded(app) {
  await app.waitFor(() => app.exec(`return !!${STORE}`), { what: 'the conversation store' });
  return app.execAsync(`const done = arguments[arguments.length - 1]; ${STORE}.start().then(done, (e) => done('failed: ' + e));`);
}

export async function listedIds(app) {
  return app.exec(`return ${STORE}.snapshot().conversations.map((c) => c.id)`);
}

// Sends a message from the composer and waits for the reply's statistics.
// The reply is stopped (Escape) `stopAfterMs` after its first piece: on a
// loaded machine the fixture model may take minutes for a whole reply, and
// a stopped reply is stored with its statistics like a finished one.
export async function sendAndWait(app, text, { stopAfterMs = 500, beforeEnter = null } = {}) {
  const before = (await app.elements(FOOT)).length;
  await app.typeInto(FIELD, text);
  await beforeEnter?.();
  await app.typeInto(FIELD, '\uE007');
  const footShown = async () => (await app.elements(FOOT)).length > before;
  await app.waitFor(
    async () => (await footShown()) || (await app.exec('const b = [...document.querySelectorAll(".bubble.assistant .content")].pop(); return !!b && b.textContent.trim() !== ""')),
    { timeoutMs: 3 * ENGINE_MS, what: 'the first piece of the reply' },
  );
  if (!(await footShown())) {
    await new Promise((r) => setTimeout(r, stopAfterMs));
    if (!(await footShown())) await app.typeInto(FIELD, '\uE00C');
  }
  await app.waitFor(footShown, { timeoutMs: ENGINE_MS, what: 'the reply to end' });
}
