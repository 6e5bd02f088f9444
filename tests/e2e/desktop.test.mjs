// The user's install of a build: the command, the desktop entry the
// launcher lists and the icons it shows, in a throwaway home folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildDir, repoRoot } from './harness.mjs';

const config = JSON.parse(fs.readFileSync(path.join(repoRoot, 'config/kelo.json'), 'utf8'));

function install(home) {
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') };
  execFileSync('bash', [path.join(repoRoot, 'scripts/install-desktop'), buildDir], { env, stdio: 'pipe' });
  return env;
}

// The key=value lines of the entry's main group.
function entryKeys(text) {
  return Object.fromEntries(
    text.split('\n').filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
}

test('the desktop entry validates and starts the installed command, with the icons of every size', () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-desktop-'));
  try {
    const env = install(home);
    const entryPath = path.join(env.XDG_DATA_HOME, 'applications', `${config.identifier}.desktop`);
    execFileSync('desktop-file-validate', [entryPath], { stdio: 'pipe' }); // throws on any error
    const keys = entryKeys(fs.readFileSync(entryPath, 'utf8'));
    assert.equal(keys.Name, config.productName);
    assert.equal(keys.Icon, config.identifier);
    const command = path.join(home, '.local/bin/kelo');
    assert.equal(keys.Exec, command);
    // The command is the installed program, in a folder marked as an
    // installed copy (the one an update swaps), not the build's own.
    const program = fs.realpathSync(command);
    assert.equal(program, path.join(home, '.local/lib/kelo/kelo'));
    assert.ok(fs.statSync(program).mode & 0o111);
    assert.ok(fs.existsSync(path.join(path.dirname(program), 'kelo.install')));
    assert.deepEqual(fs.readFileSync(program), fs.readFileSync(path.join(buildDir, 'kelo')));
    assert.ok(fs.statSync(path.join(path.dirname(program), 'resources')).isDirectory());

    for (const side of [32, 128, 256]) {
      const png = fs.readFileSync(path.join(env.XDG_DATA_HOME, `icons/hicolor/${side}x${side}/apps/${config.identifier}.png`));
      assert.equal(png.subarray(1, 4).toString(), 'PNG');
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [side, side, 8, 6], `${side}px`);
    }
    assert.ok(fs.existsSync(path.join(env.XDG_DATA_HOME, `icons/hicolor/scalable/apps/${config.identifier}.svg`)));

    // Installing again replaces the copy in place.
    install(home);
    assert.equal(fs.realpathSync(command), program);
    assert.deepEqual(fs.readdirSync(path.join(home, '.local/lib')), ['kelo']);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test('every PNG size of the bundle list is the drawing at that size', () => {
  for (const file of config.bundle.icon.filter((f) => f.endsWith('.png'))) {
    const png = fs.readFileSync(path.join(repoRoot, file));
    const side = Number(/(\d+)x\d+(@2x)?\.png$/.exec(file)[1]) * (file.includes('@2x') ? 2 : 1);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [side, side, 8, 6], file);
  }
});
