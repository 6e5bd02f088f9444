// Dictation end to end in the real application: a PulseAudio server started
// by the test with a virtual microphone that speaks (espeak-ng's voice,
// looped, at 48 kHz stereo as a desktop microphone delivers it), the voice
// model fetched from the stand-in's hub through the Voice tab and its
// consent, then the microphone button, the recording with its level, and
// the transcript appended to the message being written; Ctrl-D does the
// same. The stand-in's voice model writes "hello world" for any sound, so
// the test knows the words that must land. Nothing leaves the machine while
// recording or transcribing.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { byText, FIELD, launchWithFixtureModel, sleep, standinWithModelOnDisk } from './harness.mjs';

const VOICE_FILE = 'ggml-tiny.en.bin';
const VOICE_SIZE = 77704715;
const SAID = 'hello world';

const RATE = 48000;
const CHANNELS = 2;
const FRAME_BYTES = 4 * CHANNELS;

const MIC = '.composer button.mic';
const BAR = '.composer .voice-bar';
const TIME = '.composer .voice-bar .voice-time';
const ALLOW = byText('Allow', { within: 'net-actions' });

// A PulseAudio server of its own, whose default source is a pipe that the
// test writes speech into at real time, over and over.
class Microphone {
  static async start() {
    const m = new Microphone();
    await m.#start();
    return m;
  }

  async #start() {
    this.dir = fs.mkdtempSync(path.join(fs.realpathSync('/tmp'), 'kelo-mic-'));
    const socket = path.join(this.dir, 'native');
    this.fifo = path.join(this.dir, 'mic');
    this.server = `unix:${socket}`;

    // Spoken words, as 32-bit float frames at the microphone's format.
    const wav = path.join(this.dir, 'said.wav');
    execFileSync('espeak-ng', ['-w', wav, 'Please add milk and bread to the shopping list for tomorrow.']);
    const raw = path.join(this.dir, 'said.f32');
    execFileSync('sox', [wav, '-t', 'raw', '-e', 'floating-point', '-b', '32', '-r', String(RATE), '-c', String(CHANNELS), raw]);
    this.speech = fs.readFileSync(raw);
    assert.ok(this.speech.length > RATE * FRAME_BYTES, 'espeak-ng spoke for more than a second');

    const env = {
      PATH: process.env.PATH,
      HOME: this.dir,
      XDG_RUNTIME_DIR: this.dir,
      PULSE_RUNTIME_PATH: path.join(this.dir, 'runtime'),
      PULSE_STATE_PATH: path.join(this.dir, 'state'),
    };
    fs.mkdirSync(env.PULSE_RUNTIME_PATH);
    this.child = spawn(
      'pulseaudio',
      [
        '-n',
        '--daemonize=no',
        '--exit-idle-time=-1',
        '--use-pid-file=no',
        '--disable-shm=yes',
        `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`,
        `--load=module-pipe-source source_name=mic file=${this.fifo} format=float32le rate=${RATE} channels=${CHANNELS}`,
        '--load=module-null-sink',
      ],
      { env, stdio: ['ignore', 'ignore', 'pipe'] },
    );
    this.log = '';
    this.child.stderr.on('data', (d) => (this.log += d));
    const end = Date.now() + 30000;
    while (!(fs.existsSync(socket) && fs.existsSync(this.fifo))) {
      if (this.child.exitCode !== null) throw new Error(`pulseaudio ended: ${this.log}`);
      if (Date.now() > end) throw new Error(`pulseaudio did not start: ${this.log}`);
      await sleep(50);
    }

    // 100 ms of speech every 100 ms, by the clock, so the source runs at
    // real time however late a tick comes. What the server does not take
    // is lost, as a microphone's sound is: no backlog reaches a recording.
    this.fd = fs.openSync(this.fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    this.at = 0;
    this.written = 0;
    const started = Date.now();
    const chunk = (RATE / 10) * FRAME_BYTES;
    this.timer = setInterval(() => {
      const due = Math.floor((Date.now() - started) / 100) * chunk;
      while (this.written < due) {
        const n = Math.min(chunk, this.speech.length - this.at);
        // A pipe may take part of a write; the rest follows in the next.
        let taken = n;
        try {
          taken = fs.writeSync(this.fd, this.speech, this.at, n);
        } catch (e) {
          if (e.code !== 'EAGAIN') throw e;
        }
        this.written += taken;
        this.at = (this.at + taken) % this.speech.length;
      }
    }, 20);
  }

