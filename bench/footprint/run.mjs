// kelo footprint bench: the proportional set size (PSS, from
// /proc/<pid>/smaps_rollup) of each of the application's processes: the
// UI process, the web process, the network process and the engine, after
// start with a 5 MB history stored, after a streamed reply in a new chat,
// after opening the 5 MB history, and after a streamed reply in it.
// Goal: the application without the engine at most 200 MB after a chat.
//
// Not a test: it prints figures. Run from the repository root:
//   xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- node bench/footprint/run.mjs
// with the application built by
//   cmake -S . -B build/local -G Ninja -DKELO_LOCAL_SERVICES=ON && ninja -C build/local
// (KELO_APP names another build's binary, KELO_BENCH_MODEL another model).
import fs from 'node:fs';

import { Launch, sleep } from '../../tests/e2e/harness.mjs';
import { ENGINE_MS, FIELD, benchProfile, loadFixtureModel, openStored, processesOf } from '../app.mjs';

const SETTLE_MS = 3000;

function pssMb(pid) {
  try {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0) / 1024;
  } catch {
    return 0;
  }
}

function measure(appPid) {
  const sum = (comm) => processesOf(appPid, comm).reduce((total, pid) => total + pssMb(pid), 0);
  const figures = { ui: pssMb(appPid), web: sum('WebKitWebProces'), network: sum('WebKitNetworkP'), engine: sum('llama-server') };
  return { ...figures, app: figures.ui + figures.web + figures.network };
}

async function main() {
  const { profile, model, long, historyBytes, finish } = await benchProfile('kelo-bench-footprint');
  let app;
  try {
    app = await Launch.start(profile);
    await app.setTimeouts(120000);
    const appPid = app.appPid();
    await app.waitFor(() => app.element(FIELD));
    await sleep(SETTLE_MS);
    const mb = (historyBytes / 1048576).toFixed(1);
    const cols = ['ui', 'web', 'network', 'app', 'engine'];
    console.log(`kelo footprint bench: PSS in MB (model ${model}; goal: UI + web + network <= 200)\n`);
    console.log(`${''.padEnd(44)} ${['UI', 'web', 'network', 'app total', 'engine'].map((c) => c.padStart(10)).join(' ')}`);
    const row = (label) => {
      const f = measure(appPid);
      console.log(`${label.padEnd(44)} ${cols.map((c) => f[c].toFixed(1).padStart(10)).join(' ')}`);
    };
    row(`after start (${mb} MB history stored)`);

    const FOOT = '.bubble.assistant .bubble-foot';
    const reply = async () => {
      const before = (await app.elements(FOOT)).length;
      await app.typeInto(FIELD, 'Once upon a time');
      await app.typeInto(FIELD, '\uE007');
      await app.waitFor(async () => (await app.elements(FOOT)).length > before, { timeoutMs: ENGINE_MS });
      await sleep(SETTLE_MS);
    };
    await app.installEngine();
    await loadFixtureModel(app);
    await app.pressWithControl('n');
    await reply();
    row('after a streamed reply in a new chat');

    await openStored(app, long.messages.length);
    await sleep(SETTLE_MS);
    row(`after opening the ${mb} MB history`);
    await reply();
    row('after a streamed reply in it');
  } finally {
    await finish(app);
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
