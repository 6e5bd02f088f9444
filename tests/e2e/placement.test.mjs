// Tooltips and hint popovers in the real window: where the bubbles land for
// anchors at the window's edges, at the hint's above/below threshold, inside
// transformed and scrolled containers; that a scroll hides them; and that
// reduced motion leaves out their entrance. The local build carries a test
// page (ui/e2e/placement.html) that mounts the real components at given
// anchor rectangles and reports what the layout engine made of them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Launch, Profile } from './harness.mjs';

const PAGE = 'kelo://localhost/e2e/placement.html';
// Layout rounds to fractions of a pixel; a misplacement is whole pixels.
const NEAR = 0.5;

async function openPage(app) {
  await app.setTimeouts(20000);
  await app.navigate(PAGE);
  await app.waitFor(() => app.exec('return !!window.__placement'), { what: 'the placement page' });
  return app.exec('return { width: window.innerWidth, height: window.innerHeight }');
}

async function show(app, scene) {
  const shown = await app.execAsync(
    `const done = arguments[arguments.length - 1];
     window.__placement.show(arguments[0]).then(done, (e) => done({ error: String(e && e.stack || e) }));`,
    [scene],
  );
  assert.equal(shown.error, undefined, shown.error);
  return shown;
}

function near(actual, expected, what) {
  assert.ok(Math.abs(actual - expected) <= NEAR, `${what}: ${actual}, want ${expected}`);
}

// What holds for every bubble: drawn in the body, away from anything that
// would move or clip it, and never painted before it was placed.
function assertSoundBubble(s) {
  assert.ok(s.bubble, 'the bubble shows');
  assert.equal(s.inBody, true, 'the bubble is a child of the body');
  assert.deepEqual(s.clippers, [], 'no ancestor transforms or clips the bubble');
  const painted = s.frames.filter((f) => f.present);
  assert.ok(painted.length > 0, 'the bubble is there in the frames after focus');
  const last = painted[painted.length - 1];
  for (const [i, f] of painted.entries()) {
    assert.equal(f.visible, true, `frame ${i} paints the bubble invisible`);
    assert.deepEqual([f.left, f.top, f.bottom], [last.left, last.top, last.bottom], `frame ${i} paints it elsewhere`);
  }
}

// Each case: the anchor, then what the bubble's rectangle must be, from the
// anchor's measured rectangle `a`, the bubble's `b` and the window `w`.
function tooltipCases(w) {
  const centred = (a, b) => a.left + a.width / 2 - b.width / 2;
  return [
    {
      name: 'in open space it is centred over the anchor, 8 px above it',
      scene: { left: 500, top: 400, width: 60, height: 24 },
      want: (a, b) => ({ left: centred(a, b), bottom: a.top - 8 }),
    },
    {
      name: 'an anchor touching the left edge gives a bubble 8 px from it',
      scene: { left: 0, top: 300, width: 24, height: 24 },
      want: (a) => ({ left: 8, bottom: a.top - 8 }),
    },
    {
      name: 'an anchor touching the right edge gives a bubble ending 8 px short of it',
      scene: { left: w.width - 24, top: 300, width: 24, height: 24 },
      want: (a) => ({ right: w.width - 8, bottom: a.top - 8 }),
    },
    {
      name: 'an anchor at the very top gets its bubble above it, partly outside the window',
      scene: { left: 400, top: 0, width: 40, height: 24 },
      want: () => ({ bottom: -8, topBelow: 0 }),
    },
    {
      name: 'inside a transformed, clipping container it keeps its window position',
      scene: { container: 'transformed', left: 150, top: 4, width: 40, height: 24 },
      want: (a, b) => ({ left: centred(a, b), bottom: a.top - 8 }),
    },
    {
      name: 'inside a scrolled list it keeps its window position',
      // The list sits at top 300, scrolled by 400: the anchor shows at 310,
      // its bubble above the list's top edge.
      scene: { container: 'scrolling', left: 120, top: 410, width: 40, height: 24 },
      anchorTop: 310,
      want: (a, b) => ({ left: centred(a, b), bottom: a.top - 8 }),
    },
  ];
}

function hintCases(w) {
  const centred = (a) => a.left + a.width / 2 - 131;
  return [
    {
      name: 'an anchor whose top is at 219 px opens below it',
      scene: { left: 400, top: 219, width: 80, height: 18 },
      anchorTop: 219,
      want: (a) => ({ side: 'below', left: centred(a), top: a.bottom + 8 }),
    },
    {
      name: 'an anchor whose top is at 220 px opens above it',
      scene: { left: 400, top: 220, width: 80, height: 18 },
      anchorTop: 220,
      want: (a) => ({ side: 'above', left: centred(a), bottom: a.top - 8 }),
    },
    {
      name: 'an anchor touching the left edge gives a bubble 10 px from it',
      scene: { left: 0, top: 400, width: 30, height: 18 },
      want: (a) => ({ side: 'above', left: 10, bottom: a.top - 8 }),
    },
    {
      name: 'an anchor touching the right edge gives a bubble ending 10 px short of it',
      scene: { left: w.width - 30, top: 100, width: 30, height: 18 },
      want: (a) => ({ side: 'below', right: w.width - 10, top: a.bottom + 8 }),
    },
    {
      name: 'inside a transformed, clipping container it is placed from the anchor in the window',
      scene: { container: 'transformed', left: 150, top: 120, width: 60, height: 18 },
      want: (a) => (a.top < 220 ? { side: 'below', left: centred(a), top: a.bottom + 8 } : { side: 'above', left: centred(a), bottom: a.top - 8 }),
    },
  ];
}

