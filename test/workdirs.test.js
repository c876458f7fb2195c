'use strict';
// The working directories of an instance without a disk cache (a write log and an ephemeral
// store in fresh directories under TMPDIR) go with the instance, except a write log that still
// holds writes the service never took.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { TolvFileSystem } = require('..');
const { setup } = require('../emulator/testing');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let h;
test.before(async () => {
  h = await setup();
  await h.ctl('POST', '/repos', { org: 'acme', name: 'site', files: { 'a.txt': 'a', '.gitignore': '*.log\n' } });
});
test.after(() => h.close());

const mine = () =>
  new Set(fs.readdirSync(os.tmpdir()).filter((n) => n.startsWith('tolvfs-') && n.includes(`-${process.pid}-`)));

// Runs `use` on a new instance and collects it; answers the directories it made and which of
// them are still there.
async function lifetime(use) {
  const before = mine();
  let vfs = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [],
    apiBaseUrl: h.emu.endpoints.api_base_url,
    vcsUrl: h.emu.endpoints.grpc_url,
  });
  await use(vfs);
  // The instance sets itself up in the background; its directories exist once a call has answered.
  const made = [...mine()].filter((n) => !before.has(n)).sort();
  vfs = null;
  const left = () => made.filter((n) => fs.existsSync(path.join(os.tmpdir(), n)));
  for (let i = 0; i < 50 && left().length === made.length; i++) {
    gc();
    await sleep(20);
  }
  await sleep(100); // the last task holding the file system ends on another thread
  return { made, left: left() };
}

test('an instance removes its ephemeral and write-log directories when it goes', async () => {
  const { made, left } = await lifetime(async (vfs) => {
    assert.strictEqual(await vfs.readText('/acme/site/a.txt'), 'a');
    await vfs.writeText('/acme/site/b.txt', 'stored');
    await vfs.writeText('/acme/site/local.log', 'ignored: in the ephemeral store');
  });
  assert.deepStrictEqual(made.map((n) => n.replace(/-\d+-\d+$/, '')), ['tolvfs-ephemeral', 'tolvfs-wal']);
  assert.deepStrictEqual(left, []);
});

test('a write log holding writes the service refused is kept, with their bytes', async (t) => {
  await h.ctl('POST', '/faults', { method: 'ApplyOps', code: 'PERMISSION_DENIED', persistent: true });
  t.after(() => h.ctl('DELETE', '/faults'));
  const { made, left } = await lifetime(async (vfs) => {
    await assert.rejects(vfs.writeText('/acme/site/a.txt', 'the only copy of these bytes'));
    assert.strictEqual(await vfs.readText('/acme/site/a.txt'), 'the only copy of these bytes');
  });
  const wal = made.find((n) => n.startsWith('tolvfs-wal-'));
  assert.deepStrictEqual(left, [wal]);
  const dir = path.join(os.tmpdir(), wal);
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const chunks = fs.readdirSync(dir);
  assert.ok(chunks.length > 0);
  const held = chunks.some((c) => fs.readFileSync(path.join(dir, c)).includes('the only copy of these bytes'));
  assert.ok(held, 'the unstored bytes are in the kept files');
});
