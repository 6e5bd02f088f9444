// A long history in the real application: 20 MB (moved over from the single
// file of earlier versions) and 100 MB (one file per conversation); a message
// sent, a chat renamed and one deleted, the application quit and started
// again: every old conversation and the new message are there, the deleted
// one is gone from every file of the app-data folder (local storage
// included). Then: killed during the move of a large history, the next start
// reads the last complete state; and a full disk and a read-only folder show
// their notice, lose nothing, and the save goes through once the cause is
// gone.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { isDeepStrictEqual } from 'node:util';
import { after, before, describe, test } from 'node:test';

import { fixturesDir, Launch, Profile, Standin } from './harness.mjs';
import {
  FOLDER,
  INDEX,
  SINGLE,
  STORE,
  filesHolding,
  listedIds,
  loadFixtureModel,
  makeHistory,
  readStored,
  seedLayout,
  seedSingleFile,
  sendAndWait,
  storeLoaded,
} from './history.mjs';

const MODEL_FILE = 'stories260k.gguf';
// Placed under that name: the fixture model with a 4096-token training
// context, the window the catalogue lists (with 512 no turn fits the budget).
const SERVED_FILE = 'stories260k-ctx4096.gguf';
const NOTICE = 'p.error.inline';

function withModel(profile) {
  fs.mkdirSync(path.join(profile.appData, 'models'), { recursive: true });
  fs.copyFileSync(path.join(fixturesDir, SERVED_FILE), path.join(profile.appData, 'models', MODEL_FILE));
}

async function launch(profile) {
  const app = await Launch.start(profile, { timeoutMs: 60000 });
  await app.setTimeouts(120000);
  return app;
}

