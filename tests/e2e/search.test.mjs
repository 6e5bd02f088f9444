// The chat search in the real application: with a stored history, Ctrl-F
// opens the palette over the window, typing lists the matching chats with
// their marks, and Enter opens the chat scrolled to the message that
// matched, which flashes. Escape closes the palette.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Launch, Profile, searchFieldFocused, searchFieldValue } from './harness.mjs';

// WebDriver's key values.
const ENTER = '\uE007';
const ESCAPE = '\uE00C';
const DAY = 86_400_000;
const NOW = Date.now();

// A history of 30 chats; "Harbour lights" holds, deep in a long thread,
// the one message that speaks of a brass lantern.
function seededHistory() {
  const filler = 'We talked about the weather, the garden and what to cook tonight. '.repeat(6);
  const list = [];
  for (let i = 0; i < 30; i++) {
    const id = `${NOW - i * DAY}-c${i}`;
    const messages = [];
    for (let m = 0; m < 40; m++) messages.push({ id: `${id}-m${m}`, role: m % 2 ? 'assistant' : 'user', content: `${filler}(${m})` });
    list.push({ id, title: `Chat number ${i}`, messages, createdAt: NOW - i * DAY, updatedAt: NOW - i * DAY });
  }
  const harbour = list[7];
  harbour.title = 'Harbour lights';
  harbour.messages[5] = {
    id: `${harbour.id}-lantern`,
    role: 'assistant',
    content: 'At dusk the keeper lit a brass Lantern by the quay, and its light crossed the water.',
  };
  return { list, harbour };
}

// Written where the conversation store reads its history on start.
function seed(profile, list) {
  const folder = path.join(profile.appData, 'conversations');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'conversations.json'), JSON.stringify(list));
}

describe('the chat search in the real application', () => {
  let profile;
  let app;
  const { list, harbour } = seededHistory();

  before(async () => {
    profile = new Profile('kelo-search');
    seed(profile, list);
    app = await Launch.start(profile);
  });

  after(async () => {
    await app?.quit();
    profile?.remove();
  });

  test('Ctrl-F, a query and Enter open the chat at the message that matched', async () => {
    await app.pressWithControl('f');
    await app.waitFor(() => searchFieldFocused(app), {
      what: 'the search field to take the focus',
    });
    assert.deepEqual(await app.contents('.palette-label'), ['Recent']);
    assert.equal((await app.elements('.palette-row')).length, 12, 'the twelve most recent chats');

    await app.typeKeys('lantern brass');
    await app.waitFor(async () => (await app.contents('.palette-label'))[0] === 'Results', { what: 'the results' });
    await app.waitFor(async () => (await app.elements('.palette-row')).length === 1, { what: 'one result' });
    assert.deepEqual(await app.contents('.palette-row-title'), ['Harbour lights']);
    assert.deepEqual(await app.contents('.palette-row-snippet'), [
      'At dusk the keeper lit a brass Lantern by the quay, and its light crossed the water.',
    ]);
    assert.deepEqual(await app.contents('.palette-row-snippet mark'), ['brass', 'Lantern']);
    // A week ago: the short month and day (and the year, across a new year).
    assert.match((await app.contents('.palette-row-date'))[0], /^[A-Z][a-z]{2} \d{1,2}(, \d{4})?$/);

    await app.pressKey(ENTER);
    await app.waitFor(() => app.element('section.chat'), { what: 'the chat view' });
    assert.equal(await app.element('.palette-backdrop'), null, 'the palette closed');
    const bubble = `[data-mid="${harbour.id}-lantern"]`;
    await app.waitFor(() => app.exec(`return document.querySelector(arguments[0])?.classList.contains('flash')`, [bubble]), {
      what: 'the message to flash',
    });
    // Scrolled smoothly towards the middle of the thread: wait until it
    // stands still inside the thread's view.
    const placement = () =>
      app.exec(
        `const b = document.querySelector(arguments[0]).getBoundingClientRect();
         const t = document.querySelector('.thread').getBoundingClientRect();
         return { top: b.top - t.top, bottom: t.bottom - b.bottom, scroll: document.querySelector('.thread').scrollTop };`,
        [bubble],
      );
    let last = null;
    const settled = await app.waitFor(
      async () => {
        const now = await placement();
        const still = last && now.scroll === last.scroll;
        last = now;
        return still && now.top >= 0 && now.bottom >= 0 ? now : false;
      },
      { what: 'the message in view', timeoutMs: 10000 },
    );
    assert.ok(settled.scroll > 0, 'the thread scrolled away from its end to the message');
    const bubbles = await app.exec(`return [...document.querySelectorAll('.thread .bubble')].map((b) => b.dataset.mid)`);
    assert.equal(bubbles.length, harbour.messages.length, 'the chat that matched is the one open');
    assert.ok(bubbles.includes(`${harbour.id}-lantern`));
  });

  test('Escape closes the palette; opened again it starts empty', async () => {
    await app.pressWithControl('f');
    await app.waitFor(() => searchFieldFocused(app), { what: 'the palette' });
    await app.typeKeys('weather');
    await app.waitFor(async () => (await app.contents('.palette-label'))[0] === 'Results', { what: 'the results' });
    await app.pressKey(ESCAPE);
    await app.waitFor(async () => (await app.element('.palette-backdrop')) === null, { what: 'the palette to close' });
    await app.pressWithControl('f');
    await app.waitFor(() => searchFieldFocused(app), { what: 'the palette again' });
    assert.equal(await searchFieldValue(app), '');
    assert.deepEqual(await app.contents('.palette-label'), ['Recent']);
    await app.pressKey(ESCAPE);
    await app.waitFor(async () => (await app.element('.palette-backdrop')) === null, { what: 'the palette to close' });
  });
});
