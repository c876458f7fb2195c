'use strict';
// Worker threads that use the module and are terminated at any moment: inside `require`, the
// constructor or a method call. The process goes on, and calls elsewhere are not affected.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { setup, clientConfig, runNode } = require('../emulator/testing');

const ROOT = path.join(__dirname, '..');

let h;
test.before(async () => {
  h = await setup();
  await h.ctl('POST', '/repos', { org: 'acme', name: 'site', files: { 'a.txt': 'seed' } });
});
test.after(() => h.close());

test('workers terminated in the middle of calls into the module leave the process running', async () => {
  const config = clientConfig(h);
  const src = `
    const { Worker } = require('node:worker_threads');
    const config = ${JSON.stringify(config)};
    const body = \`
      const { workerData } = require('node:worker_threads');
      const { TolvFileSystem } = require(${JSON.stringify(ROOT)});
      const fs = new TolvFileSystem(workerData.config);
      (async () => {
        const p = '/acme/site/w' + workerData.n + '.txt';
        for (let i = 0; ; i++) {
          await fs.writeText(p, 'round ' + i);
          // Calls made back to back keep the thread inside the module most of the time.
          const calls = [];
          for (let k = 0; k < 200; k++) {
            calls.push(fs.readText(p), fs.readText('/acme/site/missing.txt').catch(() => {}));
            try { fs.resolvePath(42); } catch {}
          }
          await Promise.all(calls);
        }
      })();\`;
    (async () => {
      // Each worker ends at a random moment of its life: loading, constructing or calling.
      const cycles = Number(process.env.CYCLES);
      for (let c = 0; c < cycles; c++) {
        const ended = [];
        for (let n = 0; n < 8; n++) {
          const w = new Worker(body, { eval: true, workerData: { config, n } });
          w.on('error', () => {});
          ended.push(new Promise((r) => w.on('exit', r)));
          setTimeout(() => w.terminate(), Math.floor(Math.random() * 400));
        }
        await Promise.all(ended);
        console.log('cycle ' + c);
      }
      const { TolvFileSystem } = require(${JSON.stringify(ROOT)});
      const fs = new TolvFileSystem(config);
      await fs.writeText('/acme/site/main.txt', 'from the main thread');
      const back = await fs.readText('/acme/site/main.txt');
      const missing = await fs.readText('/acme/site/missing.txt').then(() => 'resolved', (e) => e.code);
      let thrown;
      try { fs.resolvePath(42); } catch (e) { thrown = e.code; }
      console.log('main ' + JSON.stringify([back, missing, thrown]));
      process.exit(0);
    })();`;
  const cycles = 40;
  const r = await runNode(src, {
    env: { CYCLES: String(cycles) },
    tmpPrefix: 'tolv-workers-',
    timeoutMs: 180000,
  });
  const done = (r.out.match(/^cycle \d+$/gm) || []).length;
  assert.strictEqual(r.signal, null, `died of ${r.signal} after ${done} cycles:\n${r.out.slice(-3000)}`);
  assert.strictEqual(r.code, 0, r.out.slice(-3000));
  assert.strictEqual(done, cycles);
  assert.doesNotMatch(r.out, /terminate called|Fatal crash/);
  assert.match(r.out, /^main \["from the main thread","GenericFailure","StringExpected"\]$/m);
});
