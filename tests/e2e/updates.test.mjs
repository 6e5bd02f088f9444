// The application updating itself: an installed copy checks the stand-in's
// release manifest from the menu, installs the signed archive by swapping
// its folder, and restarts into the new copy.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { alive, buildDir, byText, Launch, Profile, repoRoot, sleep, Standin } from './harness.mjs';

const KEY = path.join(repoRoot, 'tests/standin/updates.key');

let profile;
let standin;
let app;
let installed;
let restarted = null;

// A release of the installed copy, one version up, with a file of its own.
function publish(updates) {
  const tree = path.join(profile.home, 'release');
  fs.cpSync(installed, tree, { recursive: true });
  fs.writeFileSync(path.join(tree, 'resources', 'released'), '0.99.0\n');
  const archive = path.join(updates, 'kelo-0.99.0.tar.gz');
  execFileSync('tar', ['-czf', archive, '-C', tree, '.']);
  execFileSync('minisign', ['-S', '-s', KEY, '-m', archive, '-t', 'kelo 0.99.0'], { stdio: 'pipe' });
  const signature = fs.readFileSync(`${archive}.minisig`).toString('base64');
  fs.writeFileSync(
    path.join(updates, 'manifest.json'),
    JSON.stringify({
      version: '0.99.0',
      notes: 'Replies are **twice** as fast',
      platforms: { 'linux-x86_64': { url: '{base}/api/updates/kelo-0.99.0.tar.gz', signature } },
    }),
  );
}

before(async () => {
  profile = new Profile('kelo-updates');
  execFileSync('bash', [path.join(repoRoot, 'scripts/install-desktop'), buildDir], {
    env: { ...process.env, ...profile.env },
    stdio: 'pipe',
  });
  installed = path.join(profile.home, '.local/lib/kelo');
  const updates = path.join(profile.home, 'updates');
  fs.mkdirSync(updates);
  publish(updates);
  standin = await Standin.start({ updates });
  app = await Launch.start(profile, { binary: path.join(profile.home, '.local/bin/kelo') });
});

after(async () => {
  // A restarted program is no longer the driver's to close.
  if (restarted && alive(restarted)) {
    process.kill(restarted, 'SIGTERM');
    for (let i = 0; i < 100 && alive(restarted); i++) await sleep(100);
  }
  await app?.quit();
  await standin?.stop();
  profile?.remove();
});

test('Check for Updates asks first, finds the release, Install swaps the installed copy, and Restart runs it', async () => {
  // Found while the program's file is still in place.
  const pid = app.appPid();
  assert.ok(pid);
  await app.invoke('plugin:event|emit', { event: 'menu:check-updates' });
  await app.click(byText('Allow', { within: 'net-actions' }));
  await app.waitForText('.sheet h2', 'Kelo 0.99.0 is available');
  assert.equal(await app.text('.sheet-sub strong'), 'twice');
  await app.click(byText('Install', { within: 'sheet-actions' }));
  await app.waitForText('.sheet h2', 'Kelo 0.99.0 is installed', { timeoutMs: 60000 });

  // The folder now holds the release, and nothing is left beside it.
  assert.equal(fs.readFileSync(path.join(installed, 'resources', 'released'), 'utf8'), '0.99.0\n');
  assert.ok(fs.existsSync(path.join(installed, 'kelo.install')));
  assert.deepEqual(fs.readdirSync(path.dirname(installed)), ['kelo']);
  const requests = (await standin.requests()).map((r) => r.target);
  assert.deepEqual(requests.filter((t) => t.startsWith('/api/updates')), ['/api/updates', '/api/updates/kelo-0.99.0.tar.gz']);

  // Restart now: the same process runs the new copy, and shows its window.
  // Pressed from a timer, so that the script's answer is not lost when the
  // process starts again under the driver's session.
  await app.waitForText('.sheet-actions button.primary', 'Restart now');
  await app.exec("setTimeout(() => document.querySelector('.sheet-actions button.primary').click(), 0); return true");
  restarted = pid;
  const exe = () => {
    try {
      return fs.readlinkSync(`/proc/${pid}/exe`);
    } catch {
      return null;
    }
  };
  await app.waitFor(() => exe() === path.join(installed, 'kelo'), { timeoutMs: 30000, what: 'the program to start again' });
  await app.waitFor(
    () => {
      try {
        return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)]).toString().trim() !== '';
      } catch {
        return false;
      }
    },
    { timeoutMs: 30000, what: 'the restarted window' },
  );
});
