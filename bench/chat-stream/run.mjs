// kelo chat-stream bench: drives the real application (local build) with the
// real engine on the fixture model and prints two figures.
//
//  1. Tokens per second as the chat view shows them (pieces over the whole
//     time from the send to the end of the stream) against the engine's own
//     figure for the same request (`timings.predicted_per_second` of the
//     final chunk, passed through on its way to the page). Goal: ratio of
//     at least 0.97. Also shown: the time before the first piece and the
//     chat view's rate over its stream alone.
//  2. Main-thread time per streamed piece while the open conversation holds
//     a 5 MB history: the CPU time of the web process's main thread (from
//     /proc: network reads, the send flow, the store and its coalesced
//     saves, drawing, layout) from the send to the reply's statistics, less
//     what the same wait costs when idle, over the pieces. Also measured
//     with an empty history. Goal: under 1 ms.
//
// Not a test: it prints figures. Run from the repository root:
//   xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/chat-stream/run.mjs
// with the application built by
//   cmake -S . -B build/local -G Ninja -DKELO_LOCAL_SERVICES=ON && ninja -C build/local
// (KELO_APP names another build's binary).
import fs from 'node:fs';
import path from 'node:path';

import { byText, fixturesDir, Launch, Profile, sleep, Standin } from '../../tests/e2e/harness.mjs';
import { readStored } from '../../tests/e2e/history.mjs';

const MODEL_FILE = 'stories260k.gguf';
const ENGINE_MS = 60000;
const FIELD = '.composer textarea';
const FOOT = '.bubble.assistant .bubble-foot';
const HISTORY_BYTES = Number(process.env.KELO_BENCH_HISTORY_BYTES ?? 5 * 1024 * 1024);
const PROMPT = 'Once upon a time';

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

async function loadFixtureModel(app) {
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
function history(bytes) {
  const sentence = 'The little fox ran through the tall grass to find her friend the owl, who lived in an old oak tree. ';
  const content = sentence.repeat(Math.ceil(5000 / sentence.length));
  const messages = [];
  for (let i = 0; messages.length * content.length < bytes; i++)
    messages.push({ id: `1700000000000-${i}`, role: i % 2 ? 'assistant' : 'user', content, ...(i % 2 ? { tokensPerSec: 20, seconds: 3 } : {}) });
  return { id: '1700000000000-0', title: 'A long story', messages, createdAt: 1700000000000, updatedAt: 1700000000000 };
}

// In the page: the chat responses' final chunks (for the engine's
// timings) without slowing the stream the page reads.
const INSTALL_TAP = `
  if (!window.__keloTap) {
    window.__keloTap = { last: null };
    const original = window.fetch;
    window.fetch = async (input, init) => {
      const asked = performance.now();
      const response = await original(input, init);
      const streamed = String(input).endsWith('/v1/chat/completions') && init && /"stream":true/.test(String(init.body));
      if (!streamed || !response.body) return response;
      // Passed through chunk by chunk; only the last few are kept.
      const reader = response.body.getReader();
      const kept = [];
      let first = null;
      let lastPiece = null;
      const finish = () => {
        const decoder = new TextDecoder();
        const tail = kept.map((c) => decoder.decode(c, { stream: true })).join('');
        const events = tail.split('\\n\\n').map((e) => e.replace(/^data: /, '')).filter((e) => e.startsWith('{'));
        for (const e of events.reverse()) {
          try {
            const chunk = JSON.parse(e);
            if (chunk.timings) { window.__keloTap.last = { ...chunk.timings, asked, first, lastPiece }; break; }
          } catch {}
        }
      };
      const page = new ReadableStream({
        async pull(controller) {
          const { done, value } = await reader.read();
          if (done) {
            finish();
            controller.close();
            return;
          }
          lastPiece = performance.now();
          first ??= lastPiece;
          kept.push(value);
          if (kept.length > 4) kept.shift();
          controller.enqueue(value);
        },
        // The page stops reading at "[DONE]"; the timings came just before.
        cancel(reason) {
          finish();
          return reader.cancel(reason);
        },
      });
      return new Response(page, { status: response.status, statusText: response.statusText, headers: response.headers });
    };
  }
  window.__keloTap.last = null;`;

// The main thread of the page's web process, found under the application's
// process; its CPU time (user and system) is read from /proc in clock ticks.
const TICK_MS = 10;

function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

function webProcessOf(appPid) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!fs.readFileSync(`/proc/${entry}/comm`, 'utf8').startsWith('WebKitWebProces')) continue;
    } catch {
      continue;
    }
    for (let p = Number(entry), hops = 0; p > 1 && hops < 8; p = parentOf(p), hops++) if (p === appPid) return Number(entry);
  }
  throw new Error('no web process under the application');
}

function mainThreadMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
}

async function storedReply(profile, conversationIndex) {
  for (let i = 0; i < 100; i++) {
    const list = [...readStored(profile.appData).values()];
    const conversation = list[conversationIndex];
    const reply = conversation?.messages?.[conversation.messages.length - 1];
    if (reply?.role === 'assistant' && reply.tokensPerSec !== undefined) return reply;
    await sleep(100);
  }
  throw new Error('the reply was not stored with its statistics');
}

