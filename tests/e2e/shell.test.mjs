// The real application under Xvfb: window, page policy, command bridge,
// events, storage across restarts, and calls that must be refused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { spawn, execFileSync } from 'node:child_process';

import { alive, Launch, Profile, Standin, appBinary, fixturesDir, repoRoot, sleep } from './harness.mjs';

// The X window of the application's process.
function appWindow(app, display) {
  const env = display ? { ...process.env, DISPLAY: display } : process.env;
  const ids = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(app.appPid())], { env });
  return ids.toString().trim().split('\n')[0];
}

// An X server of its own, with a screen of the given size; resolves to
// {display, stop}.
function startXvfb(width, height) {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    });
    let out = '';
    x.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        const stop = async () => {
          if (x.exitCode !== null) return;
          const gone = new Promise((r) => x.once('exit', r));
          x.kill('SIGTERM');
          await Promise.race([gone, sleep(5000)]);
        };
        resolve({ display: `:${out.trim()}`, stop });
      }
    });
    x.once('error', reject);
    x.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
}

// A loopback server that answers CORS, as the engine and the stand-in do.
function startLoopback() {
  const body = Buffer.from('0123456789abcdef'.repeat(64));
  const server = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', '*');
    if (req.method === 'OPTIONS') return res.end();
    if (req.url === '/ping') return res.end('pong');
    if (req.url === '/file.bin') {
      res.setHeader('Content-Length', body.length);
      return res.end(body);
    }
    if (req.url === '/foreign.html') {
      res.setHeader('Content-Type', 'text/html');
      return res.end('<!doctype html><title>foreign</title><p>not the app</p>');
    }
    res.statusCode = 404;
    res.end();
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port, body })),
  );
}

