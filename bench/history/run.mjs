// kelo history bench: drives the real application (local build) with the
// real engine on the fixture model over seeded histories of 1, 20 and
// 100 MB (one file per conversation), against an empty history, and prints:
//
//  1. Start to the conversations being loaded: from the launch to the
//     store's load resolving in the page (the application's start and the
//     page's load included, as the empty history shows).
//  2. Main-thread time per streamed piece: the CPU time of the web
//     process's main thread from the send to the reply's statistics, less
//     what the same wait costs when idle, over the pieces; a new chat is
//     sent, the history is the rest; every reply is the same fixed text
//     played to the page at a fixed pace (the engine still names the
//     chats); the median of KELO_BENCH_REPLIES replies (3 unless set).
//     Goal: at most 1.1 x the empty history. The same time per unit of
//     wall time is printed beside it.
//  3. The longest main-thread task while a reply streams, from the Enter
//     key to the reply's end: the largest gap between the turns of a 5 ms
//     timer in the page, less 5 ms. Goal: under 50 ms. Beside it, what the
//     thread did over that gap (from its schedstat, read every
//     millisecond): ran, or waited for a CPU that the engine's threads
//     held. Only the first is the page's own work. Apart from it, the same
//     while the message is typed (the driver types it all at once).
//  4. Rename and delete of one conversation: from the call to the disk
//     holding the change (the store's flush resolving). Goal: under 100 ms.
//
// Not a test: it prints figures. Run from the repository root:
//   xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/history/run.mjs
// with the application built by
//   cmake -S . -B build/local -G Ninja -DKELO_LOCAL_SERVICES=ON && ninja -C build/local
// (KELO_APP names another build's binary; KELO_BENCH_SIZES="1,20" picks sizes in MB;
// KELO_BENCH_ROUNDS=3 launches every history three times, alternating, and
// prints the medians: per piece, each round against its own empty history;
// the longest task and the slowest rename and delete over all rounds).
import fs from 'node:fs';
import path from 'node:path';

import { fixturesDir, Launch, mainThreadMs, Profile, sleep, Standin, webProcessOf } from '../../tests/e2e/harness.mjs';
import { STORE, loadFixtureModel, makeHistory, seedLayout, sendAndWait, storeLoaded } from '../../tests/e2e/history.mjs';
import { PACED_RESPONSE, STREAMED_CHAT, median } from '../app.mjs';

const MODEL_FILE = 'stories260k.gguf';
// Placed under that name: the fixture model with a 4096-token training
// context, the window the catalogue lists (with 512 no turn fits the budget).
const SERVED_FILE = 'stories260k-ctx4096.gguf';
const PROMPT = 'Once upon a time';
const SIZES_MB = (process.env.KELO_BENCH_SIZES ?? '1,20,100').split(',').map(Number);
// Rounds of launches (every history once in each); the figures are their medians.
const ROUNDS = Math.max(1, Number(process.env.KELO_BENCH_ROUNDS ?? 1));
const CONVERSATION_BYTES = 41_000; // what makeHistory's 40 messages take

// In the page: the largest gap between the turns of a 5 ms timer, and
// when it began (the page's clock, from the epoch).
const GAP_START = `window.__keloGap = { last: performance.now(), max: 0, at: 0, timer: setInterval(() => {
  const now = performance.now(); const g = window.__keloGap; const gap = now - g.last - 5;
  if (gap > g.max) { g.max = gap; g.at = performance.timeOrigin + g.last; } g.last = now; }, 5) };`;
const GAP_STOP = 'clearInterval(window.__keloGap.timer); const g = window.__keloGap; return { max: g.max, at: g.at };';

// The main thread's time run and time waited for a CPU so far, in ms;
// null where the kernel keeps no schedstat.
function schedMs(pid) {
  try {
    const [run, wait] = fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ').map(Number);
    return { run: run / 1e6, wait: wait / 1e6 };
  } catch {
    return null;
  }
}

// Samples of schedMs every millisecond, each with its epoch time.
function sampleSched(pid) {
  const samples = [];
  const take = () => {
    const s = schedMs(pid);
    if (s) samples.push({ at: performance.timeOrigin + performance.now(), ...s });
  };
  take();
  const timer = setInterval(take, 1);
  return {
    stop() {
      clearInterval(timer);
      take();
      return samples;
    },
  };
}

// What the thread did from `at` for `ms`: the samples just around the gap.
function splitGap(samples, at, ms) {
  const before = samples.filter((s) => s.at <= at).at(-1);
  const after = samples.find((s) => s.at >= at + ms + 5);
  if (!before || !after) return null;
  return { run: after.run - before.run, wait: after.wait - before.wait, span: after.at - before.at };
}

