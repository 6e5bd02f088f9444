// kelo search bench: the chat search in the real application over a large
// stored history (1,000 conversations, 50,000 messages, about 50 MB), typed
// one key at a time into the palette, and prints the time per keystroke:
// from the key press to the first frame drawn after the results changed
// (the page's event handling, the search, drawing the rows, layout and
// paint), median and worst. Goal: median under 30 ms, worst under 50 ms.
// KELO_BENCH_ROUNDS (3 unless set) rounds of queries, each with words of
// its own.
//
// Set against, in the same page and run:
//  - the bare scan: every message's text, already lower-cased, searched
//    once for each word of the query with `includes` (the least any search
//    without an index does per keystroke);
//  - a space typed into the empty palette (the same path from key to
//    frame, with no search behind it).
//
// Not a test: it prints figures. Run from the repository root:
//   xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/search/run.mjs
// with the application built by
//   cmake -S . -B build/local -G Ninja -DKELO_LOCAL_SERVICES=ON && ninja -C build/local
// (KELO_APP names another build's binary).
import fs from 'node:fs';
import path from 'node:path';

import { Launch, Profile, SEARCH_FIELD, searchFieldFocused, searchFieldValue, sleep } from '../../tests/e2e/harness.mjs';
import { median } from '../app.mjs';

const CONVERSATIONS = Number(process.env.KELO_BENCH_CONVERSATIONS ?? 1000);
const MESSAGES_EACH = Number(process.env.KELO_BENCH_MESSAGES ?? 50);
const BACKSPACE = '\uE003';
const ESCAPE = '\uE00C';

// The history, made the same way here (for the file) and in the page (for
// the bare scan): a fixed pseudo-random stream of words, most of them
// common, some rare, so that queries find few or many chats. Self-contained:
// its source is sent to the page.
function makeHistory(conversations, messagesEach, now) {
  let seed = 12345;
  const random = () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x80000000;
  };
  const common = ('the of and to in is that it for was on with as be at by this had not are but from or have an they ' +
    'which one you were her all she there would their we him been has when who will more no if out so said what up ' +
    'its about into than them can only other new some could time these two may then do first any my now such like ' +
    'our over man me even most made after also did many before must through back years where much your way well ' +
    'down should because each just those people how too little state good very make world still own see men work ' +
    'long get here between both life being under never day same another know while last might us great old year').split(' ');
  const syllables = ['ka', 'lo', 'mi', 'ren', 'sta', 'vo', 'dre', 'qua', 'tin', 'bel', 'mor', 'xan', 'pel', 'gri', 'sol', 'fen'];
  const rare = [];
  for (let i = 0; i < 4000; i++) {
    let w = '';
    const n = 2 + (i % 3);
    for (let k = 0; k < n; k++) w += syllables[Math.floor(random() * syllables.length)];
    rare.push(w);
  }
  const word = () => {
    const r = random();
    if (r < 0.85) return common[Math.floor(random() * common.length)];
    // Rare words by a steep rank: a few are frequent, most are seldom seen.
    return rare[Math.floor(rare.length * Math.pow(random(), 3))];
  };
  const sentence = () => {
    const n = 8 + Math.floor(random() * 14);
    const words = [];
    for (let i = 0; i < n; i++) words.push(word());
    const s = words.join(' ');
    return s[0].toUpperCase() + s.slice(1) + '. ';
  };
  const list = [];
  for (let c = 0; c < conversations; c++) {
    const at = now - c * 3_600_000;
    const id = `${at}-${c}`;
    const messages = [];
    for (let m = 0; m < messagesEach; m++) {
      let content = '';
      while (content.length < 960) content += sentence();
      messages.push({ id: `${id}-${m}`, role: m % 2 ? 'assistant' : 'user', content: content.trim() });
    }
    const title = sentence().split(' ').slice(0, 4).join(' ');
    list.push({ id, title, messages, createdAt: at, updatedAt: at });
  }
  return list;
}

// In the page: times each keystroke in the search field (heard in the frame
// it is drawn in) from its key press to the first frame after the page
// handled it (a task queued from the next animation frame runs once that
// frame is drawn), and to the first change of the page's elements after it
// (the search and the drawing of the rows, before layout and paint).
const INSTALL_TIMER = `
  const doc = document.querySelector(arguments[0]).contentDocument;
  window.__keloKeys = [];
  window.__keloCommits = [];
  if (!doc.__keloTimer) {
    doc.__keloTimer = true;
    let pressed = null;
    let changed = null;
    // One observer at a time: the one of an earlier palette goes.
    window.__keloObserver?.disconnect();
    window.__keloObserver = new MutationObserver(() => {
      if (changed === null) return;
      window.__keloCommits.push(performance.now() - changed);
      changed = null;
    });
    window.__keloObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    doc.addEventListener('keydown', () => {
      pressed = performance.now();
    }, true);
    doc.addEventListener('input', () => {
      if (pressed === null) return;
      const t0 = pressed;
      changed = t0;
      pressed = null;
      requestAnimationFrame(() => setTimeout(() => {
        if (changed === t0) { window.__keloCommits.push(NaN); changed = null; }
        window.__keloKeys.push(performance.now() - t0);
      }, 0));
    }, true);
  }`;

