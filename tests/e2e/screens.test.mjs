// The frame's screens in the real application: the introduction on a
// first start; stored conversations grouped in the sidebar and reopened;
// rename, pin and delete kept across a restart; every screen in dark and
// in light, the desktop's colour scheme switched while the application
// runs (a stand-in settings portal on the session bus), with the sidebar
// shown and collapsed, screenshots kept under build/; a long conversation
// opened at its end; reduced motion when the desktop turns animations off;
// and the top bar moving the window.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { buildDir, byText, Launch, Profile, repoRoot, sleep } from './harness.mjs';
import { INDEX, readStored } from './history.mjs';

const CONVERSATIONS = 'conversations/conversations.json';
const SHOTS = path.join(repoRoot, 'build', 'screenshots');
const ENTER = '\uE007';
const DAY = 86_400_000;

const LONG_TITLE = 'Long '.repeat(2000);
const RTL_TITLE = 'שיחה על מזג האוויר';
const MARKUP_TITLE = '<img src=x onerror="window.__owned=1"><b>Markup</b>';

// The conversations of today lie up to five minutes back; in the first
// minutes after midnight their ages shrink in proportion, so that all of
// them still fall after it, in the same order.
const TODAY_SPAN = 300_000;
function today(ago) {
  const midnight = new Date();
  midnight.setHours(0, 0, 0, 0);
  const room = Date.now() - midnight.getTime();
  return room > TODAY_SPAN ? ago : Math.floor((ago * room) / (TODAY_SPAN + 1000));
}

function conversation(id, title, ago, fields = {}) {
  const at = Date.now() - ago;
  return {
    id,
    title,
    createdAt: at,
    updatedAt: at,
    messages: [
      { id: `${id}-u`, role: 'user', content: `question of ${id}` },
      { id: `${id}-a`, role: 'assistant', content: `answer of ${id}` },
    ],
    ...fields,
  };
}

function seed(profile, list) {
  const file = path.join(profile.appData, CONVERSATIONS);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(list));
}

// The history as saved (one file per conversation behind an index), or null
// before the first save.
function stored(profile) {
  if (!fs.existsSync(path.join(profile.appData, INDEX))) return null;
  return [...readStored(profile.appData).values()];
}

// The history as drawn: "# heading" or a row's title, in order.
const history = (app) =>
  app.exec(`return [...document.querySelectorAll('.history > .history-empty, .history-block > *')].map((el) =>
    el.classList.contains('history-group') ? '# ' + el.textContent : el.querySelector('.history-title')?.textContent)`);

const rowOf = (title) => ({
  xpath: `//div[contains(@class,'history-row')][.//button[@title=${JSON.stringify(title)}]]`,
  what: `the history row ${title}`,
});

async function openRowMenu(app, title) {
  // The options button shows while the row is hovered; a script click is a user's click on it.
  await app.exec(
    `const row = [...document.querySelectorAll('.history-row')].find((r) => r.querySelector('.history-item').title === arguments[0]);
     row.querySelector('.history-more').click();`,
    [title],
  );
  await app.waitFor(() => app.element('.row-popover'), { what: 'the row menu' });
  // Every item within the history's box is drawn on top where it stands:
  // the menu of a group's last row reaches over the next group, which
  // neither clips nor covers it.
  const hidden = await app.exec(`const box = document.querySelector('.history').getBoundingClientRect();
    return [...document.querySelectorAll('.row-popover [role=menuitem]')].filter((item) => {
      const r = item.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      return y < box.bottom && !item.contains(document.elementFromPoint(x, y));
    }).map((item) => item.textContent)`);
  assert.deepEqual(hidden, [], `menu items hidden in the row menu of ${title}`);
}

function screenshot(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, `${name}.png`);
  execFileSync('import', ['-window', 'root', file]);
  assert.ok(fs.statSync(file).size > 1000, `${name}.png was written`);
  return file;
}