  async stop() {
    clearInterval(this.timer);
    if (this.fd !== undefined) fs.closeSync(this.fd);
    if (this.child && this.child.exitCode === null) {
      const gone = new Promise((r) => this.child.once('exit', r));
      this.child.kill('SIGTERM');
      await Promise.race([gone, sleep(5000)]);
      if (this.child.exitCode === null) this.child.kill('SIGKILL');
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

const draft = (app) => app.exec(`return document.querySelector(arguments[0]).value`, [FIELD]);
const micLabel = (app) => app.exec(`return document.querySelector(arguments[0])?.getAttribute('aria-label') ?? null`, [MIC]);

// Waits until the voice bar's clock reads at least `seconds`.
async function recordFor(app, seconds) {
  await app.waitForText(BAR + ' .voice-said', 'Listening');
  await app.waitFor(
    async () => {
      const t = await app.text(TIME);
      if (t === null) return false;
      const [m, s] = t.split(':').map(Number);
      return m * 60 + s >= seconds;
    },
    { timeoutMs: 30000, what: `${seconds} s of recording` },
  );
}

describe('dictation in the real application', () => {
  let standin;
  let mic;
  let profile;
  let app;

  before(async () => {
    ({ standin, profile } = await standinWithModelOnDisk('kelo-dictation'));
    mic = await Microphone.start();
    profile.env.PULSE_SERVER = mic.server;
    app = await launchWithFixtureModel(profile);
  });

  after(async () => {
    await app?.quit();
    await mic?.stop();
    await standin?.stop();
    profile?.remove();
  });

  test('the microphone fetches the voice model first, then a recording lands in the draft', async () => {
    // Without a voice model on disk the microphone opens the Voice tab.
    await app.click(MIC);
    await app.waitFor(() => app.exec("return document.querySelector('section.models')?.dataset.tab === 'voice'"), {
      what: 'the Voice tab',
    });
    const card = (name) => ({
      xpath: `//article[contains(@class, 'model-card')][.//h3[starts-with(normalize-space(), '${name}')]]`,
      what: `the card of ${name}`,
    });
    await app.click({ xpath: `${card('Tiny').xpath}//button[normalize-space()='Use this one']`, what: 'Use this one' });
    await app.click({ xpath: `${card('Tiny').xpath}//button[normalize-space()='Download']`, what: 'Download' });
    await app.waitForText('.net-card h2', /./);
    await app.click(ALLOW);
    // Downloaded and chosen: the card's pill.
    await app.waitFor(
      () => app.exec("return [...document.querySelectorAll('.model-card h3')].some((h) => /^Tiny\\s*SELECTED$/.test(h.textContent.trim()))"),
      { timeoutMs: 120000, what: 'the Tiny model on disk and selected' },
    );
    const file = path.join(profile.appData, 'voice', VOICE_FILE);
    assert.equal(fs.statSync(file).size, VOICE_SIZE);

    // Back to the message being written.
    await app.click({
      xpath:
        "//button[contains(concat(' ', normalize-space(@class), ' '), ' nav-item ')][.//span[normalize-space()='Home']]",
      what: 'Home',
    });
    await app.waitFor(() => app.enabled(FIELD), { what: 'the composer' });
    await app.typeInto(FIELD, 'Note:');
    await standin.clearRequests();

    await app.click(MIC);
    assert.equal(await app.waitFor(async () => ((await micLabel(app)) === 'Stop recording' ? 'on' : false), {
      what: 'the recording to start',
    }), 'on');
    await recordFor(app, 2);
    // The meter moves with the speech.
    const levels = await app.exec(
      "return [...document.querySelectorAll('.voice-wave i')].map((i) => parseFloat(i.style.height))",
    );
    assert.ok(levels.some((h) => h > 10), `the wave shows the voice: ${levels}`);

    await app.click(MIC);
    await app.waitFor(async () => ((await draft(app)) === `Note: ${SAID}` ? true : false), {
      timeoutMs: 60000,
      what: 'the transcript in the draft',
    });
    assert.equal(await app.element(BAR), null, 'the voice bar is gone');
    assert.equal(await micLabel(app), 'Dictate');
    const loaded = await app.invoke('voice_loaded');
    assert.deepEqual(loaded, { ok: true, value: { file: VOICE_FILE, bytes: VOICE_SIZE } });
    assert.deepEqual(await standin.requests(), [], 'nothing was sent while dictating');
  });

  test('Ctrl-D starts and ends a recording, and Escape discards one', async () => {
    const before = await draft(app);
    assert.equal(before, `Note: ${SAID}`);

    await app.pressWithControl('d');
    await recordFor(app, 1);
    await app.pressKey('\uE00C');
    await app.waitFor(async () => ((await app.element(BAR)) === null ? true : false), { what: 'the recording to go' });
    assert.equal(await draft(app), before, 'a discarded recording adds nothing');

    await app.pressWithControl('d');
    await recordFor(app, 2);
    await app.pressWithControl('d');
    await app.waitFor(async () => ((await draft(app)) === `${before} ${SAID}` ? true : false), {
      timeoutMs: 60000,
      what: 'the second transcript in the draft',
    });
  });
});
