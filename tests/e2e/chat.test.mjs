// The chat end to end in the real application, with the real engine on the
// fixture model: a message sent from the composer, the reply streamed in
// piece by piece with its speed, the conversation titled and stored; after
// a restart the conversation is still there; and after the application is
// killed in the middle of a reply, the history is intact up to the last
// piece that was written.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { enginePid, FIELD, FOOT, Launch, launchWithFixtureModel, loadFixtureModel, standinWithModelOnDisk } from './harness.mjs';
import { INDEX, readStored } from './history.mjs';

// With a 4096-token window a reply of the fixture model may run to its full
// 2048 tokens: give a reply that long on a loaded machine room.
const ENGINE_MS = 180000;

const REPLY = '.bubble.assistant .content';
const STAT = /^(\d+\.\d|\d+)s · (\d+\.\d) tok\/s$/;

// WebDriver's key values.
const ENTER = '\uE007';
const ARROW_DOWN = '\uE015';

// The stored conversations as a fresh start reads them, newest first.
function readConversations(profile) {
  return fs.existsSync(path.join(profile.appData, INDEX)) ? [...readStored(profile.appData).values()] : null;
}

// The open chat's bubbles: [role, visible text].
async function bubbles(app) {
  return app.exec(
    `return [...document.querySelectorAll('.thread .bubble')].map((b) =>
       [b.classList.contains('user') ? 'user' : 'assistant', b.querySelector('.content')?.textContent ?? ''])`,
  );
}

