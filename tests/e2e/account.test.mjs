// The e-mail sign-in end to end, in the real window against the stand-in's
// account service and a real keyring: gnome-keyring on the test's session
// bus with an unlocked login keyring of its own. A wrong code, then the
// code from the mail; the token in the keyring where other tools find it;
// the session kept across a restart; sign-out clearing it; and an answer
// that arrives after Back signing nobody in.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { byText, Launch, Profile, sleep, Standin } from './harness.mjs';

const ALLOW = byText('Allow', { within: 'net-actions' });
const SETTINGS = { xpath: "//button[@aria-label='Settings']", what: 'the Settings button' };
const EMAIL_FIELD = '.sheet input.field';
const CODE_FIELD = '.sheet input.field.code';
const sheetButton = (label) => byText(label, { within: 'sheet-actions' });
const ADDRESS = 'Ada.Lovelace@Example.com';

// The keyring's copy of the session token, or null when there is none.
function keyringToken() {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'ai.trykelo.desktop', 'account', 'session'], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
  } catch {
    return null;
  }
}

function defaultKeyringUnlocked() {
  try {
    const owner = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    if (!owner.includes('boolean true')) return false;
    return execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.secrets',
      '/org/freedesktop/secrets/aliases/default', 'org.freedesktop.DBus.Properties.Get',
      'string:org.freedesktop.Secret.Collection', 'string:Locked'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
      .includes('boolean false');
  } catch {
    return false;
  }
}

// gnome-keyring's Secret Service on this session bus, in place of any that
// the bus started on its own, with a login keyring unlocked as after a
// desktop login.
async function startKeyring() {
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) throw new Error('run inside dbus-run-session (scripts/test does)');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-keyring-'));
  const child = spawn('gnome-keyring-daemon', ['--replace', '--foreground', '--unlock', '--components=secrets'], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config') },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  child.stdin.end('kelo-test-password');
  const end = Date.now() + 20000;
  while (!defaultKeyringUnlocked()) {
    if (child.exitCode !== null || Date.now() > end) throw new Error('no unlocked keyring on the session bus');
    await sleep(100);
  }
  return {
    stop() {
      child.kill();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

async function openSignIn(app) {
  await app.click(SETTINGS);
  await app.waitForText('.settings h1', 'Settings');
  await app.click(byText('Sign in', { within: 'row' }));
  await app.waitForText('.sheet h2', 'Sign in');
}

async function sendCode(app, standin, address = ADDRESS) {
  await app.typeInto(EMAIL_FIELD, address);
  await app.click(sheetButton('Send code'));
  await app.waitForText('.net-card h2', 'Sign in');
  await app.click(ALLOW);
  await app.waitForText('.sheet h2', 'Check your email');
  return standin.control('GET', '/control/signin/mail');
}

async function enterCode(app, code) {
  await app.typeInto(CODE_FIELD, '\uE003'.repeat(6) + code); // Backspace over what was typed before
  await app.click(sheetButton('Sign in'));
  await app.waitForText('.net-card h2', 'Sign in');
  await app.click(ALLOW);
}

const accountRow = (app) => app.text('.settings .panel .row .row-title');

describe('signing in with a mailed code', () => {
  let keyring;
  let standin;
  let profile;
  let app;

  before(async () => {
    keyring = await startKeyring();
    standin = await Standin.start();
    await standin.control('POST', '/control/signin?verifyMs=0&pollMs=0&expired=0');
    profile = new Profile('kelo-account');
  });

  after(async () => {
    await app?.quit();
    await standin?.stop();
    keyring?.stop();
    profile?.remove();
  });

  test('a wrong code is refused with the service\'s text; the mailed one signs in and stores the token', async () => {
    app = await Launch.start(profile);
    await openSignIn(app);
    const mail = await sendCode(app, standin);
    assert.equal(mail.email, ADDRESS.toLowerCase());
    assert.equal(await app.text('.sheet .sheet-sub'),
      `We sent a 6-digit code to ${ADDRESS}. Opening the link in that email signs you in here too.`);
    assert.equal(keyringToken(), null);

    await enterCode(app, '000000'); // the stand-in's codes start at 100000
    await app.waitForText('.sheet .error', 'That code is not right.');

    await enterCode(app, mail.code);
    await app.waitFor(async () => (await app.element('.sheet')) === null, { what: 'the sheet to close' });
    await app.waitForText('.settings .row-title', ADDRESS.toLowerCase());
    const token = keyringToken();
    assert.match(token ?? '', /^session-[0-9a-f]{32}$/);
    assert.ok(!fs.readdirSync(profile.appData, { recursive: true }).some((f) => {
      const file = path.join(profile.appData, String(f));
      return fs.statSync(file).isFile() && fs.readFileSync(file).includes(token);
    }), 'the token is in no file of the application');
  });

  test('the session is there after a restart; sign-out clears the keyring', async () => {
    await app.quit();
    app = await Launch.start(profile);
    await app.click(SETTINGS);
    await app.waitForText('.settings .row-title', ADDRESS.toLowerCase());
    await app.click(byText('Sign out', { within: 'row' }));
    await app.waitForText('.settings .row-title', 'Not signed in');
    await app.waitFor(() => keyringToken() === null, { what: 'the keyring item to go' });
  });

  test('an answer that arrives after Back signs nobody in', async () => {
    await standin.control('POST', '/control/signin?verifyMs=8000');
    await openSignIn(app);
    const mail = await sendCode(app, standin);
    await enterCode(app, mail.code);
    await app.waitForText('.sheet-actions button.primary', 'Verifying…');
    await app.click(sheetButton('Back'));
    await app.waitForText('.sheet h2', 'Sign in');
    assert.equal(await app.exec('return document.querySelector(arguments[0]).value', [EMAIL_FIELD]), ADDRESS);
    // The answer has come once the log shows the request ended.
    const newest = "return JSON.parse(localStorage.getItem('kelo:network-log:v1'))[0]";
    await app.waitFor(async () => (await app.exec(newest)).outcome !== 'running', { what: 'the verify request to end', timeoutMs: 30000 });
    const entry = await app.exec(newest);
    assert.equal(entry.purpose, 'sign-in');
    assert.equal(entry.outcome, 'ok', 'the service did answer the code');
    await app.click(sheetButton('Not now'));
    assert.equal(await accountRow(app), 'Not signed in');
    assert.equal(keyringToken(), null);
    await standin.control('POST', '/control/signin?verifyMs=0');
  });

  test('opening the mailed link signs in through the poll; the code is then answered "Ask for a new code."', async () => {
    await openSignIn(app);
    await sendCode(app, standin);
    await standin.control('POST', '/control/signin/link');
    await app.waitForText('.settings .row-title', ADDRESS.toLowerCase(), { timeoutMs: 20000 });
    assert.equal(await app.text('.sheet h2'), 'Check your email');
    assert.match(keyringToken() ?? '', /^session-/);
    await app.typeInto(CODE_FIELD, '123456');
    await app.click(sheetButton('Sign in'));
    await app.waitForText('.sheet .error', 'Ask for a new code.');
  });
});