// A reply still running this long after its first piece is stopped (the
// replayed one takes about 2 s).
const STREAM_MS = 3000;
// Every measured reply is the same: PIECES pieces of a fixed text played
// to the page at PACE pieces a second (the fixture model's own replies ran
// from 28 to over 1,100 pieces, at a pace that followed the machine's
// load, so their costs per piece did not compare between histories).
const PIECES = 380;
const PACE = Number(process.env.KELO_BENCH_PACE ?? 190);

// In the page: streamed chat requests answered by that reply, as the
// engine's events, each a chunk of its own; other requests (the title)
// still go to the engine.
const INSTALL_REPLAY = `
  if (!window.__keloReplay) {
    window.__keloReplay = true;
    const [pieces, pace] = arguments;
    const words = 'Once upon a time there was a little fox who lived in the tall grass by the river and ran to see the owl'.split(' ');
    const piece = (i) => (i > 0 && i % 40 === 0 ? '.\\n\\n' : ' ') + words[i % words.length];
    const original = window.fetch;
    const events = Array.from({ length: pieces }, (_, i) => 'data: ' + JSON.stringify({ choices: [{ index: 0, delta: { content: piece(i) } }] }) + '\\n\\n');
    events.push('data: [DONE]\\n\\n');
    ${STREAMED_CHAT}
    ${PACED_RESPONSE}
    window.fetch = (input, init) => (streamedChat(input, init) ? Promise.resolve(pacedResponse(events, pace)) : original(input, init));
  }`;
// Measured replies per history (after one that warms up).
const REPLIES = Number(process.env.KELO_BENCH_REPLIES ?? 3);

// The page's share of the streaming time: busy ms per ms.
const shareOf = (c) => c.busy / Math.max(1, c.elapsed);

// The reply whose figure is the median.
function middle(replies, figure) {
  const sorted = [...replies].sort((a, b) => figure(a) - figure(b));
  return sorted[(sorted.length - 1) >> 1];
}

async function sendOne(app, beforeEnter = null) {
  await sendAndWait(app, PROMPT, { stopAfterMs: STREAM_MS, beforeEnter });
  const last = await app.exec(`const m = ${STORE}.snapshot().messages; return m[m.length - 1]`);
  if (last.role !== 'assistant' || last.tokensPerSec === undefined) throw new Error('the reply ended without its statistics');
  return PIECES;
}

// One reply in a new chat: its main-thread CPU (idle cost taken off) and pieces.
async function cpuPerPiece(app, webPid) {
  await app.pressWithControl('n');
  const cpu0 = mainThreadMs(webPid);
  const t0 = Date.now();
  await sleep(2000);
  const idlePerMs = (mainThreadMs(webPid) - cpu0) / (Date.now() - t0);
  const cpu1 = mainThreadMs(webPid);
  const t1 = Date.now();
  const pieces = await sendOne(app);
  const elapsed = Date.now() - t1;
  const busy = Math.max(0, mainThreadMs(webPid) - cpu1 - idlePerMs * elapsed);
  return { perPiece: busy / Math.max(1, pieces), pieces, busy, elapsed };
}

async function longestTask(app, webPid) {
  await app.pressWithControl('n');
  const sched = sampleSched(webPid);
  // Typing apart: the driver types the whole message at once, its keys
  // queued back to back, which no one typing does.
  let typing = null;
  await app.exec(GAP_START);
  await sendOne(app, async () => {
    typing = await app.exec(GAP_STOP);
    await app.exec(GAP_START);
  });
  const gap = await app.exec(GAP_STOP);
  return { ms: gap.max, typing: typing.max, split: splitGap(sched.stop(), gap.at, gap.max) };
}

// Page time from the call to the disk holding the change.
const TIMED = `const done = arguments[arguments.length - 1]; const s = ${STORE};
  const t0 = performance.now(); s.OP; s.flush().then(() => done(performance.now() - t0), (e) => done(String(e)));`;

async function runOne(standin, label, count) {
  const profile = new Profile('kelo-bench-history');
  let app;
  try {
    fs.mkdirSync(path.join(profile.appData, 'models'), { recursive: true });
    fs.copyFileSync(path.join(fixturesDir, SERVED_FILE), path.join(profile.appData, 'models', MODEL_FILE));
    const list = makeHistory(count);
    const bytes = count > 0 ? seedLayout(profile.appData, list) : 0;

    const t0 = Date.now();
    app = await Launch.start(profile, { timeoutMs: 120000 });
    await app.setTimeouts(180000);
    const outcome = await storeLoaded(app);
    const loadMs = Date.now() - t0;
    await app.installEngine();
    await loadFixtureModel(app);
    await app.exec(INSTALL_REPLAY, [PIECES, PACE]);
    const webPid = webProcessOf(app.appPid());

    // A first reply warms the engine and the page; then the measured ones,
    // of which the median counts (one reply swings with the machine's load).
    await cpuPerPiece(app, webPid);
    const replies = [];
    for (let i = 0; i < REPLIES; i++) replies.push(await cpuPerPiece(app, webPid));
    const cpu = middle(replies, (c) => c.perPiece);
    const share = middle(replies, shareOf);
    const gap = await longestTask(app, webPid);
    let rename = null;
    let remove = null;
    if (count > 0) {
      const target = list[Math.floor(count / 2)].id;
      rename = await app.execAsync(TIMED.replace('OP', `rename(${JSON.stringify(target)}, 'Renamed by the bench')`));
      remove = await app.execAsync(TIMED.replace('OP', `remove(${JSON.stringify(target)})`));
    }
    return { label, bytes, outcome, loadMs, cpu, share, replies, gap, rename, remove };
  } finally {
    await app?.quit();
    profile.remove();
  }
}

