// Drives the real application through WebKitGTK's WebDriver. Each Profile is
// one user's folders (HOME and XDG_*), kept across restarts of the app; each
// launch starts the app as the driver's browser with --automation.
//
// Run inside `xvfb-run -a dbus-run-session -- node --test tests/e2e/`.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const appBinary = process.env.KELO_APP ?? path.join(repoRoot, 'build/local/kelo');

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function withTimeout(promise, ms, what) {
  let timer;
  const t = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, t]);
  } finally {
    clearTimeout(timer);
  }
}

// A user's folders in a temporary directory.
export class Profile {
  constructor(name = 'kelo-e2e') {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), `${name}-`));
    this.env = {
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, 'data'),
      XDG_CACHE_HOME: path.join(this.home, 'cache'),
      XDG_CONFIG_HOME: path.join(this.home, 'config'),
      XDG_RUNTIME_DIR: path.join(this.home, 'run'),
      LANG: 'C.UTF-8',
      LC_ALL: 'C.UTF-8',
      // The web process sandbox stays on unless the machine lacks user
      // namespaces (KELO_WEB_SANDBOX=0 then).
      ...(process.env.KELO_WEB_SANDBOX ? { KELO_WEB_SANDBOX: process.env.KELO_WEB_SANDBOX } : {}),
    };
    for (const k of ['XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_CONFIG_HOME', 'XDG_RUNTIME_DIR'])
      fs.mkdirSync(this.env[k], { recursive: true, mode: 0o700 });
    this.appData = path.join(this.env.XDG_DATA_HOME, 'ai.trykelo.desktop');
  }

  remove() {
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// One WebDriver server and one session: the application running once.
export class Launch {
  static async start(profile, { timeoutMs = 30000 } = {}) {
    const l = new Launch(profile);
    await l.#startDriver();
    await l.#startSession(timeoutMs);
    return l;
  }

  constructor(profile) {
    this.profile = profile;
    this.log = '';
  }

  async #startDriver() {
    this.port = await freePort();
    this.driver = spawn('WebKitWebDriver', [`--port=${this.port}`], {
      env: { ...process.env, ...this.profile.env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const keep = (d) => {
      this.log += d.toString();
      if (this.log.length > 200000) this.log = this.log.slice(-100000);
    };
    this.driver.stdout.on('data', keep);
    this.driver.stderr.on('data', keep);
    this.base = `http://127.0.0.1:${this.port}`;
    for (let i = 0; i < 100; i++) {
      try {
        const r = await fetch(`${this.base}/status`);
        if (r.ok) return;
      } catch {}
      await sleep(100);
    }
    throw new Error('WebKitWebDriver did not start');
  }

  async #startSession(timeoutMs) {
    const caps = {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: appBinary, args: ['--automation'] },
        },
      },
    };
    const res = await withTimeout(this.http('POST', '/session', caps), timeoutMs, 'session creation');
    this.session = res.value.sessionId;
    await this.waitFor(() => this.exec('return document.readyState === "complete" && !!window.__KELO__'), {
      what: 'the page to load',
    });
  }

  async http(method, url, body) {
    const r = await fetch(this.base + url, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await r.json().catch(() => ({}));
    if (!r.ok) {
      const e = new Error(`${method} ${url}: ${json?.value?.error}: ${json?.value?.message}`);
      e.webdriver = json?.value;
      throw e;
    }
    return json;
  }

  s(url) {
    return `/session/${this.session}${url}`;
  }

  async exec(script, args = []) {
    return (await this.http('POST', this.s('/execute/sync'), { script, args })).value;
  }

  // Runs an async function body in the page; `done` is the last argument.
  async execAsync(script, args = []) {
    return (await this.http('POST', this.s('/execute/async'), { script, args })).value;
  }

  // Calls a command through the page's bridge: {ok, value} or {ok: false, error}.
  async invoke(name, args = {}) {
    return this.execAsync(
      `const done = arguments[arguments.length - 1];
       window.__KELO__.invoke(arguments[0], arguments[1]).then(
         (v) => done({ ok: true, value: v instanceof ArrayBuffer ? Array.from(new Uint8Array(v)) : v }),
         (e) => done({ ok: false, error: typeof e === 'string' ? e : String(e) }));`,
      [name, args],
    );
  }

  async setTimeouts(ms) {
    await this.http('POST', this.s('/timeouts'), { script: ms });
  }

  async windowRect() {
    return (await this.http('GET', this.s('/window/rect'))).value;
  }

  async url() {
    return (await this.http('GET', this.s('/url'))).value;
  }

  async navigate(url) {
    return this.http('POST', this.s('/url'), { url });
  }

  async waitFor(fn, { timeoutMs = 15000, what = 'a condition' } = {}) {
    const end = Date.now() + timeoutMs;
    let last;
    while (Date.now() < end) {
      try {
        last = await fn();
        if (last) return last;
      } catch (e) {
        last = e;
      }
      await sleep(100);
    }
    throw new Error(`timed out waiting for ${what} (last: ${last})`);
  }

  // The application's process: the driver's child running our binary.
  appPid() {
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        if (ppid === this.driver.pid && fs.readlinkSync(`/proc/${entry}/exe`) === appBinary) return Number(entry);
      } catch {}
    }
    return null;
  }

  // Ends the session, which closes the window and so the application; waits
  // until the application's process has ended on its own.
  async quit() {
    const pid = this.driver ? this.appPid() : null;
    if (this.session) {
      // Closing the window is what a user does; the application then exits
      // by itself. Ending the session first would kill it.
      try {
        await withTimeout(this.http('DELETE', this.s('/window')), 15000, 'window close');
      } catch {}
    }
    if (pid) {
      const alive = () => {
        try {
          const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
          return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
        } catch {
          return false;
        }
      };
      for (let i = 0; i < 100 && alive(); i++) await sleep(100);
      this.exitedCleanly = !alive();
    }
    if (this.session) {
      try {
        await withTimeout(this.http('DELETE', this.s('')), 5000, 'session end');
      } catch {}
      this.session = null;
    }
    if (this.driver && this.driver.exitCode === null) {
      this.driver.kill('SIGTERM');
      await Promise.race([new Promise((r) => this.driver.once('exit', r)), sleep(5000)]);
      if (this.driver.exitCode === null) this.driver.kill('SIGKILL');
    }
  }
}
