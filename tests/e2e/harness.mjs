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

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The WebDriver key of an element reference.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

function toLocator(locator) {
  if (typeof locator === 'string') return { using: 'css selector', value: locator };
  if (locator && typeof locator.xpath === 'string') return { using: 'xpath', value: locator.xpath };
  throw new Error(`not a locator: ${JSON.stringify(locator)}`);
}

function describeLocator(locator) {
  return typeof locator === 'string' ? locator : locator.what ?? locator.xpath;
}

// An XPath string literal for any text (concat() when it holds both quotes).
function xpathLiteral(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat('${text.split("'").join(`', "'", '`)}')`;
}

// The element of `tag` (button unless told) whose whole text, spaces
// collapsed, is `text`; inside the element matched by the CSS class list
// `within` (e.g. 'net-actions') when given.
export function byText(text, { tag = 'button', within } = {}) {
  const scope = within
    ? `//*[contains(concat(' ', normalize-space(@class), ' '), ${xpathLiteral(` ${within} `)})]`
    : '';
  return { xpath: `${scope}//${tag}[normalize-space()=${xpathLiteral(text)}]`, what: `${tag} "${text}"` };
}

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
  // The first-run introduction is finished with Escape, as a user would,
  // unless `onboarding` is true (the test looks at it itself).
  // `binary`: another copy of the program than the build's (an installed one).
  static async start(profile, { timeoutMs = 30000, onboarding = false, binary = appBinary } = {}) {
    const l = new Launch(profile);
    l.binary = fs.realpathSync(binary);
    await l.#startDriver();
    await l.#startSession(timeoutMs, binary);
    if (!onboarding) {
      try {
        await l.finishOnboarding();
      } catch (e) {
        await l.quit();
        throw e;
      }
    }
    return l;
  }

  // Presses Escape while the introduction shows; nothing when it does not.
  async finishOnboarding() {
    const shown = await this.waitFor(
      () => this.exec("return document.querySelector('.app') ? (document.querySelector('.sheet-backdrop.onboarding') ? 'shown' : 'none') : false"),
      { what: 'the frame to be drawn' },
    ).catch(() => 'none');
    if (shown !== 'shown') return;
    // The slides listen for keys once drawn: press until they are gone.
    await this.waitFor(
      async () => {
        if (await this.exec("return !document.querySelector('.sheet-backdrop.onboarding')")) return true;
        await this.pressKey('\uE00C');
        return false;
      },
      { what: 'the introduction to close' },
    );
  }

  // One key pressed and released, as WebDriver's key value.
  async pressKey(key) {
    await this.typeKeys(key);
  }

  // Presses each key of `keys` in turn on whatever has the focus, as a
  // keyboard would (a field in a frame of its own included).
  async typeKeys(keys) {
    const actions = [...keys].flatMap((key) => [
      { type: 'keyDown', value: key },
      { type: 'keyUp', value: key },
    ]);
    await this.http('POST', this.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.http('DELETE', this.s('/actions'));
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

  async #startSession(timeoutMs, binary) {
    const caps = {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args: ['--automation'] },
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

  // ---- elements, through WebDriver -------------------------------------
  // A locator is a CSS selector, or {xpath} for what CSS cannot say (a
  // button by its text: `byText`). Clicks are WebDriver's own: the element
  // must be visible and not covered, as for a user's pointer.

  async elements(locator) {
    const { using, value } = toLocator(locator);
    const r = await this.http('POST', this.s('/elements'), { using, value });
    return r.value.map((e) => e[ELEMENT]);
  }

  // The first element, or null.
  async element(locator) {
    return (await this.elements(locator))[0] ?? null;
  }

  // Types text (or WebDriver key codes such as Enter, '\uE007') into the
  // first element the locator finds.
  async typeInto(locator, text) {
    const id = await this.element(locator);
    if (!id) throw new Error(`${describeLocator(locator)} is not drawn`);
    await this.http('POST', this.s(`/element/${id}/value`), { text });
  }

  // One key pressed with Control held, as a user's shortcut.
  async pressWithControl(key) {
    const control = '\uE009';
    await this.http('POST', this.s('/actions'), {
      actions: [
        {
          type: 'key',
          id: 'keyboard',
          actions: [
            { type: 'keyDown', value: control },
            { type: 'keyDown', value: key },
            { type: 'keyUp', value: key },
            { type: 'keyUp', value: control },
          ],
        },
      ],
    });
    await this.http('DELETE', this.s('/actions'));
  }

  // The engine archive fetched and installed through the commands the
  // Models screen uses, so that a test can go straight to loading.
  async installEngine() {
    const manifest = (await this.invoke('runtime_manifest')).value;
    const fetched = await this.invoke('download_start', {
      id: `runtime:${manifest.version}`,
      url: manifest.url,
      filename: manifest.archive,
      expectedSize: manifest.size,
      dir: 'runtime',
    });
    if (!fetched.ok) throw new Error(`engine download: ${fetched.error}`);
    const installed = await this.invoke('runtime_install');
    if (!installed.ok) throw new Error(`engine install: ${installed.error}`);
  }

  // Waits until the element shows and clicks it; a stale or covered element
  // is looked up again until the time runs out.
  async click(locator, { timeoutMs = 15000 } = {}) {
    await this.waitFor(
      async () => {
        const id = await this.element(locator);
        if (!id) return false;
        // The driver scrolls only until some of the element shows, and then
        // refuses a centre that a nested scroller still clips: bring all of
        // it into view first, as a user would scroll.
        await this.exec("arguments[0].scrollIntoView({ block: 'nearest', inline: 'nearest' })", [{ [ELEMENT]: id }]);
        await this.http('POST', this.s(`/element/${id}/click`), {});
        return true;
      },
      { timeoutMs, what: `${describeLocator(locator)} to be clickable` },
    );
  }

  // The rendered text of the first element, or null when there is none.
  async text(locator) {
    const id = await this.element(locator);
    if (!id) return null;
    try {
      return (await this.http('GET', this.s(`/element/${id}/text`))).value;
    } catch {
      return null; // replaced while asked
    }
  }

  async texts(locator) {
    const out = [];
    for (const id of await this.elements(locator)) {
      try {
        out.push((await this.http('GET', this.s(`/element/${id}/text`))).value);
      } catch {}
    }
    return out;
  }

  // The text content (as written, before any CSS text transform) of every
  // element that a CSS selector matches, trimmed.
  async contents(css) {
    return this.exec('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim())', [css]);
  }

  async enabled(locator) {
    const id = await this.element(locator);
    return id ? (await this.http('GET', this.s(`/element/${id}/enabled`))).value : null;
  }

  // Waits until the element's text satisfies `want` (a RegExp, a string it
  // must equal, or a predicate) and answers that text.
  async waitForText(locator, want, { timeoutMs = 15000 } = {}) {
    const ok =
      typeof want === 'function' ? want : want instanceof RegExp ? (t) => want.test(t) : (t) => t === want;
    let seen = null;
    try {
      return await this.waitFor(
        async () => {
          seen = await this.text(locator);
          return seen !== null && ok(seen) ? seen : false;
        },
        { timeoutMs, what: `${describeLocator(locator)} to read ${want}` },
      );
    } catch (e) {
      e.message += ` (it read: ${JSON.stringify(seen)})`;
      throw e;
    }
  }

  // Records, in the page, every text that the elements matching each
  // selector show, in order, without repeats: a brief notice that a poll
  // would miss is kept. `seenTexts` answers {selector: [texts]}.
  async recordTexts(selectors) {
    await this.exec(
      `const selectors = arguments[0];
       const seen = (window.__keloSeen = window.__keloSeen || {});
       for (const s of selectors) seen[s] = seen[s] || [];
       const look = () => {
         for (const s of selectors)
           for (const el of document.querySelectorAll(s)) {
             const t = el.textContent, list = seen[s];
             if (list[list.length - 1] !== t) list.push(t);
           }
       };
       look();
       if (!window.__keloObserver) {
         window.__keloObserver = new MutationObserver(look);
         window.__keloObserver.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
       }`,
      [selectors],
    );
  }

  async seenTexts() {
    return this.exec('return window.__keloSeen || {}');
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
    // Kept once found: an installed update moves the program's file.
    if (this.pid) return this.pid;
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        if (ppid === this.driver.pid && fs.readlinkSync(`/proc/${entry}/exe`) === (this.binary ?? appBinary))
          return (this.pid = Number(entry));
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

// The stand-in server as its own program on a fixed port (the local build's
// services all point at 127.0.0.1:47180), serving this build's engine
// archive, so that the digest built into the application matches. Only one
// can hold the port: when another is running (another test job), start
// waits for it to end, up to `waitMs`.
export const STANDIN_PORT = 47180;
// The shared fixtures beside the checkout, or where KELO_FIXTURES_DIR says.
export const fixturesDir = process.env.KELO_FIXTURES_DIR ?? path.resolve(repoRoot, '../shared/fixtures');
export const buildDir = path.dirname(appBinary);

export class Standin {
  // `fixtures`: the folder whose models the hub serves (benchmarks swap in a bigger model under the fixture's name).
  // `updates`: the folder of releases the update endpoint serves.
  static async start({ port = STANDIN_PORT, waitMs = 180000, fixtures = fixturesDir, updates = null } = {}) {
    const program = process.env.KELO_STANDIN ?? path.join(buildDir, 'tests/standin/kelo-standin');
    const runtime = path.join(buildDir, 'runtime');
    const end = Date.now() + waitMs;
    let last = '';
    for (;;) {
      const s = new Standin(port);
      const args = ['--port', String(port), '--fixtures', fixtures, '--runtime', runtime];
      if (updates) args.push('--updates', updates);
      const started = await s.#spawn(program, args);
      if (started === true) return s;
      last = started;
      if (!/in use/i.test(started) || Date.now() > end)
        throw new Error(`the stand-in did not start on port ${port}: ${last}`);
      await sleep(1000);
    }
  }

  constructor(port) {
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
  }

  // True once it listens; else the reason it ended.
  #spawn(program, args) {
    return new Promise((resolve) => {
      const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
      let err = '';
      let out = '';
      child.stderr.on('data', (d) => (err += d));
      child.stdout.on('data', (d) => {
        out += d;
        if (out.includes('listening on')) {
          this.child = child;
          resolve(true);
        }
      });
      child.once('error', (e) => resolve(String(e)));
      child.once('exit', (code) => resolve(`exited with ${code}: ${err.trim()}`));
    });
  }

  async control(method, pathAndQuery) {
    const r = await fetch(this.base + pathAndQuery, { method });
    if (!r.ok) throw new Error(`${method} ${pathAndQuery}: ${r.status} ${await r.text()}`);
    return r.status === 204 ? null : r.json();
  }

  catalogue(variant) {
    return this.control('POST', `/control/catalog?variant=${encodeURIComponent(variant)}`);
  }

  // Hub files go out `chunk` bytes every `ms` milliseconds (ms 0: at once).
  hubPace(chunk, ms) {
    return this.control('POST', `/control/hub?chunk=${chunk}&ms=${ms}`);
  }

  runtimeVariant(variant) {
    return this.control('POST', `/control/runtime?variant=${variant}`);
  }

  // The requests received since the last clear, without the controls'.
  async requests() {
    const all = await this.control('GET', '/control/requests');
    return all.filter((r) => !r.target.startsWith('/control/'));
  }

  clearRequests() {
    return this.control('DELETE', '/control/requests');
  }

  async stop() {
    const child = this.child;
    if (!child || child.exitCode !== null) return;
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGTERM');
    await Promise.race([gone, sleep(5000)]);
    if (child.exitCode === null) child.kill('SIGKILL');
  }
}

// ---- the chat with the fixture model --------------------------------------

const NAV = (label) => ({
  xpath:
    "//button[contains(concat(' ', normalize-space(@class), ' '), ' nav-item ')]" +
    `[.//span[contains(@class, 'nav-item-label') and normalize-space()='${label}']]`,
  what: `the ${label} button of the sidebar`,
});
const FIXTURE_ROW = {
  xpath: "//button[contains(@class, 'catalog-row')][.//span[contains(@class, 'catalog-row-title') and normalize-space()='Stories 260K']]",
  what: 'the row of the fixture model',
};
export const FIELD = '.composer textarea';
// The chat search's field, drawn in a frame of its own: keys reach it once
// its input has the focus (`typeKeys`), and its text is read in the frame.
export const SEARCH_FIELD = '.palette-input';
export const searchFieldFocused = (app) =>
  app.exec(
    'const frame = document.querySelector(arguments[0]); return document.activeElement === frame && frame.contentDocument.activeElement?.tagName === "INPUT"',
    [SEARCH_FIELD],
  );
export const searchFieldValue = (app) =>
  app.exec('return document.querySelector(arguments[0]).contentDocument.querySelector("input").value', [SEARCH_FIELD]);
export const FOOT = '.bubble.assistant .bubble-foot';
export const ENGINE_MS = 60000;

// The world of a chat test: the stand-in with a valid model list and
// engine, and a profile holding the fixture model on disk. The model is
// placed under its listed name but with a 4096-token training context, the
// window the catalogue lists (with 512 no turn fits the budget).
export async function standinWithModelOnDisk(profileName) {
  const standin = await Standin.start();
  await standin.catalogue('valid');
  await standin.runtimeVariant('valid');
  await standin.hubPace(0, 0);
  const profile = new Profile(profileName);
  fs.mkdirSync(path.join(profile.appData, 'models'), { recursive: true });
  fs.copyFileSync(path.join(fixturesDir, 'stories260k-ctx4096.gguf'), path.join(profile.appData, 'models', 'stories260k.gguf'));
  return { standin, profile };
}

// Loads the fixture model from the Models screen (its file is on disk),
// checking the model list first when the page holds none; then goes Home.
// `engineMs`: how long the engine may take to load (a benchmark's larger
// model takes longer).
export async function loadFixtureModel(app, { engineMs = ENGINE_MS } = {}) {
  await app.click(NAV('Models'));
  await app.waitForText('section.models h1', 'Models');
  const listed = await app.waitFor(() => app.element(FIXTURE_ROW), { timeoutMs: 3000, what: 'the fixture row' }).catch(() => null);
  if (!listed) {
    await app.click((await app.element('.catalog-empty button.link')) ? '.catalog-empty button.link' : '.catalog-check button');
    await app.waitForText('.net-card h2', 'Check the model list');
    await app.click(byText('Allow', { within: 'net-actions' }));
  }
  await app.click(FIXTURE_ROW);
  await app.waitForText('.detail h2', /^Stories 260K/);
  await app.click(byText('Use this model', { within: 'actions' }));
  await app.waitForText('.detail .pill', 'LOADED', { timeoutMs: engineMs });
  await app.click(NAV('Home'));
  await app.waitFor(() => app.enabled(FIELD), { what: 'the composer to take text' });
}

// Starts the application on `profile` (see `standinWithModelOnDisk`) with
// room for the engine's commands, installs the engine and loads the
// fixture model: a chat test's first start.
export async function launchWithFixtureModel(profile) {
  const app = await Launch.start(profile);
  await app.setTimeouts(60000);
  await app.installEngine();
  await loadFixtureModel(app);
  return app;
}

// ---- the application's processes, for tests and benchmarks ------------------

export function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

// The processes below the application whose command name starts with `comm`.
export function processesOf(appPid, comm) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (!fs.readFileSync(`/proc/${entry}/comm`, 'utf8').startsWith(comm)) continue;
    } catch {
      continue;
    }
    for (let p = parentOf(Number(entry)), hops = 0; p > 1 && hops < 8; p = parentOf(p), hops++)
      if (p === appPid) {
        found.push(Number(entry));
        break;
      }
  }
  return found;
}

// The engine the application runs: its child whose program is llama-server.
export function enginePid(appPid) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (parentOf(Number(entry)) === appPid && path.basename(fs.readlinkSync(`/proc/${entry}/exe`)) === 'llama-server') return Number(entry);
    } catch {}
  }
  return null;
}

// Whether a process runs (a zombie does not).
export function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return false;
  }
}

// The page's web process, found under the application's process.
export function webProcessOf(appPid) {
  const [pid] = processesOf(appPid, 'WebKitWebProces');
  if (!pid) throw new Error('no web process under the application');
  return pid;
}

// The CPU time (user and system) of a process's main thread, in ms.
export function mainThreadMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10; // clock ticks of 10 ms
}
