// The real application under Xvfb: window, page policy, command bridge,
// events, storage across restarts, and calls that must be refused.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Launch, Profile, appBinary } from './harness.mjs';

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

describe('menu and exit', () => {
  test('a menu shortcut reaches the page as its event', async () => {
    const profile = new Profile();
    const app = await Launch.start(profile);
    try {
      await app.exec(`window.__menuEvents = [];
        for (const name of ['menu:new-chat', 'menu:toggle-models', 'menu:dictate', 'menu:check-updates'])
          window.__KELO__.listen(name, (e) => window.__menuEvents.push([name, e.payload]));
        return true;`);
      const { execFileSync } = await import('node:child_process');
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
