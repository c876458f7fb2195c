'use strict';
// A process that ends with process.exit while the module is busy: a multiplayer session whose
// document a peer keeps changing, reads and writes in flight. The exit is clean.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { setup, clientConfig, runNode } = require('../emulator/testing');

const ROOT = path.join(__dirname, '..');

let h;
let repo;
test.before(async () => {
  h = await setup();
  // Enough files that rebuilding the session's index takes a while.
  const files = {};
  for (let i = 0; i < 1500; i++) files[`src/${i % 30}/f${i}.txt`] = `file ${i}\n`;
  repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'busy', files });
});
test.after(() => h.close());

// One child that joins the session (when `mp`), keeps a remote peer editing every 2 ms and its
// own calls going, and calls process.exit(0) after `ms`.
function exitWhileBusy(mp, ms) {
  const config = clientConfig(h);
  const src = `
    const { TolvFileSystem } = require(${JSON.stringify(ROOT)});
    const control = ${JSON.stringify(h.emu.endpoints.control)};
    const ctl = (method, p, body) =>
      fetch(control + p, { method, headers: { 'content-type': 'application/json' },
                           body: body && JSON.stringify(body) }).then((r) => r.json());
    (async () => {
      const vfs = new TolvFileSystem(${JSON.stringify(config)});
      await vfs.readText('/acme/busy/src/0/f0.txt');
      if (${mp}) {
        await vfs.editChange('busy', 'main', null, true);
        const id = (await ctl('GET', '/mp')).find((s) => s.repo_id === ${JSON.stringify(repo.id)}).session;
        let i = 0;
        setInterval(() => {
          ctl('POST', '/mp/' + id + '/edit', { files: { ['peer/' + (i % 20) + '.txt']: 'edit ' + i++ } })
            .catch(() => {});
        }, 2);
      }
      let n = 0;
      setInterval(() => {
        vfs.writeText('/acme/busy/own/' + (n % 5) + '.txt', 'write ' + n++).catch(() => {});
        vfs.readText('/acme/busy/src/1/f1.txt').catch(() => {});
      }, 3);
      setTimeout(() => { console.log('exiting'); process.exit(0); }, ${ms});
    })();`;
  return runNode(src, { tmpPrefix: 'tolv-exit-' });
}

test('process.exit with a live session and calls in flight ends the process cleanly', async () => {
  // [multiplayer, runs]; two children at a time.
  const plan = [];
  for (let i = 0; i < 20; i++) plan.push(true);
  for (let i = 0; i < 4; i++) plan.push(false);
  const failures = [];
  for (let i = 0; i < plan.length; i += 2) {
    const batch = plan.slice(i, i + 2).map((mp, k) => exitWhileBusy(mp, 300 + ((i + k) % 5) * 150));
    for (const [k, r] of (await Promise.all(batch)).entries()) {
      const clean = r.signal === null && r.code === 0 && /exiting/.test(r.out) && !/Fatal crash/.test(r.out);
      if (!clean) failures.push(`run ${i + k} (mp ${plan[i + k]}): ${r.signal ?? r.code}\n${r.out.slice(-1500)}`);
    }
  }
  assert.deepStrictEqual(failures, []);
});