describe('application shell', () => {
  let loop;
  let profile;
  let app;

  before(async () => {
    loop = await startLoopback();
    profile = new Profile();
    app = await Launch.start(profile);
    await app.setTimeouts(20000);
  });

  after(async () => {
    await app?.quit();
    loop?.server.close();
    profile?.remove();
  });

  test('the window opens at its configured size on a first start', async () => {
    const rect = await app.windowRect();
    assert.equal(rect.width, 1100);
    assert.equal(rect.height, 760);
  });

  test('the window carries Kelo\'s own icon, as the task switcher shows it', async () => {
    // As numbers ("= 32, 32, argb, ..."), not xprop's picture of the icon.
    const text = execFileSync('xprop', ['-id', appWindow(app), '-f', '_NET_WM_ICON', '32c', '=$0+', '_NET_WM_ICON']).toString();
    const values = text.slice(text.indexOf('=') + 1).split(',').map((v) => Number(v.trim()));
    assert.deepEqual(values.slice(0, 2), [32, 32], text.slice(0, 200));
    const argb = values.slice(2);
    assert.equal(argb.length, 32 * 32);
    // The compiled-in drawing, pixel for pixel where it is opaque.
    const rgba = fs.readFileSync(path.join(repoRoot, 'icons/32x32.rgba'));
    let opaque = 0;
    for (let i = 0; i < 32 * 32; i++) {
      const [r, g, b, a] = rgba.subarray(i * 4, i * 4 + 4);
      if (a !== 255) continue;
      opaque++;
      assert.equal(argb[i] >>> 0, ((a << 24) | (r << 16) | (g << 8) | b) >>> 0, `pixel ${i}`);
    }
    assert.ok(opaque > 500, `${opaque} opaque pixels`);
  });

  test('the page runs under its security policy', async () => {
    const r = await app.execAsync(
      `const [port, done] = [arguments[0], arguments[arguments.length - 1]];
       const out = {};
       const s = document.createElement('script');
       s.textContent = 'window.__inlineRan = true';
       document.addEventListener('securitypolicyviolation', (e) => { out.violated = e.violatedDirective; }, { once: true });
       document.head.appendChild(s);
       out.inlineRan = window.__inlineRan === true;
       try { eval('1'); out.evalRan = true; } catch { out.evalRan = false; }
       const get = (u) => fetch(u).then((r) => r.text(), (e) => 'refused: ' + e.message);
       Promise.all([get('http://127.0.0.1:' + port + '/ping'), get('http://localhost:' + port + '/ping')])
         .then(([loopback, named]) => setTimeout(() => done({ ...out, loopback, named }), 200));`,
      [loop.port],
    );
    assert.equal(r.inlineRan, false, 'an inline script must not run');
    assert.equal(r.evalRan, false, 'eval must be blocked');
    assert.match(String(r.violated), /script-src/);
    assert.equal(r.loopback, 'pong', 'http://127.0.0.1:* is allowed');
    assert.match(r.named, /^refused/, 'http://localhost is another source and refused');
  });

  test('the page is served with the policy and the digests of its scripts', async () => {
    const r = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       fetch('/index.html').then((res) => res.text().then((html) => done({
         csp: res.headers.get('content-security-policy'), type: res.headers.get('content-type'), html })));`,
    );
    assert.match(r.type, /^text\/html/);
    const directives = Object.fromEntries(r.csp.split('; ').map((d) => { const [k, ...v] = d.split(' '); return [k, v]; }));
    assert.deepEqual(Object.keys(directives), ['default-src', 'connect-src', 'img-src', 'style-src', 'script-src']);
    assert.equal(directives['script-src'][0], "'self'");
    const digests = directives['script-src'].slice(1);
    assert.ok(digests.length >= 1 && digests.every((d) => /^'sha256-[A-Za-z0-9+/]{43}='$/.test(d)), r.csp);
    // One digest per script file of the build, each the file's own.
    const { createHash } = await import('node:crypto');
    const dist = path.join(path.dirname(appBinary), 'ui-dist');
    const scripts = fs.readdirSync(dist, { recursive: true }).filter((f) => f.endsWith('.js'));
    const expected = scripts.map((f) => `'sha256-${createHash('sha256').update(fs.readFileSync(path.join(dist, f))).digest('base64')}'`);
    assert.deepEqual([...digests].sort(), expected.sort());
    assert.match(r.html, /<div id="root"><\/div>/);
  });

  test('an unknown command is answered with its name as sent', async () => {
    for (const name of ['nope', 'licenses ', 'Download_start', 'voice_sto']) {
      const r = await app.invoke(name);
      assert.deepEqual(r, { ok: false, error: `Command ${name} not found` });
    }
  });

  test('a command round trip and its events', async () => {
    const r = await app.execAsync(
      `const [port, done] = [arguments[0], arguments[arguments.length - 1]];
       const events = [];
       Promise.all([
         window.__KELO__.listen('download://progress', (e) => events.push(['progress', e.payload])),
         window.__KELO__.listen('download://finished', (e) => events.push(['finished', e.payload])),
       ]).then((unlisten) =>
         window.__KELO__.invoke('download_start', {
           id: 'e2e', url: 'http://127.0.0.1:' + port + '/file.bin', filename: 'e2e.bin', expectedSize: 1024,
         }).then((value) => { unlisten.forEach((u) => u()); done({ value, events }); },
                 (error) => done({ error, events })));`,
      [loop.port],
    );
    assert.equal(r.error, undefined);
    assert.equal(r.value, null);
    const finished = r.events.filter(([k]) => k === 'finished');
    assert.deepEqual(finished, [['finished', { id: 'e2e', ok: true, cancelled: false, error: null }]]);
    assert.ok(r.events.some(([k, p]) => k === 'progress' && p.received === 1024));
    const written = fs.readFileSync(path.join(profile.appData, 'models', 'e2e.bin'));
    assert.deepEqual(written, loop.body);
  });

  test('argument errors name the key and the command and run nothing', async () => {
    const cases = [
      [{ id: 'x', url: 'http://127.0.0.1:1/a', filename: 'a', expectedSize: -1 }, /expectedSize.*download_start/],
      [{ id: 'x', url: 'http://127.0.0.1:1/a', filename: 'a', expectedSize: 1.5 }, /expectedSize.*download_start/],
      [{ id: 'x', url: 'http://127.0.0.1:1/a', filename: null, expectedSize: 1 }, /filename.*download_start/],
      [{ url: 'http://127.0.0.1:1/a', filename: 'a', expectedSize: 1 }, /`id`.*download_start/],
    ];
    for (const [args, pattern] of cases) {
      const r = await app.invoke('download_start', args);
      assert.equal(r.ok, false, JSON.stringify(args));
      assert.match(r.error, pattern);
    }
    assert.equal(fs.existsSync(path.join(profile.appData, 'models', 'a')), false);
    assert.equal(fs.existsSync(path.join(profile.appData, 'models', 'a.part')), false);
  });

  test('calls without the launch key or from a subframe are refused', async () => {
    const r = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       const raw = fetch('kelo://localhost/__bridge__/download_cancel', { method: 'POST', body: '{"id":"x"}' })
         .then((res) => res.text().then((t) => ({ status: res.status, text: t })), (e) => ({ failed: e.message }));
       const frame = document.createElement('iframe');
       frame.src = '/index.html';
       frame.onload = () => raw.then((noKey) => done({ noKey, frameBridge: typeof frame.contentWindow.__KELO__ }));
       document.body.appendChild(frame);`,
    );
    assert.equal(r.noKey.status, 403);
    assert.match(r.noKey.text, /launch key/);
    assert.equal(r.frameBridge, 'undefined', 'a subframe gets no bridge');
  });

  test('raw bytes travel both ways', async () => {
    const r = await app.execAsync(
      `const done = arguments[arguments.length - 1];
       const bytes = new Uint8Array(70000).map((_, i) => (i * 7) & 255);
       window.__KELO__.invoke('plugin:fs|mkdir', { path: 'documents' })
         .then(() => window.__KELO__.invoke('plugin:fs|write-file', { path: 'documents/blob.bin' }, bytes))
         .then(() => window.__KELO__.invoke('plugin:fs|read-file', { path: 'documents/blob.bin' }))
         .then((buf) => {
           const back = new Uint8Array(buf);
           done({ isBuffer: buf instanceof ArrayBuffer, same: back.length === bytes.length && back.every((v, i) => v === bytes[i]) });
         }, (e) => done({ error: String(e) }));`,
    );
    assert.deepEqual(r, { isBuffer: true, same: true });
    const onDisk = fs.readFileSync(path.join(profile.appData, 'documents', 'blob.bin'));
    assert.equal(onDisk.length, 70000);
    assert.equal(onDisk[3], 21);
  });

  test('the page cannot be navigated to another origin', async () => {
    const foreign = `http://127.0.0.1:${loop.port}/foreign.html`;
    await app.exec(`location.href = arguments[0]; return true;`, [foreign]);
    // The application says when it refuses a navigation: only then is the
    // page known to stay.
    await app.waitFor(() => app.log.includes(`navigation to ${foreign} refused`), { what: 'the refusal' });
    assert.equal(await app.url(), 'kelo://localhost/index.html');
    assert.equal(await app.exec('return typeof window.__KELO__'), 'object');
  });

  test('a shell plug-in call outside the policy is refused', async () => {
    const cases = [
      ['plugin:fs|read-text-file', { path: '../../etc/passwd' }, /leaves its folder/],
      ['plugin:fs|read-text-file', { path: '/etc/passwd' }, /absolute/],
      ['plugin:fs|write-text-file', { path: 'models/x.txt', contents: 'x' }, /outside the allowed folders/],
      ['plugin:opener|open-url', { url: 'file:///etc/passwd' }, /not a web, mail or phone address/],
      ['plugin:process|exit', {}, /not found/],
    ];
    for (const [name, args, pattern] of cases) {
      const r = await app.invoke(name, args);
      assert.equal(r.ok, false, name);
      assert.match(r.error, pattern, name);
    }
    assert.equal(fs.existsSync(path.join(profile.appData, 'models', 'x.txt')), false);
  });
});