function assertPlacement(s, c, w) {
  assertSoundBubble(s);
  const a = s.anchor;
  const b = s.bubble;
  if (c.anchorTop !== undefined) near(a.top, c.anchorTop, 'the anchor is not where the case puts it');
  const want = c.want(a, b, w);
  if (want.side) assert.equal(s.side, want.side);
  if (want.left !== undefined) near(b.left, want.left, 'bubble left');
  if (want.right !== undefined) near(b.right, want.right, 'bubble right');
  if (want.top !== undefined) near(b.top, want.top, 'bubble top');
  if (want.bottom !== undefined) near(b.bottom, want.bottom, 'bubble bottom');
  if (want.topBelow !== undefined) assert.ok(b.top < want.topBelow, `bubble top ${b.top} is inside the window`);
}

describe('tooltip and hint placement in the real window', () => {
  let profile;
  let app;
  let w;

  before(async () => {
    profile = new Profile('kelo-placement');
    app = await Launch.start(profile);
    w = await openPage(app);
  });

  after(async () => {
    await app?.quit();
    profile?.remove();
  });

  test('the window is as wide as the cases assume', () => {
    assert.equal(w.width, 1100);
  });

  describe('tooltip', () => {
    for (const c of tooltipCases({ width: 1100 })) {
      test(c.name, async () => {
        const s = await show(app, { kind: 'tooltip', container: 'none', ...c.scene });
        assertPlacement(s, c, w);
      });
    }

    test('the bubble is inserted invisible at the top left corner, then placed', async () => {
      const s = await show(app, { kind: 'tooltip', container: 'none', left: 500, top: 400, width: 60, height: 24 });
      assert.match(String(s.insertedStyle), /left: 0px/);
      assert.match(String(s.insertedStyle), /top: 0px/);
      assert.match(String(s.insertedStyle), /visibility: hidden/);
      assertSoundBubble(s);
      assert.ok(s.bubble.left > 0 && s.bubble.top > 0, 'placed away from the corner');
    });
  });

  describe('hint', () => {
    for (const c of hintCases({ width: 1100 })) {
      test(c.name, async () => {
        const s = await show(app, { kind: 'hint', container: 'none', ...c.scene });
        assertPlacement(s, c, w);
        near(s.bubble.width, 262, 'bubble width');
      });
    }
  });

  for (const kind of ['tooltip', 'hint']) {
    test(`scrolling a list hides the ${kind}`, async () => {
      const s = await show(app, { kind, container: 'scrolling', left: 120, top: 410, width: 40, height: 24 });
      assert.ok(s.bubble, 'the bubble shows before the scroll');
      const after = await app.execAsync(
        `const done = arguments[arguments.length - 1];
         window.__placement.scrollContainer(40).then(done, (e) => done({ error: String(e) }));`,
      );
      assert.equal(after.scrolled, true, 'the list scrolled');
      assert.equal(kind === 'tooltip' ? after.tip : after.hint, false, 'the bubble is gone');
    });
  }

  test('with motion allowed both bubbles come in with their entrance', async () => {
    assert.equal(await app.exec('return window.__placement.reducedMotion()'), false);
    const tip = await show(app, { kind: 'tooltip', container: 'none', left: 500, top: 400, width: 60, height: 24 });
    assert.equal(tip.animationName, 'tip-in');
    const hint = await show(app, { kind: 'hint', container: 'none', left: 500, top: 400, width: 60, height: 18 });
    assert.equal(hint.animationName, 'bubble-in');
  });
});

describe('tooltip and hint under reduced motion', () => {
  let profile;
  let app;

  before(async () => {
    profile = new Profile('kelo-placement-still');
    // The web view reports reduced motion when GTK's animations are off.
    const gtk = path.join(profile.env.XDG_CONFIG_HOME, 'gtk-3.0');
    fs.mkdirSync(gtk, { recursive: true });
    fs.writeFileSync(path.join(gtk, 'settings.ini'), '[Settings]\ngtk-enable-animations=false\n');
    app = await Launch.start(profile);
    await openPage(app);
  });

  after(async () => {
    await app?.quit();
    profile?.remove();
  });

  test('no entrance animation, and the bubbles are still placed', async () => {
    assert.equal(await app.exec('return window.__placement.reducedMotion()'), true, 'the page sees reduced motion');
    const tip = await show(app, { kind: 'tooltip', container: 'none', left: 0, top: 300, width: 24, height: 24 });
    assert.equal(tip.animationName, 'none');
    assertPlacement(tip, { want: (a) => ({ left: 8, bottom: a.top - 8 }) });
    const hint = await show(app, { kind: 'hint', container: 'none', left: 400, top: 219, width: 80, height: 18 });
    assert.equal(hint.animationName, 'none');
    assertPlacement(hint, { want: (a) => ({ side: 'below', top: a.bottom + 8 }) });
  });
});