// In the page: the same history's texts, lower-cased, and the time of one
// bare scan for the words of a query. (The generator's source is written
// into the script: the page's policy allows no evaluation of strings.)
const BARE_SCAN = `
  const [conversations, messagesEach, now, query] = arguments;
  if (!window.__keloTexts) {
    const list = (${makeHistory.toString()})(conversations, messagesEach, now);
    window.__keloTexts = list.flatMap((c) => [c.title, ...c.messages.map((m) => m.content)]).map((t) => t.toLowerCase());
  }
  const words = query.toLowerCase().split(/\\s+/).filter((w) => w !== '');
  if (words.length === 0) return 0;
  const t0 = performance.now();
  let found = 0;
  for (const text of window.__keloTexts) for (const w of words) if (text.includes(w)) found++;
  const ms = performance.now() - t0;
  window.__keloFound = found;
  return ms;`;

// Types the keys one at a time, each after the last one's frame; answers
// [key, ms] per key.
async function typeTimed(app, selector, keys) {
  await app.exec(INSTALL_TIMER, [selector]);
  const out = [];
  for (const key of keys) {
    const before = await app.exec('return window.__keloKeys.length');
    await app.pressKey(key);
    const ms = await app.waitFor(
      async () => {
        const list = await app.exec('return window.__keloKeys');
        return list.length > before ? list[list.length - 1] : false;
      },
      { timeoutMs: 30000, what: 'the keystroke to be drawn' },
    );
    const value = await searchFieldValue(app);
    const commit = await app.exec('return window.__keloCommits[window.__keloCommits.length - 1]');
    out.push({ key, ms, value, commit });
    await sleep(60);
  }
  return out;
}

const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(p * xs.length))];
const fmt = (n, d = 1) => (Number.isFinite(n) ? n.toFixed(d) : String(n));