describe('the chat in the real application', () => {
  let standin;
  let profile;
  let app;

  before(async () => {
    ({ standin, profile } = await standinWithModelOnDisk('kelo-chat'));
    app = await launchWithFixtureModel(profile);
  });

  after(async () => {
    await app?.quit();
    await standin?.stop();
    profile?.remove();
  });

  test('a message gets a streamed reply with its speed, and the conversation is titled and stored', async (t) => {
    await app.recordTexts([REPLY]);
    await app.typeInto(FIELD, 'Once upon a time');
    await app.typeInto(FIELD, ENTER);

    await app.waitFor(() => app.element('section.chat'), { what: 'the chat view' });
    const foot = await app.waitForText(FOOT, STAT, { timeoutMs: ENGINE_MS });
    const speed = Number(STAT.exec(foot)[2]);
    assert.ok(speed > 0, `a speed is shown: ${foot}`);

    const shown = await bubbles(app);
    assert.equal(shown.length, 2);
    assert.deepEqual(shown[0], ['user', 'Once upon a time']);
    const reply = shown[1][1];
    assert.ok(reply.length > 0, 'the reply has text');
    // Streamed: the reply grew through several texts, each the start of the next.
    const seen = (await app.seenTexts())[REPLY].filter((t) => t !== '');
    assert.ok(seen.length >= 2, `seen while streaming: ${JSON.stringify(seen.slice(0, 5))}`);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i].startsWith(seen[i - 1]), `grows: ${JSON.stringify(seen.slice(i - 1, i + 1))}`);
    assert.equal(seen[seen.length - 1], reply);
    assert.equal(await app.element('.composer .send.stop'), null, 'the stop button is gone once the reply ended');
    assert.equal(await app.element('p.error.inline'), null);

    // Stored with its statistics; the title is set (the engine's, or the
    // first message's until a usable one comes).
    const stored = await app.waitFor(
      () => {
        const list = readConversations(profile);
        return list && list.length === 1 && list[0].messages[1]?.tokensPerSec ? list : false;
      },
      { what: 'the conversation in its file' },
    );
    const [conversation] = stored;
    assert.notEqual(conversation.title, 'New chat');
    assert.ok(conversation.title.length <= 60, conversation.title);
    assert.deepEqual(
      conversation.messages.map((m) => [m.role, m.content.trim()]),
      [
        ['user', 'Once upon a time'],
        ['assistant', reply.trim()],
      ],
    );
    assert.ok(Math.abs(conversation.messages[1].tokensPerSec - speed) < 0.051, 'the stored speed is the one shown');
    t.diagnostic(`title ${JSON.stringify(conversation.title)}; ${seen.length} texts seen while streaming; ${speed} tok/s`);
    const speeds = JSON.parse(await app.exec('return localStorage.getItem("kelo:token-speed:v1")'));
    assert.ok(Object.values(speeds).some((v) => v > 0), `the speed is reported to the model library: ${JSON.stringify(speeds)}`);
  });

  test('after a restart the conversation is still there and opens in the chat view', async () => {
    // What the application left on disk when it quit: the title request of
    // the first reply may still have been under way when the last test ended.
    await app.quit();
    const before = readConversations(profile);
    app = await Launch.start(profile);
    await app.setTimeouts(60000);
    await loadFixtureModel(app);

    await app.pressWithControl('n');
    await app.waitFor(() => app.element('section.chat'), { what: 'a new chat' });
    assert.deepEqual(await bubbles(app), [], 'a new chat is empty');
    await app.typeInto(FIELD, ARROW_DOWN);
    await app.waitFor(async () => (await bubbles(app)).length === 2, { what: 'the stored conversation to open' });
    const shown = await bubbles(app);
    assert.deepEqual(
      shown.map(([role, text]) => [role, text.trim()]),
      before[0].messages.map((m) => [m.role, m.content.trim()]),
    );
    assert.match(await app.text(FOOT), STAT);
    assert.deepEqual(readConversations(profile), before, 'opening it changed nothing');
  });

  test('killed in the middle of a reply, the history keeps everything up to the last piece written', async () => {
    await app.pressWithControl('n');
    await app.waitFor(async () => (await bubbles(app)).length === 0, { what: 'a new chat' });
    const earlier = readConversations(profile);
    await app.typeInto(FIELD, 'The little dog');
    await app.typeInto(FIELD, ENTER);

    // Hold the engine as soon as the reply has begun, so that the kill
    // falls in the middle of it.
    const appPid = app.appPid();
    const engine = enginePid(appPid);
    assert.ok(engine, 'the engine runs under the application');
    await app.waitFor(async () => ((await app.text(REPLY)) ?? '') !== '', { timeoutMs: ENGINE_MS, what: 'the first piece' });
    process.kill(engine, 'SIGSTOP');
    try {
      assert.ok(await app.element('.composer .send.stop'), 'the reply is still under way');
      // Pieces are written at most once a second while a reply streams:
      // once the file holds all that the page shows, the kill comes.
      const shownNow = () => app.exec(`return document.querySelector('${REPLY}')?.textContent ?? ''`);
      const flushed = await app.waitFor(
        async () => {
          const list = readConversations(profile);
          const reply = list?.[0]?.messages?.[1]?.content;
          return list?.length === 2 && reply && reply.trimStart() === (await shownNow()) ? list : false;
        },
        { timeoutMs: 8000, what: 'the reply so far in the file' },
      );

      process.kill(appPid, 'SIGKILL');
      await app.quit();

      const after = readConversations(profile);
      assert.deepEqual(after, flushed, 'the file is whole and holds what was written last');
      assert.deepEqual(after.slice(1), earlier, 'the earlier conversation is untouched');
      const [cut] = after;
      assert.deepEqual(
        cut.messages.map((m) => m.role),
        ['user', 'assistant'],
      );
      assert.equal(cut.messages[0].content, 'The little dog');
      assert.ok(cut.messages[1].content.length > 0);
      assert.equal(cut.messages[1].tokensPerSec, undefined, 'a cut reply has no statistics');
    } finally {
      try {
        process.kill(engine, 'SIGCONT');
      } catch {}
    }

    // The next start clears the engine left behind and shows the cut reply.
    app = await Launch.start(profile);
    await app.setTimeouts(60000);
    await loadFixtureModel(app);
    await app.pressWithControl('n');
    await app.waitFor(() => app.element('section.chat'), { what: 'a new chat' });
    await app.typeInto(FIELD, ARROW_DOWN);
    await app.waitFor(async () => (await bubbles(app)).length === 2, { what: 'the cut conversation to open' });
    const shown = await bubbles(app);
    const stored = readConversations(profile)[0];
    assert.deepEqual(shown[0], ['user', 'The little dog']);
    assert.equal(shown[1][1].trim(), stored.messages[1].content.trim());
    assert.equal(await app.element(FOOT), null);
    let engineGone = true;
    try {
      process.kill(engine, 0);
      engineGone = fs.readFileSync(`/proc/${engine}/stat`, 'utf8').split(') ')[1].startsWith('Z');
    } catch {}
    assert.ok(engineGone, 'the engine of the killed run was cleared');
  });

  test('a long reply drawn while it streams breaks into the same lines as the finished reply', async () => {
    await app.pressWithControl('n');
    await app.waitFor(async () => (await bubbles(app)).length === 0, { what: 'a new chat' });
    // A reply of fixed length handed to the page a piece every 12 ms, so
    // that it is seen while it grows.
    await app.exec(`
      if (!window.__slowTap) {
        const original = (window.__fetchBeforeTap = window.fetch);
        window.__slowTap = true;
        window.fetch = async (input, init) => {
          const streamed = String(input).endsWith('/v1/chat/completions') && init && /"stream":true/.test(String(init.body));
          if (!streamed) return original(input, init);
          const body = JSON.parse(init.body);
          const response = await original(input, { ...init, body: JSON.stringify({ ...body, ignore_eos: true, max_tokens: 700 }) });
          const reader = response.body.getReader();
          const slow = new ReadableStream({
            async pull(controller) {
              const { done, value } = await reader.read();
              if (done) return controller.close();
              await new Promise((r) => setTimeout(r, 12));
              controller.enqueue(value);
            },
            cancel: (reason) => reader.cancel(reason),
          });
          return new Response(slow, { status: response.status, headers: response.headers });
        };
      }`);
    try {
      await drawnLikeOneBlock();
    } finally {
      await app.exec('if (window.__slowTap) { window.fetch = window.__fetchBeforeTap; delete window.__slowTap; }');
    }
  });

  async function drawnLikeOneBlock() {
    await app.typeInto(FIELD, 'Once upon a time');
    await app.typeInto(FIELD, ENTER);
    // While it streams: once the growing paragraph is drawn in runs, the
    // same text drawn as one block beside it must be exactly as tall.
    const compare = `
      const bubble = [...document.querySelectorAll('.thread .bubble.assistant')].at(-1);
      const content = bubble?.querySelector('.content');
      if (!content || !document.querySelector('.composer .send.stop')) return null;
      const runs = content.querySelectorAll(':scope > .para').length;
      const paragraphs = content.textContent.split(/\\n\\n+/).filter((p) => p !== '').length;
      if (runs <= paragraphs) return null;
      const whole = bubble.cloneNode(true);
      const one = document.createElement('span');
      one.className = 'para';
      one.textContent = content.textContent;
      whole.querySelector('.content').replaceChildren(one);
      whole.style.position = 'absolute';
      whole.style.visibility = 'hidden';
      whole.style.maxWidth = 'none';
      whole.querySelector('.content').style.width = content.getBoundingClientRect().width + 'px';
      bubble.parentNode.appendChild(whole);
      const result = { runs, paragraphs, live: content.getBoundingClientRect().height, whole: whole.querySelector('.content').getBoundingClientRect().height };
      whole.remove();
      return result;`;
    const seen = [];
    await app.waitFor(
      async () => {
        const r = await app.exec(compare);
        if (r) seen.push(r);
        return seen.some((s) => s.runs >= 4) || (await app.element(FOOT)) !== null;
      },
      { timeoutMs: ENGINE_MS, what: 'the reply drawn in runs while it streams' },
    );
    assert.ok(seen.some((s) => s.runs >= 3), `the growing paragraph was drawn in runs of lines: ${JSON.stringify(seen)}`);
    for (const r of seen) assert.equal(r.live, r.whole, `${r.runs} runs of ${r.paragraphs} paragraphs lay out as the whole text`);
    await app.waitFor(() => app.element(FOOT), { timeoutMs: ENGINE_MS, what: 'the end of the reply' });
    // Finished, each paragraph is one block again.
    const after = await app.exec(`
      const content = [...document.querySelectorAll('.thread .bubble.assistant .content')].at(-1);
      return [content.querySelectorAll(':scope > .para').length, content.textContent.split(/\\n\\n+/).filter((p) => p !== '').length];`);
    assert.ok(after[0] <= after[1] + 1 && after[0] < seen.at(-1).runs, `finished: ${after[0]} blocks for ${after[1]} paragraphs`);
  }

  test('ten turns in one conversation are all answered, with the oldest history left out', async (t) => {
    await app.pressWithControl('n');
    await app.waitFor(async () => (await bubbles(app)).length === 0, { what: 'a new chat' });
    // About 200 tokens a message: past the turn budget within a few turns.
    const message = (n) => `Turn ${n}. ` + 'Tell me about the cat and the dog who lived by the sea. '.repeat(14);
    for (let n = 1; n <= 10; n++) {
      await app.typeInto(FIELD, message(n));
      await app.typeInto(FIELD, ENTER);
      await app.waitFor(
        async () => {
          if (await app.element('p.error.inline')) throw new Error(`turn ${n}: ${await app.text('p.error.inline')}`);
          const feet = await app.texts(FOOT);
          return feet.length === n && STAT.test(feet[n - 1]);
        },
        { timeoutMs: ENGINE_MS, what: `the reply of turn ${n}` },
      );
    }
    const shown = await bubbles(app);
    assert.equal(shown.length, 20);
    for (const [i, [role, text]] of shown.entries()) {
      assert.equal(role, i % 2 === 0 ? 'user' : 'assistant');
      if (role === 'assistant') assert.ok(text.trim().length > 0, `reply ${i / 2 + 0.5} has text`);
    }
    assert.equal(await app.element('p.error.inline'), null);
    const divider = await app.text('.trim-divider');
    assert.match(divider ?? '', /^\d+ earlier messages? no longer fits? and (is|are) not being sent$/);
    t.diagnostic(divider);
  });
});