const fmt = (n, d = 2) => (typeof n === 'number' && Number.isFinite(n) ? n.toFixed(d) : String(n));

async function main() {
  const standin = await Standin.start();
  try {
    await standin.catalogue('valid');
    await standin.runtimeVariant('valid');
    await standin.hubPace(0, 0);
    // Each round launches every history once, the empty one first; the
    // figures compare within a round (the host's load drifts over the
    // minutes a round takes), and several rounds give their medians.
    const rounds = [];
    for (let r = 0; r < ROUNDS; r++) {
      const runs = [await runOne(standin, 'empty', 0)];
      for (const mb of SIZES_MB) runs.push(await runOne(standin, `${mb} MB`, Math.round((mb * 1048576) / CONVERSATION_BYTES)));
      rounds.push(runs);
    }

    const line = (label, value) => console.log(`${label.padEnd(44)} ${value}`);
    const each = (values, d) => (values.length > 1 ? ` (rounds: ${values.map((v) => fmt(v, d)).join(', ')})` : '');
    console.log(`kelo history bench (fixture model, real engine, real application; one file per conversation; ${ROUNDS} round${ROUNDS > 1 ? 's' : ''})\n`);
    rounds[0].forEach((first, i) => {
      const runs = rounds.map((round) => round[i]);
      const empties = rounds.map((round) => round[0]);
      const vsEmpty = (figure) => runs.map((r, k) => figure(r) / Math.max(figure(empties[k]), 1e-9));
      console.log(`${first.label}${first.bytes ? ` (${fmt(first.bytes / 1048576, 1)} MB on disk)` : ''}`);
      const load = runs.map((r) => r.loadMs);
      line('  start to conversations loaded', `${fmt(median(load), 0)} ms (${first.outcome}); vs empty ${fmt(median(vsEmpty((r) => r.loadMs)), 2)} x${each(load, 0)}`);
      const perPiece = runs.map((r) => r.cpu.perPiece);
      const cpu = first.cpu;
      line(
        '  main-thread time per streamed piece',
        `${fmt(median(perPiece), 3)} ms; vs empty ${fmt(median(vsEmpty((r) => r.cpu.perPiece)), 2)} x (goal <= 1.1)${each(perPiece, 3)}`,
      );
      line('    vs empty, each round', vsEmpty((r) => r.cpu.perPiece).map((v) => fmt(v, 2)).join(', '));
      line('    each reply (first round)', `${first.replies.map((c) => fmt(c.perPiece, 3)).join(', ')} ms (${fmt(cpu.busy, 0)} ms over ${cpu.pieces} pieces in ${fmt(cpu.elapsed, 0)} ms)`);
      const share = runs.map((r) => shareOf(r.share));
      line(
        '  main-thread share of the streaming time',
        `${fmt(median(share), 3)} (busy ms per ms); vs empty ${fmt(median(vsEmpty((r) => shareOf(r.share))), 2)} x${each(share, 3)}`,
      );
      const longest = runs.reduce((a, b) => (b.gap.ms > a.gap.ms ? b : a));
      line('  longest main-thread task while streaming', `${fmt(longest.gap.ms, 1)} ms (goal < 50)${each(runs.map((r) => r.gap.ms), 1)}`);
      const split = longest.gap.split;
      if (split) line('    of it: ran / waited for a CPU', `${fmt(split.run, 1)} / ${fmt(split.wait, 1)} ms (of ${fmt(split.span, 1)} ms read)`);
      const typed = runs.map((r) => r.gap.typing);
      line('  longest task while the message is typed', `${fmt(Math.max(...typed), 1)} ms (the driver's keys all at once)${each(typed, 1)}`);
      if (first.rename !== null) {
        const worst = (key) => Math.max(...runs.map((r) => (typeof r[key] === 'number' ? r[key] : Infinity)));
        line('  rename of one conversation, to disk', `${fmt(worst('rename'), 1)} ms (goal < 100)${each(runs.map((r) => r.rename), 1)}`);
        line('  delete of one conversation, to disk', `${fmt(worst('remove'), 1)} ms (goal < 100)${each(runs.map((r) => r.remove), 1)}`);
      }
    });
  } finally {
    await standin.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