async function main() {
  const now = Date.now();
  const list = makeHistory(CONVERSATIONS, MESSAGES_EACH, now);
  const profile = new Profile('kelo-bench-search');
  let app;
  try {
    const folder = path.join(profile.appData, 'conversations');
    fs.mkdirSync(folder, { recursive: true });
    // In the layout the store keeps (a file per conversation and an
    // index), so that start-up only reads it: the one-file form of earlier
    // versions would be moved over while the bench runs.
    let bytes = 0;
    const entries = list.map((c) => {
      const file = `c-${c.id}.json`;
      const text = JSON.stringify(c);
      fs.writeFileSync(path.join(folder, file), text);
      bytes += Buffer.byteLength(text);
      return { id: c.id, file };
    });
    fs.writeFileSync(path.join(folder, 'index.json'), JSON.stringify({ version: 1, conversations: entries }));
    const messages = list.reduce((n, c) => n + c.messages.length, 0);

    app = await Launch.start(profile, { timeoutMs: 120000 });
    await app.setTimeouts(120000);
    // The history is loaded once Ctrl-F lists it.
    await app.waitFor(
      async () => {
        if (!(await app.element(SEARCH_FIELD))) await app.pressWithControl('f');
        return (await app.elements('.palette-row')).length > 0;
      },
      { timeoutMs: 120000, what: 'the stored history in the palette' },
    );

    // A few seconds between start-up and the search, with the palette
    // closed: the history is read ahead meanwhile (noted: when that
    // reading ended). Then Ctrl-F, and the typing starts at once.
    const READ_AHEAD_STATE = 'const s = window.__keloSearch; return s ? s.readAhead.done : null';
    const listed = Date.now();
    await app.pressKey(ESCAPE);
    await app.waitFor(async () => !(await app.element(SEARCH_FIELD)), { what: 'the palette to close' });
    let readAheadMs = null;
    while (Date.now() - listed < 3000) {
      if (readAheadMs === null && (await app.exec(READ_AHEAD_STATE)) === true) readAheadMs = Date.now() - listed;
      await sleep(50);
    }
    await app.pressWithControl('f');
    await app.waitFor(() => searchFieldFocused(app), {
      what: 'the search field to take the focus',
    });

    // Queries, in each round: a rare word and a second one (few chats), a
    // word found nowhere (every text scanned to its end), a common word
    // (many). Each round takes other words, so that no answer is kept
    // from an earlier one, and the rounds together give a steadier median
    // than one would on a busy machine.
    const ROUNDS = Number(process.env.KELO_BENCH_ROUNDS ?? 3);
    const nowhere = ['zqxv', 'jxqz', 'vqzj', 'xzjq', 'qvxj'];
    const common = ['people', 'little', 'between', 'another', 'because'];
    const second = ['the', 'and', 'with', 'which', 'there'];
    const clear = (n) => Array(n).fill(BACKSPACE);
    const queries = [];
    const keys = [];
    for (let r = 0; r < ROUNDS; r++) {
      const rareWord = list[3 + r].messages[7 + r].content.split(/[ .]+/).find((w) => w.length >= 8 && /^[a-z]+$/.test(w)) ?? 'kalomiren';
      const typed = [...`${rareWord} ${second[r % 5]}`];
      const none = nowhere[r % 5];
      const many = common[r % 5];
      queries.push(`"${typed.join('')}"`, `"${none}"`, `"${many}"`);
      keys.push(...typed, ...clear(typed.length), ...none, ...clear(none.length), ...many, ...clear(many.length));
    }
    const timed = await typeTimed(app, SEARCH_FIELD, keys);
    const searched = timed.filter((t) => t.value.trim() !== '');

    const scans = [];
    for (const t of searched) scans.push(await app.exec(BARE_SCAN, [CONVERSATIONS, MESSAGES_EACH, now, t.value]));

    // Keys that search nothing: spaces keep the recent list.
    const spaces = await typeTimed(app, SEARCH_FIELD, [...'      ']);

    // What searching keeps once the whole history is read.
    await app.waitFor(async () => (await app.exec(READ_AHEAD_STATE)) !== false, { timeoutMs: 60000, what: 'the read-ahead to end' });
    const idle = await app.exec("return typeof requestIdleCallback === 'function'");
    const keptChars = await app.exec('const s = window.__keloSearch; return s ? s.readCharacters() : null');
    const readBusyMs = await app.exec('const s = window.__keloSearch; return s ? s.readAhead.busyMs : null');
    const reads = await app.exec('const s = window.__keloSearch; return s ? s.readsSoFar() : null');
    const passMs = await app.exec('const s = window.__keloSearch; return s ? s.readAhead.lastPassEndedAt - s.readAhead.firstPassAt : null');

    const keyMs = searched.map((t) => t.ms);
    const allMs = timed.map((t) => t.ms);
    const line = (label, value) => console.log(`${label.padEnd(50)} ${value}`);
    console.log('kelo search bench (real application, stored history)\n');
    line('history', `${list.length} conversations, ${messages} messages, ${fmt(bytes / 1048576)} MB`);
    line('keystrokes timed', `${timed.length} (${searched.length} with a query), in ${ROUNDS} rounds`);
    line('queries, each typed and erased', queries.join(', '));
    line('read-ahead ended, after the history was listed', readAheadMs === null ? (keptChars === null ? 'no read-ahead before the palette opens' : 'not within 3 s') : `within ${readAheadMs} ms`);
    if (readBusyMs !== null) {
      line('  from its first slice to the end of its last pass', `${fmt(passMs, 0)} ms`);
      line('  of it, time spent reading (all slices)', `${fmt(readBusyMs, 0)} ms, ${reads} conversations read`);
    }
    line('the page has idle callbacks', idle ? 'yes' : 'no (a timer between slices)');
    line('kept for searching', keptChars === null ? 'n/a' : `${fmt(keptChars / 1e6)} M characters (a byte each where the engine holds a text as Latin-1, else two)`);
    console.log('\nTime per keystroke, key press to drawn frame (goal: median < 30 ms, worst < 50 ms)');
    line('  keystrokes that search', `median ${fmt(median(keyMs))} ms, worst ${fmt(Math.max(...keyMs))} ms`);
    line('    nine in ten within', `${fmt(percentile(keyMs, 0.9))} ms`);
    line('  all keystrokes (erasing to empty included)', `median ${fmt(median(allMs))} ms, worst ${fmt(Math.max(...allMs))} ms`);
    const worst = searched.reduce((a, b) => (b.ms > a.ms ? b : a));
    line('  the worst one', `${fmt(worst.ms)} ms at "${worst.value}"`);
    const commits = searched.map((t) => t.commit).filter(Number.isFinite);
    line('  of it, key press to the rows changed', `median ${fmt(median(commits))} ms, worst ${fmt(Math.max(...commits))} ms`);
    console.log('\nReferences, same page and run');
    line('  bare scan of the lower-cased texts', `median ${fmt(median(scans))} ms, worst ${fmt(Math.max(...scans))} ms`);
    line('  a keystroke that searches nothing (a space)', `median ${fmt(median(spaces.map((t) => t.ms)))} ms`);
    line('  ratio keystroke / bare scan (medians)', fmt(median(keyMs) / median(scans), 2));
    console.log('\nPer keystroke (query after the key: ms to the drawn frame / ms to the rows changed)');
    console.log('  ' + timed.map((t) => `${JSON.stringify(t.value)}: ${fmt(t.ms)}/${fmt(t.commit)}`).join(', '));
  } finally {
    await app?.quit();
    profile.remove();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
