// The save at hide in the real window, on its own. While a reply streams the
// store holds its saves and writes the pieces once a second; what came in
// since is written when the page is hidden, which is also what happens
// first when the window closes. Here a change is made as a streamed piece
// is (saves held, the once-a-second write taken away, no reply to end), so
// that hiding the page is the only thing left that can write it: the window
// unmapped, then the window closed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { Launch, Profile, sleep } from './harness.mjs';
import { makeHistory, readStored, seedLayout, STORE, storeLoaded } from './history.mjs';

// Longer than the store's once-a-second write of held pieces.
const HELD_MS = 2500;

// In the page: saves held as by a reply under way, one message appended to
// the conversation the way a streamed piece changes it, and the timed
// write that would follow taken away.
const HELD_CHANGE = `
  const [id, text] = arguments;
  const store = ${STORE};
  (window.__keloHeld ??= []).push(store.holdSaves());
  store.setMessagesOf(id, (messages) => [...messages, { id: 'held-' + messages.length, role: 'assistant', content: text }]);
  clearTimeout(store.timer);
  store.timer = null;`;

const lastContent = (appData, id) => readStored(appData).get(id).messages.at(-1).content;

test('a change held back is written when the page is hidden, and when the window closes', { timeout: 180000 }, async () => {
  const profile = new Profile('kelo-hide');
  let app;
  try {
    const list = makeHistory(3, 4);
    seedLayout(profile.appData, list);
    const { id } = list[1];
    app = await Launch.start(profile, { timeoutMs: 60000 });
    await app.setTimeouts(60000);
    assert.equal(await storeLoaded(app), 'loaded');

    // The page hidden, the window left open.
    await app.exec(HELD_CHANGE, [id, 'written when the page hid']);
    await sleep(HELD_MS);
    assert.notEqual(lastContent(profile.appData, id), 'written when the page hid', 'nothing else writes the held change');
    const win = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(app.appPid())]).toString().trim().split('\n')[0];
    execFileSync('xdotool', ['windowunmap', '--sync', win]);
    await app.waitFor(() => lastContent(profile.appData, id) === 'written when the page hid', {
      timeoutMs: 30000,
      what: 'the held change on disk after the window was unmapped',
    });
    execFileSync('xdotool', ['windowmap', '--sync', win]);
    await app.waitFor(() => app.exec('return document.visibilityState === "visible"'), { what: 'the page shown again' });

    // The window closed.
    await app.exec(HELD_CHANGE, [id, 'written as the window closed']);
    await sleep(HELD_MS);
    assert.notEqual(lastContent(profile.appData, id), 'written as the window closed', 'nothing else writes the held change');
    await app.quit();
    assert.ok(app.exitedCleanly, 'the application ended on its own');
    const stored = readStored(profile.appData).get(id);
    assert.deepEqual(
      stored.messages.slice(-2).map((m) => m.content),
      ['written when the page hid', 'written as the window closed'],
    );
    assert.equal(stored.messages.length, list[1].messages.length + 2);
  } finally {
    await app?.quit();
    profile.remove();
  }
});
