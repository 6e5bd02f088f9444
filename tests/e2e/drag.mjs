// Files dragged from another window onto the application's window: a real
// X drag and drop from a small GTK drag source (tests/dragdrop/), driven by
// xdotool, as a file manager's drag would arrive. Shared by the documents
// tests and the extraction benchmark.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';

import { repoRoot, sleep } from './harness.mjs';

const DRAG_SOURCE = path.join(repoRoot, 'build/local/tests/dragdrop/kelo_drag_source');

export function xdotool(...args) {
  return execFileSync('xdotool', args.map(String), { encoding: 'utf8' });
}

// Carries the files from a drag source window onto the point (x, y) of the screen.
export async function dragFiles(files, x, y) {
  const [sx, sy] = [1270, 770];
  const source = spawn(DRAG_SOURCE, [sx, sy, ...files], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  source.stdout.on('data', (d) => (out += d));
  try {
    const end = Date.now() + 15000;
    while (!out.includes('ready') && Date.now() < end) await sleep(50);
    assert.ok(out.includes('ready'), 'the drag source window is shown');
    await sleep(300);
    const [px, py] = [sx + 60, sy + 60];
    xdotool('mousemove', px, py);
    await sleep(100);
    xdotool('mousedown', 1);
    // Past GTK's drag threshold in small steps, then across in steps of 20 px.
    for (let i = 1; i <= 10; i++) {
      xdotool('mousemove', px - i, py - i);
      await sleep(20);
    }
    const [fx, fy] = [px - 10, py - 10];
    const steps = Math.ceil(Math.max(Math.abs(x - fx), Math.abs(y - fy)) / 20);
    for (let i = 1; i <= steps; i++) {
      xdotool('mousemove', Math.round(fx + ((x - fx) * i) / steps), Math.round(fy + ((y - fy) * i) / steps));
      await sleep(15);
    }
    await sleep(200);
    xdotool('mouseup', 1);
    const done = Date.now() + 15000;
    while (!out.includes('done') && Date.now() < done) await sleep(50);
    assert.ok(out.includes('done'), 'the drag ended');
  } finally {
    source.kill('SIGTERM');
  }
}

// Drops the files onto the middle of the application's window.
export async function dropOntoWindow(app, files) {
  const rect = await app.windowRect();
  await dragFiles(files, Math.round(rect.x + rect.width / 2), Math.round(rect.y + rect.height / 2));
}