describe('restarts', () => {
  test('local storage and the window scale survive closing the window', async () => {
    const profile = new Profile();
    try {
      let app = await Launch.start(profile);
      await app.exec(`localStorage.setItem('kelo:e2e-probe:v1', 'kept'); return true;`);
      await app.quit();
      // Closing the window (not quitting from the menu) still records the scale.
      const scale = fs.readFileSync(path.join(profile.appData, '.window-scale.json'), 'utf8');
      assert.equal(scale, '1');
      app = await Launch.start(profile);
      const value = await app.exec(`return localStorage.getItem('kelo:e2e-probe:v1');`);
      await app.quit();
      assert.equal(value, 'kept');
    } finally {
      profile.remove();
    }
  });
});

describe('placement after a scale change', () => {
  // A screen large enough that the saved size is not dropped as too large
  // for every display, but too short for it less the margins.
  let xvfb;
  before(async () => {
    xvfb = await startXvfb(2100, 1420);
  });
  after(async () => {
    await xvfb?.stop();
  });

  test('a window saved at 2000 x 1400 at scale 2 opens at 1000 x 700 at scale 1, where it was', async () => {
    const profile = new Profile('kelo-rescale');
    profile.env.DISPLAY = xvfb.display;
    let app;
    try {
      fs.mkdirSync(profile.appData, { recursive: true });
      fs.writeFileSync(path.join(profile.appData, '.window-scale.json'), '2');
      fs.writeFileSync(
        path.join(profile.appData, '.window-state.json'),
        JSON.stringify({ main: { width: 2000, height: 1400, x: 300, y: 200, maximized: false, visible: true, decorated: true, fullscreen: false } }),
      );
      app = await Launch.start(profile);
      const rect = await app.windowRect();
      assert.deepEqual([rect.width, rect.height, rect.x, rect.y], [1000, 700, 300, 200]);
    } finally {
      await app?.quit();
      profile.remove();
    }
  });
});