describe('a long history in the real application', () => {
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

  for (const [label, count, seed] of [
    ['20 MB moved over from the single file', 510, seedSingleFile],
    ['100 MB in one file per conversation', 2500, seedLayout],
  ]) {
    test(`${label}: send, rename, delete, quit, start again`, { timeout: 600000 }, async (t) => {
      const profile = new Profile('kelo-history');
      let app;
      try {
        withModel(profile);
        const list = makeHistory(count);
        const gone = list[7];
        const renamed = list[3];
        // A text only the deleted conversation holds.
        const goneText = 'only-in-the-deleted-chat';
        gone.messages[5].content += goneText;
        const bytes = seed(profile.appData, list);
        t.diagnostic(`seeded ${(bytes / 1048576).toFixed(1)} MB, ${count} conversations`);

        app = await launch(profile);
        await app.installEngine();
        assert.equal(await storeLoaded(app), seed === seedSingleFile ? 'moved' : 'loaded');
        assert.equal((await listedIds(app)).length, count);
        if (seed === seedSingleFile) {
          assert.equal(fs.existsSync(path.join(profile.appData, SINGLE)), false, 'the single file goes once the new layout holds everything');
          assert.equal(readStored(profile.appData).size, count);
        }

        await loadFixtureModel(app);
        await sendAndWait(app, 'Once upon a time');
        const newId = await app.exec(`return ${STORE}.snapshot().activeId`);
        const shown = await app.exec(`return ${STORE}.snapshot().messages`);
        await app.exec(`${STORE}.rename(arguments[0], 'Renamed while long'); ${STORE}.remove(arguments[1]);`, [renamed.id, gone.id]);
        await app.quit();
        assert.ok(app.exitedCleanly, 'the application ended on its own');

        const stored = readStored(profile.appData);
        assert.equal(stored.size, count, 'one new, one deleted');
        assert.equal(stored.has(gone.id), false);
        assert.equal(stored.get(renamed.id).title, 'Renamed while long');
        assert.equal(stored.get(newId).messages[0].content, 'Once upon a time');
        assert.ok(stored.get(newId).messages[1].seconds > 0, 'the reply was stored with its statistics');
        assert.deepEqual(stored.get(newId).messages, shown, 'the new chat is stored as the page showed it');
        assert.deepEqual(filesHolding(profile.appData, goneText), [], 'the deleted chat is in no file of the app-data folder');

        app = await launch(profile);
        assert.equal(await storeLoaded(app), 'loaded');
        const ids = await listedIds(app);
        assert.equal(ids.length, count);
        assert.equal(ids.includes(gone.id), false);
        for (const c of list) if (c.id !== gone.id) assert.ok(ids.includes(c.id), c.id);
        assert.equal(ids[0], newId, 'the newest first');
        assert.equal(await app.exec('return localStorage.getItem("kelo:conversations:v1")'), null);
        assert.equal(await app.exec(`return ${STORE}.snapshot().notice`), null);
      } finally {
        await app?.quit();
        profile.remove();
      }
    });
  }

  test('killed while a large history is moved over, the next start reads the last complete state', { timeout: 300000 }, async () => {
    const profile = new Profile('kelo-history-kill');
    let app;
    try {
      const list = makeHistory(510);
      seedSingleFile(profile.appData, list);
      const single = fs.readFileSync(path.join(profile.appData, SINGLE));
      app = await launch(profile);
      const folder = path.join(profile.appData, FOLDER);
      // Some conversation files written, the index not yet: the kill comes.
      await app.waitFor(() => fs.readdirSync(folder).filter((n) => n.startsWith('c-')).length >= 20, {
        timeoutMs: 60000,
        what: 'the move to begin',
      });
      const pid = app.appPid();
      process.kill(pid, 'SIGKILL');
      const indexThen = fs.existsSync(path.join(profile.appData, INDEX));
      await app.quit();

      if (!indexThen) assert.deepEqual(fs.readFileSync(path.join(profile.appData, SINGLE)), single, 'the single file is kept until the move is complete');
      for (const name of fs.readdirSync(folder).filter((n) => n.startsWith('c-')))
        JSON.parse(fs.readFileSync(path.join(folder, name), 'utf8')); // every file is whole

      app = await launch(profile);
      assert.ok(['moved', 'loaded'].includes(await storeLoaded(app)));
      assert.deepEqual(new Set(await listedIds(app)), new Set(list.map((c) => c.id)));
      await app.quit();
      assert.equal(readStored(profile.appData).size, list.length);
      assert.deepEqual(fs.readdirSync(folder).filter((n) => n.endsWith('.writing') || n === 'conversations.json'), []);
    } finally {
      await app?.quit();
      profile.remove();
    }
  });

  // A small file system of its own for the conversations folder: needs the
  // right to mount (the tests run as root in their own namespaces).
  const canMount = process.getuid?.() === 0;
  for (const [label, cause, cure, reason] of [
    ['a full disk', (dir) => fill(dir), (dir) => fs.rmSync(path.join(dir, 'filler')), 'the disk is full'],
    ['a read-only folder', (dir) => remount(dir, 'ro'), (dir) => remount(dir, 'rw'), 'its folder is read-only'],
  ]) {
    test(`${label}: the notice shows, nothing stored is lost, and the save goes through once the cause is gone`, { skip: !canMount && 'mounting needs root', timeout: 300000 }, async () => {
      const profile = new Profile('kelo-history-disk');
      const folder = path.join(profile.appData, FOLDER);
      let app;
      let mounted = false;
      try {
        withModel(profile);
        fs.mkdirSync(folder, { recursive: true });
        execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', folder]);
        mounted = true;
        const list = makeHistory(10);
        seedLayout(profile.appData, list);
        const before = readStored(profile.appData);

        app = await launch(profile);
        await app.installEngine();
        assert.equal(await storeLoaded(app), 'loaded');
        await loadFixtureModel(app);
        await sendAndWait(app, 'Before the trouble');
        const id = await app.exec(`return ${STORE}.snapshot().activeId`);
        const shownBefore = await app.exec(`return ${STORE}.snapshot().messages`);
        await app
          .waitFor(() => isDeepStrictEqual(readStored(profile.appData).get(id)?.messages, shownBefore), { what: 'the first chat on disk' })
          .catch(async (e) => {
            const notice = await app.exec(`return ${STORE}.snapshot().notice`);
            e.message += ` notice ${notice}; disk ${JSON.stringify(readStored(profile.appData).get(id))}; page ${JSON.stringify(shownBefore)}; ${fs.readdirSync(folder)}`;
            throw e;
          });

        cause(folder);
        await sendAndWait(app, 'During the trouble');
        await app.exec(`${STORE}.rename(arguments[0], 'Renamed in trouble')`, [list[0].id]);
        const notice = await app.waitForText(NOTICE, (t) => t.includes(reason), { timeoutMs: 20000 });
        assert.match(notice, /^Your chats could not be saved: /);
        // Nothing already stored is lost, and the page keeps the unsaved state.
        const during = readStored(profile.appData);
        for (const [cid, c] of before) assert.deepEqual(during.get(cid), c, cid);
        assert.deepEqual(during.get(id).messages, shownBefore);
        const shownDuring = await app.exec(`return ${STORE}.snapshot().messages`);
        assert.equal(shownDuring[shownBefore.length].content, 'During the trouble', 'the page keeps the unsaved state');

        cure(folder);
        await app.waitFor(async () => (await app.element(NOTICE)) === null, { timeoutMs: 40000, what: 'the notice to go' });
        const after = readStored(profile.appData);
        assert.deepEqual(after.get(id).messages, await app.exec(`return ${STORE}.snapshot().messages`));
        assert.equal(after.get(list[0].id).title, 'Renamed in trouble');
        assert.equal(after.size, list.length + 1);
      } finally {
        await app?.quit();
        if (mounted) {
          try {
            execFileSync('umount', [folder]);
          } catch {}
        }
        profile.remove();
      }
    });
  }
});

function fill(dir) {
  // Until the file system refuses: the disk is full.
  const fd = fs.openSync(path.join(dir, 'filler'), 'w');
  const block = Buffer.alloc(64 * 1024, 1);
  try {
    for (;;) fs.writeSync(fd, block);
  } catch (e) {
    if (e.code !== 'ENOSPC') throw e;
  } finally {
    fs.closeSync(fd);
  }
  // Small writes may still find a last block: take it too.
  try {
    fs.appendFileSync(path.join(dir, 'filler'), Buffer.alloc(4096, 1));
  } catch {}
}

function remount(dir, mode) {
  execFileSync('mount', ['-o', `remount,${mode}`, dir]);
}


