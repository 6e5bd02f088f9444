// kelo chat-stream bench: drives the real application (local build) with the
// real engine and prints its figures; KELO_BENCH_MODEL names a bigger model
// than the fixture (the 270M bench model from
// ../shared/tools/make-bench-model.py, kept outside the repository).
//
//  1. Tokens per second as the chat view shows them (pieces over the whole
//     time from the send to the end of the stream) against the raw engine
//     alone: right after the chat's reply, with the application idle, the
//     same engine binary with the same arguments, started afresh on a port
//     of its own, given the very request the page sent, timed the same way
//     from the send to its last piece. Two such pairs, each chat next to
//     its raw run: on a shared host the speed of both drifts by more than
//     the goal's margin from one minute to the next. Goal: ratio of at
//     least 0.9 (each pair's, and their mean). Every request is made to
//     run to a fixed length (`ignore_eos`): attention cost grows with the
//     reply, so speeds only compare at equal token counts. Also shown: the
//     engine's own figures for the chat's request (`timings` of the final
//     chunk, passed through on its way to the page), the time before the
//     first piece and the chat view's rate over its stream alone.
//  2. Main-thread time per streamed piece with an empty and a 5 MB history:
//     the CPU time of the web process's main thread (from /proc: network
//     reads, the send flow, the store and its coalesced saves, drawing,
//     layout) from the send (the prompt already typed) to the reply's
//     statistics, less what the same wait costs when idle, over the
//     pieces. Goal: under 1 ms. The page draws at most every 80 ms, so
//     this cost follows the engine's pace (fewer pieces to a drawing when
//     it is slow): each is measured again with the first pair's reply, as
//     the page read it, played to the page at a fixed pace
//     (KELO_BENCH_PACE pieces a second, 190 unless set).
//  3. The same over the first and the last 100 pieces of a 2,000-token
//     reply in the 5 MB history: the cost of a piece must not grow with
//     the reply (goal: last / first at most 1.2). Beside it, the cost per
//     drawn update and the engine's pace over the same pieces.
//
// Not a test: it prints figures. Run from the repository root:
//   xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/chat-stream/run.mjs
// with the application built by
//   cmake -S . -B build/local -G Ninja -DKELO_LOCAL_SERVICES=ON && ninja -C build/local
// (KELO_APP names another build's binary).

import { spawn } from 'node:child_process';
import fs from 'node:fs';

import { enginePid, freePort, Launch, mainThreadMs, sleep } from '../../tests/e2e/harness.mjs';
import { readStored } from '../../tests/e2e/history.mjs';
import { ENGINE_MS, FIELD, PACED_RESPONSE, STREAMED_CHAT, benchProfile, loadFixtureModel, openStored, webProcessOf } from '../app.mjs';

const FOOT = '.bubble.assistant .bubble-foot';
const PROMPT = 'Once upon a time';
const SPEED_TOKENS = 350;
const LONG_TOKENS = 2000;
// Pieces a second at which a recorded reply is played to the page again
// (the raw engine's speed on an 8-core machine).
const PACE = Number(process.env.KELO_BENCH_PACE ?? 190);