describe('shut-down with a model loaded', () => {
  test('closing the window stops the engine and removes llama.pid', async () => {
    const standin = await Standin.start();
    const profile = new Profile('kelo-shutdown');
    let app;
    try {
      await standin.runtimeVariant('valid');
      const model = path.join(profile.appData, 'models', 'stories260k.gguf');
      fs.mkdirSync(path.dirname(model), { recursive: true });
      fs.copyFileSync(path.join(fixturesDir, 'stories260k-ctx4096.gguf'), model);
      app = await Launch.start(profile);
      await app.setTimeouts(120000);
      await app.installEngine();
      const started = await app.invoke('start_server', {
        modelPath: model, projectorPath: null, contextSize: 4096, gpuLayers: -1, reasoningBudget: 0,
      });
      assert.equal(started.ok, true, started.error);
      const pidFile = path.join(profile.appData, 'llama.pid');
      const engine = Number(fs.readFileSync(pidFile, 'utf8'));
      assert.ok(alive(engine), 'the engine runs');
      assert.equal(path.basename(fs.readlinkSync(`/proc/${engine}/exe`)), 'llama-server');

      await app.quit();
      assert.equal(app.exitedCleanly, true, 'the application ended by itself');
      // The stop path removes the file; the kernel's parent-death signal
      // alone would end the engine but leave it.
      assert.equal(fs.existsSync(pidFile), false, 'llama.pid is removed');
      assert.equal(alive(engine), false, 'the engine is gone');
      app = null;
    } finally {
      await app?.quit();
      await standin.stop();
      profile.remove();
    }
  });
});

describe('menu and exit', () => {
  test('a menu shortcut reaches the page as its event', async () => {
    const profile = new Profile();
    const app = await Launch.start(profile);
    try {
      await app.exec(`window.__menuEvents = [];
        for (const name of ['menu:new-chat', 'menu:toggle-models', 'menu:dictate', 'menu:check-updates'])
          window.__KELO__.listen(name, (e) => window.__menuEvents.push([name, e.payload]));
        return true;`);
      const pid = String(app.appPid());
      const win = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', pid]).toString().trim().split('\n')[0];
      execFileSync('xdotool', ['windowfocus', '--sync', win]);
      execFileSync('xdotool', ['key', '--window', win, 'ctrl+n']);
      execFileSync('xdotool', ['key', '--window', win, 'ctrl+k']);
      const events = await app.waitFor(async () => {
        const e = await app.exec('return window.__menuEvents');
        return e.length >= 2 ? e : null;
      }, { what: 'menu events' });
      assert.deepEqual(events, [['menu:new-chat', null], ['menu:toggle-models', null]]);
    } finally {
      await app.quit();
      profile.remove();
    }
  });

  test('SIGTERM quits with the window open: the scale and the window geometry are kept', async () => {
    const profile = new Profile();
    try {
      let app = await Launch.start(profile);
      await app.http('POST', app.s('/window/rect'), { width: 900, height: 640 });
      await app.waitFor(async () => (await app.windowRect()).width === 900, { what: 'the resize' });
      const pid = app.appPid();
      process.kill(pid, 'SIGTERM');
      await app.quit();
      assert.equal(app.exitedCleanly, true, 'the application ended by itself');
      assert.equal(fs.readFileSync(path.join(profile.appData, '.window-scale.json'), 'utf8'), '1');
      const state = JSON.parse(fs.readFileSync(path.join(profile.appData, '.window-state.json'), 'utf8'));
      assert.equal(state.main.width, 900);
      assert.equal(state.main.height, 640);
      app = await Launch.start(profile);
      const rect = await app.windowRect();
      await app.quit();
      assert.equal(rect.width, 900);
      assert.equal(rect.height, 640);
    } finally {
      profile.remove();
    }
  });
});
