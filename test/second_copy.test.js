'use strict';
// Two copies of the module in one process, as two installed versions of the package give: a
// byte copy of the addon loaded from another path, first in a worker thread, then in the main
// thread, beside the copy already loaded. Both work against the service, each with its own
// instances, and each still checks the answers it decodes.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { setup, clientConfig, runNode } = require('../emulator/testing');

const ROOT = path.join(__dirname, '..');
const addonPath = process.env.TOLV_ADDON || path.join(ROOT, 'build', 'tolv.node');

let h;
let copyDir;
test.before(async () => {
  h = await setup();
  await h.ctl('POST', '/repos', { org: 'acme', name: 'site', files: { 'a.txt': 'seed' } });
  copyDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-copy-'));
  fs.copyFileSync(addonPath, path.join(copyDir, 'tolv.node'));
});
test.after(async () => {
  await h.close();
  fs.rmSync(copyDir, { recursive: true, force: true });
});

test('a second copy of the module loads and works beside the first, in a worker and in the main thread', async () => {
  const paths = [addonPath, path.join(copyDir, 'tolv.node')];
  const src = `
    const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');
    const paths = ${JSON.stringify(paths)};
    const config = ${JSON.stringify(clientConfig(h))};
    const control = ${JSON.stringify(h.emu.endpoints.control)};
    const ctl = (method, p, body) =>
      fetch(control + p, { method, headers: { 'content-type': 'application/json' },
                           body: body && JSON.stringify(body) }).then((r) => r.json());
    // Each copy in turn: a write and reads through its own instance, and an answer with a
    // change id one byte short, which its wire check must refuse (its descriptors are its own).
    async function useBoth(where) {
      const out = [];
      for (const [k, p] of paths.entries()) {
        const { TolvFileSystem } = require(p);
        const vfs = new TolvFileSystem(config);
        const file = '/acme/site/' + where + '-' + k + '.txt';
        await vfs.writeText(file, where + ' wrote through copy ' + k);
        const back = await vfs.readText(file);
        const seed = await vfs.readText('/acme/site/a.txt');
        // The answer with the short id is refused and the call tried again: two requests.
        const logged = async () => (await ctl('GET', '/log?method=ListChanges')).length;
        const seen = await logged();
        await ctl('POST', '/faults', { method: 'ListChanges', id_length: { change: 15 } });
        const changes = await vfs.listChanges('site');
        out.push([back, seed, changes.length > 0, (await logged()) - seen]);
      }
      const [a, b] = paths.map((p) => require(p).TolvFileSystem);
      out.push(a !== b);
      return out;
    }
    if (isMainThread) {
      (async () => {
        // The first copy is loaded before any worker starts.
        require(paths[0]);
        const w = new Worker(__filename_placeholder, { eval: true });
        const fromWorker = await new Promise((resolve, reject) => {
          w.on('message', resolve);
          w.on('error', reject);
        });
        await new Promise((r) => w.on('exit', r));
        console.log('worker ' + JSON.stringify(fromWorker));
        console.log('main ' + JSON.stringify(await useBoth('main')));
        process.exit(0);
      })().catch((e) => { console.log('failed ' + e.stack); process.exit(1); });
    } else {
      useBoth('worker').then((r) => parentPort.postMessage(r));
    }`;
  // The worker runs the same source.
  const full = src.replace('__filename_placeholder', JSON.stringify(src));
  const r = await runNode(full, { tmpPrefix: 'tolv-copies-' });
  assert.strictEqual(r.signal, null, r.out);
  assert.doesNotMatch(r.out, /FATAL|already exists in database|Fatal crash/);
  assert.strictEqual(r.code, 0, r.out);
  for (const where of ['worker', 'main']) {
    const line = r.out.match(new RegExp(`^${where} (.*)$`, 'm'));
    assert.ok(line, r.out);
    assert.deepStrictEqual(JSON.parse(line[1]), [
      [`${where} wrote through copy 0`, 'seed', true, 2],
      [`${where} wrote through copy 1`, 'seed', true, 2],
      true,
    ]);
  }
});