// In the page: the chat responses' final chunks (for the engine's
// timings) without slowing the stream the page reads.
const INSTALL_TAP = `
  if (!window.__keloTap) {
    window.__keloTap = { last: null };
    const original = window.fetch;
    window.fetch = async (input, init) => {
      const asked = performance.now();
      const streamed = streamedChat(input, init);
      if (streamed && window.__keloTap.tokens) {
        // A fixed length, so that speeds compare at equal token counts.
        const body = JSON.parse(init.body);
        init = { ...init, body: JSON.stringify({ ...body, ignore_eos: true, max_tokens: window.__keloTap.tokens }) };
        window.__keloTap.body = init.body;
      }
      if (streamed && window.__keloTap.replay) return replayed(window.__keloTap.replay, window.__keloTap.pace);
      const recording = streamed && window.__keloTap.record ? (window.__keloTap.recorded = []) : null;
      const response = await original(input, init);
      if (!streamed || !response.body) return response;
      const arrivals = window.__keloTap.arrivals = [];
      const counter = new TextDecoder();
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
          const text = counter.decode(value, { stream: true });
          recording?.push(text);
          arrivals.push([Date.now(), text.split('data: {').length - 1]);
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
    ${STREAMED_CHAT}
    // A recorded stream's events again, at a fixed pace.
    ${PACED_RESPONSE}
    const replayed = (events, pace) => {
      const arrivals = window.__keloTap.arrivals = [];
      return pacedResponse(events, pace, (n) => arrivals.push([Date.now(), n]));
    };
    // The page's drawn updates: the changes made in one task come to the
    // observer together, once per frame that drew pieces.
    new MutationObserver(() => window.__keloTap.updates.push(Date.now())).observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
    });
  }
  window.__keloTap.last = null;
  window.__keloTap.arrivals = [];
  window.__keloTap.updates = [];`;

// The last reply of the stored conversation at `conversationIndex`, once
// stored with its statistics; never one of the conversation `notId` (the
// one before, until the new chat's first save).
async function storedReply(profile, conversationIndex, notId = null) {
  for (let i = 0; i < 100; i++) {
    const list = [...readStored(profile.appData).values()];
    const conversation = list[conversationIndex];
    const reply = conversation?.messages?.[conversation.messages.length - 1];
    if (conversation?.id !== notId && reply?.role === 'assistant' && reply.tokensPerSec !== undefined)
      return { ...reply, conversationId: conversation.id };
    await sleep(100);
  }
  throw new Error('the reply was not stored with its statistics');
}

// Sends PROMPT in the open chat and waits for the reply's statistics. With
// `pids`, the page's main-thread CPU time over the reply, less what the
// same waiting costs when idle (the driver's polls, the memory poll).
async function sendAndWait(app, { pids = null, tokens = SPEED_TOKENS, sample = false, record = false, replay = null } = {}) {
  await app.exec(INSTALL_TAP);
  await app.exec('Object.assign(window.__keloTap, arguments[0])', [{ tokens, record, replay, pace: PACE }]);
  const before = (await app.elements(FOOT)).length;
  const footShown = async () => (await app.elements(FOOT)).length > before;
  // Typed before the clock starts: the figure is the cost of the reply.
  await app.typeInto(FIELD, PROMPT);
  // The main thread, the whole web process and the UI process.
  const read = () => (pids ? [mainThreadMs(pids.web), processMs(pids.web), processMs(pids.ui)] : [0, 0, 0]);
  let idlePerMs = [0, 0, 0];
  if (pids) {
    const cpu0 = read();
    const t0 = Date.now();
    await app.waitFor(async () => (await footShown()) || Date.now() - t0 > 3000, { timeoutMs: 10000 });
    idlePerMs = read().map((v, i) => (v - cpu0[i]) / (Date.now() - t0));
  }
  const cpu1 = read();
  const t1 = Date.now();
  // The main thread's CPU time over the reply, for the cost of pieces by
  // their place in it.
  const samples = [];
  const sampler = sample
    ? setInterval(() => {
        try {
          samples.push([Date.now(), mainThreadMs(pids.web)]);
        } catch {
          // The web process has gone; the wait below fails.
        }
      }, 20)
    : null;
  await app.typeInto(FIELD, '\uE007');
  await app.waitFor(footShown, { timeoutMs: ENGINE_MS * 4 });
  if (sampler) clearInterval(sampler);
  const elapsed = Date.now() - t1;
  const cpu = read().map((v, i) => ({ totalMs: v - cpu1[i], idleMs: idlePerMs[i] * elapsed, elapsedMs: elapsed }));
  const timings = replay ? null : await app.waitFor(() => app.exec('return window.__keloTap.last'), { timeoutMs: 5000 });
  // The stream as the page read it, cut into its events.
  const events = record
    ? await app.exec("return window.__keloTap.recorded.join('').split('\\n\\n').filter((e) => e.trim() !== '').map((e) => e + '\\n\\n')")
    : null;
  const arrivals = sample ? await app.exec('return window.__keloTap.arrivals') : [];
  const updates = sample ? await app.exec('return window.__keloTap.updates') : [];
  return { timings, events, samples, arrivals, updates, cpu: pids ? cpu[0] : null, webCpu: cpu[1], uiCpu: cpu[2] };
}