describe('the history in the sidebar', () => {
  let profile;
  let app;

  before(() => {
    profile = new Profile('kelo-screens-history');
    seed(profile, [
      conversation('p-old', 'Pinned long ago', 90 * DAY, { pinned: true }),
      conversation('today-1', 'Today first', today(60_000)),
      conversation('markup', MARKUP_TITLE, today(120_000)),
      conversation('rtl', RTL_TITLE, today(180_000)),
      conversation('long', LONG_TITLE, today(240_000)),
      conversation('blank', '   ', today(300_000)),
      conversation('old', 'From last season', 45 * DAY),
    ]);
  });

  after(async () => {
    await app?.quit();
    profile?.remove();
  });

  test('a first start shows the introduction; Escape finishes it', async () => {
    app = await Launch.start(profile, { onboarding: true });
    await app.waitForText('.ob-body h2', 'Kelo');
    await sleep(400); // the slide's entrance settles before the picture
    screenshot('onboarding');
    await app.pressKey(ENTER);
    await app.waitForText('.ob-body h2', 'Runs on your own hardware');
    await app.pressKey('\uE00C');
    await app.waitFor(() => app.exec("return !document.querySelector('.sheet-backdrop')"), { what: 'the introduction to go' });
  });

  test('stored conversations are grouped by age, titles drawn as text and cut to one line', async () => {
    await app.waitFor(() => app.element('.history-row'), { what: 'the history' });
    const month = await app.exec("return new Date(arguments[0]).toLocaleDateString(undefined, { month: 'long', year: 'numeric' })", [
      Date.now() - 45 * DAY,
    ]);
    assert.deepEqual(await history(app), [
      '# Pinned',
      'Pinned long ago',
      '# Today',
      'Today first',
      MARKUP_TITLE,
      RTL_TITLE,
      LONG_TITLE,
      'New chat',
      `# ${month}`,
      'From last season',
    ]);
    assert.equal(await app.exec('return window.__owned ?? null'), null, 'a title with markup runs nothing');
    const long = await app.exec(
      `const t = [...document.querySelectorAll('.history-title')].find((e) => e.textContent.length > 5000);
       const r = t.getBoundingClientRect(), s = getComputedStyle(t);
       return { height: r.height, width: r.width, overflow: s.textOverflow, sidebar: document.querySelector('.sidebar').getBoundingClientRect().width }`,
    );
    assert.equal(long.overflow, 'ellipsis');
    assert.ok(long.height < 30, `one line (${long.height}px)`);
    assert.ok(long.width < long.sidebar, 'within the sidebar');
  });

  test("the menu of a group's last row is drawn over the next group", async () => {
    await openRowMenu(app, 'Pinned long ago');
    await app.exec(`document.querySelector('.row-menu[data-open="true"] .history-more').click()`);
    await app.waitFor(async () => !(await app.element('.row-popover')), { what: 'the row menu to close' });
  });

  test('a row reopens its conversation in the chat view', async () => {
    await app.click({ xpath: "//button[@title='Today first']", what: 'the row' });
    await app.waitForText('.thread .bubble.assistant .content', 'answer of today-1');
    await app.waitFor(() => app.exec(`return document.querySelector('.history-row[data-active="true"] .history-title')?.textContent === 'Today first'`), {
      what: 'the row marked open',
    });
    await app.click({ xpath: "//button[@title='From last season']", what: 'the old row' });
    await app.waitForText('.thread .bubble.assistant .content', 'answer of old');
  });

  test('rename, pin and delete are stored and drawn again after a restart', async () => {
    // Rename by double click and Enter.
    const item = await app.element({ xpath: "//button[@title='Today first']" });
    await app.http('POST', app.s('/actions'), {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': item }, x: 0, y: 0 },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    });
    await app.http('DELETE', app.s('/actions'));
    await app.waitFor(() => app.element('.history-rename'), { what: 'the rename field' });
    await app.exec("document.querySelector('.history-rename').select()");
    await app.typeInto('.history-rename', `Weather chat${ENTER}`);
    await app.waitFor(() => stored(profile)?.find((c) => c.id === 'today-1')?.title === 'Weather chat', { what: 'the new title on disk' });

    await openRowMenu(app, 'From last season');
    await app.click(byText('Pin', { within: 'row-popover' }));
    await app.waitFor(() => stored(profile)?.find((c) => c.id === 'old')?.pinned === true, { what: 'the pin on disk' });

    await openRowMenu(app, RTL_TITLE);
    await app.click(byText('Delete', { within: 'row-popover' }));
    await app.waitFor(() => stored(profile) && !stored(profile).some((c) => c.id === 'rtl'), { what: 'the deletion on disk' });

    const before = await history(app);
    await sleep(700); // the web view commits local storage lazily
    await app.quit();
    app = await Launch.start(profile);
    await app.waitFor(() => app.element('.history-row'), { what: 'the history after the restart' });
    const after = await history(app);
    assert.deepEqual(after.slice(0, 4), ['# Pinned', 'From last season', 'Pinned long ago', '# Today']);
    assert.ok(after.includes('Weather chat'));
    assert.ok(!after.includes(RTL_TITLE));
    assert.ok(!after.includes('Today first'));
    assert.equal(before.filter((t) => !t.startsWith('#')).length, after.filter((t) => !t.startsWith('#')).length);
  });
});

// A stand-in for the desktop's settings portal; `set` switches the scheme.
async function startPortal(initial) {
  const child = spawn(path.join(buildDir, 'kelo-fake-portal'), [String(initial)], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  for (let i = 0; i < 100 && !out.includes('ready'); i++) await sleep(50);
  assert.ok(out.includes('ready'), 'the stand-in portal owns its name');
  return {
    async set(value) {
      const mark = `changed ${value}`;
      child.stdin.write(`${value}\n`);
      for (let i = 0; i < 100 && !out.includes(mark); i++) await sleep(50);
    },
    async stop() {
      child.stdin.end();
      await Promise.race([new Promise((r) => child.once('exit', r)), sleep(3000)]);
      if (child.exitCode === null) child.kill('SIGTERM');
    },
  };
}

describe('a long conversation', () => {
  let profile;
  let app;
  after(async () => {
    await app?.quit();
    profile?.remove();
  });

  test('opens at its end, however far its messages reach below the view', async () => {
    profile = new Profile('kelo-screens-long');
    // 300 turns of 5,000 characters: each far taller than a line or two, so
    // the thread's blocks are drawn only once scrolled to.
    const text = 'The little fox ran through the tall grass to find her friend the owl. '.repeat(70);
    const messages = Array.from({ length: 300 }, (_, i) => ({ id: `m${i}`, role: i % 2 ? 'assistant' : 'user', content: `${i}: ${text}` }));
    seed(profile, [conversation('story', 'A long story', 60_000, { messages })]);
    app = await Launch.start(profile);
    await app.click({ xpath: "//button[@title='A long story']", what: 'the row' });
    const atEnd = `const t = document.querySelector('.thread');
      const last = t?.querySelector('[data-mid="m299"]');
      if (!last) return null;
      const r = last.getBoundingClientRect(), v = t.getBoundingClientRect();
      return { end: t.scrollHeight - t.scrollTop - t.clientHeight, lastBottom: r.bottom - v.bottom, lastTop: r.top - v.top }`;
    const seen = await app.waitFor(
      async () => {
        const at = await app.exec(atEnd);
        return at !== null && at.end <= 1 && at.lastBottom <= 1 && at.lastTop < 0 ? at : null;
      },
      { timeoutMs: 20000, what: 'the last message at the end of the view' },
    );
    assert.ok(seen.lastBottom > -40, `the last message ends at the bottom of the view (${seen.lastBottom}px)`);
    // It stays there once the blocks around it are drawn.
    await sleep(1000);
    const later = await app.exec(atEnd);
    assert.ok(later.end <= 1, `still at the end (${later.end}px from it)`);
  });
});

const BG = { dark: 'rgb(14, 14, 17)', light: 'rgb(247, 247, 248)' };
const background = (app) => app.exec('return getComputedStyle(document.body).backgroundColor');

describe('dark and light', () => {
  let profile;
  let app;
  let portal;

  before(async () => {
    profile = new Profile('kelo-screens-theme');
    seed(profile, [conversation('c1', 'A chat to show', 60_000), conversation('c2', 'Another', 120_000, { pinned: true })]);
    portal = await startPortal(1);
    app = await Launch.start(profile);
  });

  after(async () => {
    await app?.quit();
    await portal?.stop();
    profile?.remove();
  });

  async function everyScreen(scheme) {
    assert.equal(await background(app), BG[scheme]);
    const shots = [];
    const show = async (name, action) => {
      await action();
      await sleep(400); // entrances settle before the picture
      shots.push(screenshot(`${scheme}-${name}`));
    };
    await show('home', () => app.click({ xpath: "//button[contains(@class,'nav-item')][.//span[normalize-space()='Home']]" }));
    await show('chat', async () => {
      await app.click({ xpath: "//button[@title='A chat to show']" });
      await app.waitForText('.thread .bubble.assistant .content', 'answer of c1');
    });
    await show('models', () => app.click({ xpath: "//button[contains(@class,'nav-item')][.//span[normalize-space()='Models']]" }));
    await show('settings', async () => {
      await app.click('button[aria-label="Settings"]');
      await app.waitForText('.settings h1', 'Settings');
    });
    await show('privacy', () => app.click({ xpath: "//button[@role='tab'][normalize-space()='Privacy & network']" }));
    await show('collapsed', async () => {
      await app.pressWithControl('b');
      await app.waitFor(() => app.exec("return document.querySelector('.app').dataset.collapsed === 'true'"), { what: 'the sidebar hidden' });
      // 84px kept free for the window buttons, once the 0.22 s transition is over.
      await app.waitFor(() => app.exec("return getComputedStyle(document.querySelector('.topbar')).paddingLeft === '84px'"), {
        what: 'the top bar to leave 84px at its left',
      });
      assert.equal(await app.exec("return document.querySelector('.sidebar').getBoundingClientRect().width"), 0);
    });
    await app.click('button[aria-label="Show sidebar"]');
    await app.waitFor(() => app.exec("return document.querySelector('.app').dataset.collapsed === 'false'"), { what: 'the sidebar shown' });
    return shots;
  }

  test('dark from the portal, then light when the desktop switches while running', async () => {
    await app.waitFor(async () => (await background(app)) === BG.dark, { what: 'the dark theme' });
    assert.equal(await app.exec("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
    assert.equal((await app.invoke('plugin:window|theme')).value, 'dark');
    await everyScreen('dark');

    await portal.set(2);
    await app.waitFor(async () => (await background(app)) === BG.light, { what: 'the light theme' });
    assert.equal((await app.invoke('plugin:window|theme')).value, 'light');
    // Only the seven colour tokens change.
    const tokens = await app.exec(
      `const probe = document.createElement('span');
       document.body.append(probe);
       const out = ['--danger', '--warn', '--success', '--accent-text'].map((t) => {
         probe.style.color = 'var(' + t + ')';
         return getComputedStyle(probe).color;
       });
       probe.remove();
       return out;`,
    );
    assert.deepEqual(tokens, ['rgb(255, 107, 107)', 'rgb(224, 163, 60)', 'rgb(62, 207, 142)', 'rgb(255, 255, 255)']);
    await everyScreen('light');

    await portal.set(0);
    await app.waitFor(async () => (await background(app)) === BG.dark, { what: 'no preference: dark again' });
  });
});

describe('reduced motion and the drag region', () => {
  let profile;
  let app;

  before(async () => {
    profile = new Profile('kelo-screens-still');
    seed(profile, [conversation('c1', 'A chat', 60_000)]);
    const gtk = path.join(profile.env.XDG_CONFIG_HOME, 'gtk-3.0');
    fs.mkdirSync(gtk, { recursive: true });
    fs.writeFileSync(path.join(gtk, 'settings.ini'), '[Settings]\ngtk-enable-animations=false\n');
    app = await Launch.start(profile);
  });

  after(async () => {
    await app?.quit();
    profile?.remove();
  });

  test('with animations off nothing moves: entrances, pulses and delays are all but zero', async () => {
    assert.equal(await app.exec("return matchMedia('(prefers-reduced-motion: reduce)').matches"), true);
    const timings = await app.exec(
      `const out = [];
       for (const el of document.querySelectorAll('*')) {
         const s = getComputedStyle(el);
         if (s.animationName !== 'none') out.push([el.className, s.animationDuration, s.animationDelay, s.animationIterationCount]);
       }
       return out;`,
    );
    assert.ok(timings.length > 0, 'some elements carry an animation');
    for (const [name, duration, delay, count] of timings) {
      assert.ok(parseFloat(duration) <= 0.00001, `${name}: ${duration}`);
      assert.equal(delay, '0s', `${name} delay`);
      assert.equal(count, '1', `${name} runs once`);
    }
    // Without a model there are no cards; the setup card rises, at once.
    assert.ok(await app.element('.setup'));
    // Transitions too: the frame's sidebar column, the switches, the buttons.
    const moving = await app.exec(
      `const out = [];
       for (const el of document.querySelectorAll('*')) {
         const s = getComputedStyle(el);
         const longest = Math.max(...s.transitionDuration.split(',').map(parseFloat));
         const late = Math.max(...s.transitionDelay.split(',').map(parseFloat));
         if (longest > 0.00001 || late > 0) out.push([el.className, s.transitionDuration, s.transitionDelay]);
       }
       return out;`,
    );
    assert.deepEqual(moving, [], 'no transition lasts longer than 0.01 ms or waits');
    // Parts drawn only while dictating or hovering, put in the page as they
    // are drawn: the recording dot, the level bars and the bubbles do not move at all.
    const still = await app.exec(
      `const box = document.createElement('div');
       box.innerHTML = '<div class="voice-bar" data-state="recording"><span class="voice-dot"></span><span class="voice-wave"><i style="height: 40%"></i></span></div>' +
         '<span class="tip-bubble">tip</span><span class="hint-bubble">hint</span>';
       document.body.append(box);
       const style = (sel) => getComputedStyle(box.querySelector(sel));
       const out = {
         dot: style('.voice-dot').animationName,
         bar: style('.voice-wave i').transitionDuration,
         tip: style('.tip-bubble').animationName,
         hint: style('.hint-bubble').animationName,
       };
       box.remove();
       return out;`,
    );
    assert.deepEqual(still, { dot: 'none', bar: '0s', tip: 'none', hint: 'none' });
  });

  test('pressing the top bar and moving the pointer moves the window', async () => {
    const pid = app.appPid();
    const win = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(pid)]).toString().trim().split('\n')[0];
    const geometry = () => {
      const text = execFileSync('xdotool', ['getwindowgeometry', '--shell', win]).toString();
      return Object.fromEntries(text.trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    };
    const start = geometry();
    // The top bar's middle, in screen coordinates: the web view fills the
    // window below the menu bar.
    const spot = await app.exec(
      `const r = document.querySelector('.topbar-status').getBoundingClientRect();
       return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2), chrome: window.outerHeight - window.innerHeight }`,
    );
    const x = start.X + spot.x;
    const y = start.Y + spot.chrome + spot.y;
    execFileSync('xdotool', ['mousemove', '--sync', String(x), String(y)]);
    execFileSync('xdotool', ['mousedown', '1']);
    await sleep(300);
    for (let i = 1; i <= 10; i++) {
      execFileSync('xdotool', ['mousemove', String(x + 8 * i), String(y + 5 * i)]);
      await sleep(40);
    }
    await sleep(200);
    execFileSync('xdotool', ['mouseup', '1']);
    await app.waitFor(() => {
      const now = geometry();
      return Math.abs(now.X - start.X - 80) <= 12 && Math.abs(now.Y - start.Y - 50) <= 12;
    }, { timeoutMs: 5000, what: `the window to move by about 80,50 from ${start.X},${start.Y} (now ${JSON.stringify(geometry())})` });
  });
});