// Sends PROMPT in the open chat and waits for the reply's statistics. With
// `webPid`, the page's main-thread CPU time over the reply, less what the
// same waiting costs when idle (the driver's polls, the memory poll).
async function sendAndWait(app, { webPid = null } = {}) {
  await app.exec(INSTALL_TAP);
  const before = (await app.elements(FOOT)).length;
  const footShown = async () => (await app.elements(FOOT)).length > before;
  let idlePerMs = 0;
  if (webPid) {
    const cpu0 = mainThreadMs(webPid);
    const t0 = Date.now();
    await app.waitFor(async () => (await footShown()) || Date.now() - t0 > 3000, { timeoutMs: 10000 });
    idlePerMs = (mainThreadMs(webPid) - cpu0) / (Date.now() - t0);
  }
  const cpu1 = webPid ? mainThreadMs(webPid) : 0;
  const t1 = Date.now();
  await app.typeInto(FIELD, PROMPT);
  await app.typeInto(FIELD, '\uE007');
  await app.waitFor(footShown, { timeoutMs: ENGINE_MS });
  const elapsed = Date.now() - t1;
  const cpu = webPid ? mainThreadMs(webPid) - cpu1 : 0;
  const timings = await app.waitFor(() => app.exec('return window.__keloTap.last'), { timeoutMs: 5000 });
  return { timings, cpu: webPid ? { totalMs: cpu, idleMs: idlePerMs * elapsed, elapsedMs: elapsed } : null };
}

const fmt = (n, d = 2) => (Number.isFinite(n) ? n.toFixed(d) : String(n));

async function main() {
  const standin = await Standin.start();
  const profile = new Profile('kelo-bench-chat');
  let app;
  try {
    await standin.catalogue('valid');
    await standin.runtimeVariant('valid');
    await standin.hubPace(0, 0);
    fs.mkdirSync(path.join(profile.appData, 'models'), { recursive: true });
    fs.copyFileSync(path.join(fixturesDir, MODEL_FILE), path.join(profile.appData, 'models', MODEL_FILE));
    const long = history(HISTORY_BYTES);
    fs.mkdirSync(path.join(profile.appData, 'conversations'), { recursive: true });
    fs.writeFileSync(path.join(profile.appData, 'conversations/conversations.json'), JSON.stringify([long]));
    const historyBytes = fs.statSync(path.join(profile.appData, 'conversations/conversations.json')).size;

    app = await Launch.start(profile);
    await app.setTimeouts(120000);
    await app.installEngine();
    await loadFixtureModel(app);

    // 1. Speed: a new chat, one run.
    await app.pressWithControl('n');
    const speedRun = await sendAndWait(app);
    const speedReply = await storedReply(profile, 0);
    const chatTps = speedReply.tokensPerSec;
    const engineTps = speedRun.timings.predicted_per_second;
    const pieces = Math.round(speedReply.tokensPerSec * speedReply.seconds);

    const webPid = webProcessOf(app.appPid());

    // 2a. Main-thread time per piece with an empty history (a new chat).
    await app.pressWithControl('n');
    const emptyRun = await sendAndWait(app, { webPid });
    const emptyReply = await storedReply(profile, 0);
    const emptyPieces = Math.round(emptyReply.tokensPerSec * emptyReply.seconds);

    // 2b. The same in the 5 MB conversation (opened with the arrow key).
    await app.pressWithControl('n');
    // The oldest conversation is the last listed: step down to it.
    await app.waitFor(
      async () => {
        if ((await app.elements('.thread .bubble')).length === long.messages.length) return true;
        await app.typeInto(FIELD, '\uE015');
        await sleep(500);
        return false;
      },
      { timeoutMs: 30000 },
    );
    const longRun = await sendAndWait(app, { webPid });
    const longList = [...readStored(profile.appData).values()];
    const longReply = await storedReply(profile, longList.findIndex((c) => c.id === long.id));
    const longPieces = Math.round(longReply.tokensPerSec * longReply.seconds);

    const line = (label, value) => console.log(`${label.padEnd(52)} ${value}`);
    console.log('kelo chat-stream bench (fixture model, real engine, real application)\n');
    console.log('1. Tokens per second, one request');
    line('  chat view (pieces / time from send to end)', `${fmt(chatTps)} tok/s (${pieces} pieces in ${fmt(speedReply.seconds, 3)} s)`);
    line('  engine (timings.predicted_per_second)', `${fmt(engineTps)} tok/s (${speedRun.timings.predicted_n} tokens in ${fmt(speedRun.timings.predicted_ms, 1)} ms, prompt ${fmt(speedRun.timings.prompt_ms, 1)} ms)`);
    line('  ratio chat / engine (goal >= 0.97)', `${fmt(chatTps / engineTps, 3)}`);
    const t = speedRun.timings;
    const streamSeconds = (t.lastPiece - t.first) / 1000;
    line('  request to first piece', `${fmt((t.first - t.asked) / 1000, 3)} s (the engine's prompt work: ${fmt(t.prompt_ms / 1000, 3)} s)`);
    line('  chat view over its stream (first to last piece)', `${fmt((pieces - 1) / streamSeconds)} tok/s; ratio ${fmt((pieces - 1) / streamSeconds / engineTps, 3)}`);
    console.log('\n2. Main-thread time per streamed piece (goal < 1 ms)');
    for (const [label, run, n] of [
      ['  empty history', emptyRun, emptyPieces],
      [`  ${fmt(historyBytes / 1048576, 1)} MB history (${long.messages.length} messages)`, longRun, longPieces],
    ]) {
      const busy = Math.max(0, run.cpu.totalMs - run.cpu.idleMs);
      line(
        label,
        `${fmt(busy / Math.max(1, n), 3)} ms per piece (${fmt(run.cpu.totalMs, 0)} ms CPU over ${fmt(run.cpu.elapsedMs, 0)} ms, ` +
          `${fmt(run.cpu.idleMs, 0)} ms of it idle cost; ${n} pieces)`,
      );
    }
  } finally {
    await app?.quit();
    await standin.stop();
    profile.remove();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