// The engine as the application ran it: its binary, arguments and
// environment (the per-start key left out), read while it runs.
function engineCommand(appPid) {
  const pid = enginePid(appPid);
  if (!pid) throw new Error('the engine is not running');
  const split = (file) => fs.readFileSync(`/proc/${pid}/${file}`, 'utf8').split('\0').filter(Boolean);
  const env = Object.fromEntries(
    split('environ')
      .filter((e) => !e.startsWith('LLAMA_API_KEY='))
      .map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]),
  );
  return { exe: fs.readlinkSync(`/proc/${pid}/exe`), args: split('cmdline').slice(1), env };
}

// Once the application's engine has done no work for half a second (less
// than 10 ms of CPU in 500 ms).
async function engineIdle(appPid) {
  const pid = enginePid(appPid);
  const t0 = Date.now();
  let before = processMs(pid);
  for (;;) {
    await sleep(500);
    const now = processMs(pid);
    if (now - before < 10) return;
    if (Date.now() - t0 > ENGINE_MS) throw new Error("the application's engine did not fall idle");
    before = now;
  }
}

// The raw engine alone on `body`: started afresh with the application's
// arguments on a port of its own; the pieces of its stream over the time
// from the send to the last piece, as the chat view counts them.
async function rawEngine(command, body) {
  const port = await freePort();
  const args = [...command.args];
  args[args.indexOf('--port') + 1] = String(port);
  const child = spawn(command.exe, args, { env: command.env, stdio: 'ignore' });
  try {
    const base = `http://127.0.0.1:${port}`;
    const t0 = Date.now();
    for (;;) {
      try {
        if ((await fetch(`${base}/health`)).ok) break;
      } catch {}
      if (Date.now() - t0 > ENGINE_MS) throw new Error('the raw engine did not start');
      await sleep(100);
    }
    const asked = performance.now();
    const response = await fetch(`${base}/v1/chat/completions`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    const decoder = new TextDecoder();
    let text = '';
    let pieces = 0;
    let last = asked;
    let timings = null;
    for await (const chunk of response.body) {
      text += decoder.decode(chunk, { stream: true });
      const events = text.split('\n\n');
      text = events.pop();
      for (const event of events) {
        const data = event.replace(/^data: /, '');
        if (!data.startsWith('{')) continue;
        const parsed = JSON.parse(data);
        if (parsed.timings) timings = parsed.timings;
        if (parsed.choices?.[0]?.delta?.content) {
          pieces++;
          last = performance.now();
        }
      }
    }
    return { pieces, seconds: (last - asked) / 1000, timings };
  } finally {
    child.kill('SIGTERM');
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
  }
}

// Over pieces [from, to) of a sampled reply (from the arrival of piece
// `from` to that of piece `to`): main-thread milliseconds per piece and per
// drawn update, read off the samples, and the engine's pace. The chat draws
// at most every STEP_MS (ui/shell/frameClock.ts), so a slower engine puts
// fewer pieces in each update and the cost per piece rises with it, however
// cheap drawing stays: the engine slows as the reply lengthens its context.
function costOver(run, from, to) {
  let count = 0;
  let start = null;
  let end = null;
  for (const [at, n] of run.arrivals) {
    if (start === null && count + n > from) start = at;
    count += n;
    if (end === null && count >= to) end = at;
  }
  const cpuAt = (t) => {
    let best = run.samples[0];
    for (const s of run.samples) if (s[0] <= t) best = s;
    return best[1];
  };
  if (start === null || end === null || run.samples.length === 0) return { perPiece: NaN, perUpdate: NaN, updates: 0, rate: NaN };
  const ms = cpuAt(end + 20) - cpuAt(start);
  const updates = run.updates.filter((t) => t >= start && t <= end + 20).length;
  return { perPiece: ms / (to - from), perUpdate: ms / Math.max(1, updates), updates, rate: (1000 * (to - from)) / Math.max(1, end - start) };
}

// The CPU time (user and system) of a whole process, all its threads, in ms:
// work moved off the web process's main thread still takes the engine's CPU.
function processMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

const fmt = (n, d = 2) => (Number.isFinite(n) ? n.toFixed(d) : String(n));

async function main() {
  const { profile, model, long, historyBytes, finish } = await benchProfile('kelo-bench-chat');
  let app;
  try {
    app = await Launch.start(profile);
    await app.setTimeouts(120000);
    await app.installEngine();
    await loadFixtureModel(app);

    // 1. Speed: a reply in a new chat, then the raw engine alone on the
    // same request (this request, as the page sent it), twice.
    const pairs = [];
    let speedBody = null;
    let command = null;
    for (let pair = 0; pair < 2; pair++) {
      await app.pressWithControl('n');
      const run = await sendAndWait(app, { record: pair === 0 });
      const reply = await storedReply(profile, 0, pairs.at(-1)?.reply.conversationId);
      speedBody ??= await app.exec('return window.__keloTap.body');
      command ??= engineCommand(app.appPid());
      // The new chat's title is asked of the engine after its first reply.
      await engineIdle(app.appPid());
      const raw = await rawEngine(command, speedBody);
      const pieces = Math.round(reply.tokensPerSec * reply.seconds);
      pairs.push({ run, reply, raw, pieces, chatTps: reply.tokensPerSec, rawTps: raw.pieces / raw.seconds });
    }
    const { run: speedRun, raw, pieces } = pairs[0];
    const engineTps = speedRun.timings.predicted_per_second;

    const pids = { web: webProcessOf(app.appPid()), ui: app.appPid() };

    // 2a. Main-thread time per piece with an empty history (a new chat).
    await app.pressWithControl('n');
    const emptyRun = await sendAndWait(app, { pids });
    const emptyReply = await storedReply(profile, 0, pairs.at(-1).reply.conversationId);
    const emptyPieces = Math.round(emptyReply.tokensPerSec * emptyReply.seconds);
    // The same, the first pair's reply played to the page at a fixed pace:
    // the engine's speed, which drifts on a shared host, then decides
    // nothing about the page's cost per piece.
    const { events } = pairs[0].run;
    const replayPieces = events.filter((e) => /"content":"[^"]/.test(e)).length;
    await app.pressWithControl('n');
    const emptyPaced = await sendAndWait(app, { pids, replay: events });

    // 2b. The same in the 5 MB conversation.
    await openStored(app, long.messages.length);
    const storedIndex = () =>
      [...readStored(profile.appData).values()].findIndex((c) => c.id === long.id);
    const longRun = await sendAndWait(app, { pids });
    const longReply = await storedReply(profile, storedIndex());
    const longPieces = Math.round(longReply.tokensPerSec * longReply.seconds);

    // 3. A 2,000-token reply in it, its first and last 100 pieces.
    const bigRun = await sendAndWait(app, { pids, tokens: LONG_TOKENS, sample: true });
    // Played after it: one more turn before it would shorten the long
    // reply (the context would fill sooner).
    const longPaced = await sendAndWait(app, { pids, replay: events });

    const line = (label, value) => console.log(`${label.padEnd(52)} ${value}`);
    console.log(`kelo chat-stream bench (model ${model}, real engine, real application)\n`);
    console.log(`1. Tokens per second, one request of ${SPEED_TOKENS} tokens (engine ${command.args.slice(command.args.indexOf('--threads')).join(' ')})`);
    pairs.forEach((p, i) => {
      line(`  pair ${i + 1}: chat view (pieces / time from send to end)`, `${fmt(p.chatTps)} tok/s (${p.pieces} pieces in ${fmt(p.reply.seconds, 3)} s)`);
      line(`          raw engine alone, same request, right after`, `${fmt(p.rawTps)} tok/s (${p.raw.pieces} pieces in ${fmt(p.raw.seconds, 3)} s, prompt ${fmt(p.raw.timings?.prompt_ms, 1)} ms)`);
      line(`          ratio chat / raw engine (goal >= 0.9)`, `${fmt(p.chatTps / p.rawTps, 3)}`);
    });
    line('  mean of the two ratios (goal >= 0.9)', `${fmt(pairs.reduce((sum, p) => sum + p.chatTps / p.rawTps, 0) / pairs.length, 3)}`);
    line('  the first pair in detail', '');
    const t = speedRun.timings;
    line('  engine inside the chat (timings)', `${fmt(engineTps)} tok/s generating (${t.predicted_n} tokens in ${fmt(t.predicted_ms, 1)} ms), prompt ${t.prompt_n} tokens in ${fmt(t.prompt_ms, 1)} ms`);
    line('  raw engine alone (timings)', `${fmt(raw.timings?.predicted_per_second)} tok/s generating, prompt ${raw.timings?.prompt_n} tokens in ${fmt(raw.timings?.prompt_ms, 1)} ms`);
    const streamSeconds = (t.lastPiece - t.first) / 1000;
    line('  request to first piece', `${fmt((t.first - t.asked) / 1000, 3)} s (the engine's prompt work: ${fmt(t.prompt_ms / 1000, 3)} s)`);
    line('  chat view over its stream (first to last piece)', `${fmt((pieces - 1) / streamSeconds)} tok/s; ratio to the engine's own ${fmt((pieces - 1) / streamSeconds / engineTps, 3)}`);
    console.log('\n2. Main-thread time per streamed piece (goal < 1 ms)');
    const paced = `    the first reply replayed at ${PACE}/s`;
    for (const [label, run, n] of [
      ['  empty history', emptyRun, emptyPieces],
      [paced, emptyPaced, replayPieces],
      [`  ${fmt(historyBytes / 1048576, 1)} MB history (${long.messages.length} messages)`, longRun, longPieces],
      [`${paced}, after part 3's reply`, longPaced, replayPieces],
    ]) {
      const perPiece = (cpu) => Math.max(0, cpu.totalMs - cpu.idleMs) / Math.max(1, n);
      line(
        label,
        `${fmt(perPiece(run.cpu), 3)} ms per piece (${fmt(run.cpu.totalMs, 0)} ms CPU over ${fmt(run.cpu.elapsedMs, 0)} ms, ` +
          `${fmt(run.cpu.idleMs, 0)} ms of it idle cost; ${n} pieces)`,
      );
      line('    all threads: web process, UI process', `${fmt(perPiece(run.webCpu), 3)} ms, ${fmt(perPiece(run.uiCpu), 3)} ms per piece`);
    }

    const bigPieces = bigRun.arrivals.reduce((n, [, k]) => n + k, 0);
    const firstCost = costOver(bigRun, 0, 100);
    const lastCost = costOver(bigRun, bigPieces - 100, bigPieces);
    const over = (c) => `${fmt(c.perPiece, 3)} ms per piece; ${fmt(c.perUpdate, 2)} ms per drawn update (${c.updates}), engine at ${fmt(c.rate, 1)} tok/s`;
    console.log(`\n3. Main-thread time per piece in a ${bigPieces}-piece reply in the long history`);
    line('  first 100 pieces', over(firstCost));
    line('  last 100 pieces', over(lastCost));
    line('  last / first (goal <= 1.2)', `${fmt(lastCost.perPiece / firstCost.perPiece, 3)} per piece, ${fmt(lastCost.perUpdate / firstCost.perUpdate, 3)} per drawn update`);
  } finally {
    await finish(app);
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
