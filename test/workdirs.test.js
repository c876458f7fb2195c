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
const { spawn } = require('node:child_process');
const { TolvFileSystem } = require('..');
const { setup, clientConfig } = require('../emulator/testing');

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
  assert.deepStrictEqual(made.map((n) => n.replace(/-\d+-\d+-[0-9a-f]{16}$/, '')), ['tolvfs-ephemeral', 'tolvfs-wal']);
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

// A child node with the module, an instance `vfs` of the emulator's "acme" and TMPDIR `tmp`; it
// runs `script` after a write of a tracked and an ignored file, then prints "ready". Answers
// the child, a promise of that moment and one of its end ({ code, signal, out }).
function child(tmp, script, prelude = '') {
  const config = clientConfig(h);
  const src = `
    const { TolvFileSystem } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const fs = require('node:fs');
    (async () => {
      ${prelude}
      const vfs = new TolvFileSystem(${JSON.stringify(config)});
      await vfs.writeText('/acme/site/child-' + process.pid + '.txt', 'stored');
      await vfs.writeText('/acme/site/child-' + process.pid + '.log', 'ignored');
      const back = [await vfs.readText('/acme/site/child-' + process.pid + '.txt'),
                    await vfs.readText('/acme/site/child-' + process.pid + '.log')];
      ${script}
      console.log('ready ' + JSON.stringify(back));
    })().catch((e) => { console.log('failed: ' + e.message); process.exit(3); });`;
  const p = spawn(process.execPath, ['-e', src], { env: { ...process.env, TMPDIR: tmp }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let onReady;
  const ready = new Promise((r) => (onReady = r));
  p.stdout.on('data', (d) => {
    out += d;
    if (/ready|failed/.test(out)) onReady(out);
  });
  p.stderr.on('data', (d) => (out += d));
  const ended = new Promise((resolve) => p.on('exit', (code, signal) => resolve({ code, signal, out })));
  const timer = setTimeout(() => p.kill('SIGKILL'), 120000);
  ended.then(() => clearTimeout(timer));
  return { pid: p.pid, p, ready, ended };
}

const workDirs = (tmp) => fs.readdirSync(tmp).filter((n) => n.startsWith('tolvfs-')).sort();
const pidOf = (name) => Number(name.split('-')[2]);

test('working directories of ended processes are gone once another instance has started', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-workdirs-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));

  // A process that keeps running keeps its directories throughout.
  const live = child(tmp, 'setInterval(() => {}, 1000);');
  assert.match(await live.ready, /ready \["stored","ignored"\]/);
  t.after(() => live.p.kill('SIGKILL'));
  const liveDirs = workDirs(tmp).filter((n) => pidOf(n) === live.pid);
  assert.strictEqual(liveDirs.length, 2, workDirs(tmp).join());

  // Three processes that end with process.exit while their instances live.
  for (let i = 0; i < 3; i++) {
    const r = await child(tmp, 'process.exit(0);').ended;
    assert.strictEqual(r.code, 0, r.out);
  }
  assert.deepStrictEqual(workDirs(tmp), liveDirs, 'process.exit removes its directories');

  // One killed outright leaves its directories; the next instance to start clears them.
  const killed = child(tmp, 'setInterval(() => {}, 1000);');
  await killed.ready;
  killed.p.kill('SIGKILL');
  await killed.ended;
  assert.strictEqual(workDirs(tmp).filter((n) => pidOf(n) === killed.pid).length, 2);
  const fourth = child(tmp, `console.log('seen ' + JSON.stringify(fs.readdirSync(process.env.TMPDIR).filter((n) => n.startsWith('tolvfs-'))));`);
  const r = await fourth.ended;
  assert.strictEqual(r.code, 0, r.out);
  const seen = JSON.parse(r.out.match(/^seen (.*)$/m)[1]);
  assert.deepStrictEqual(seen.filter((n) => pidOf(n) !== fourth.pid).sort(), liveDirs, 'only the live process\'s are left');
  assert.deepStrictEqual(workDirs(tmp), liveDirs);
});

test('names planted where the working directories are expected stop nothing and are left alone', async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-planted-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const victim = path.join(tmp, 'victim');
  fs.mkdirSync(victim);
  fs.writeFileSync(path.join(victim, 'keep.txt'), 'mine');
  // Planted before the instance exists, at the names it would have taken: links to another
  // directory and directories with content.
  const prelude = `
    for (const prefix of ['tolvfs-ephemeral', 'tolvfs-wal']) {
      for (let n = 0; n < 16; n++) {
        const at = process.env.TMPDIR + '/' + prefix + '-' + process.pid + '-' + n;
        if (n % 2 === 0) fs.symlinkSync(${JSON.stringify(victim)}, at);
        else { fs.mkdirSync(at); fs.writeFileSync(at + '/planted.txt', 'planted'); }
      }
    }`;
  const c = child(tmp, `console.log('own ' + JSON.stringify(fs.readdirSync(process.env.TMPDIR).filter((n) => /^tolvfs-/.test(n) && fs.lstatSync(process.env.TMPDIR + '/' + n).isDirectory() && !fs.existsSync(process.env.TMPDIR + '/' + n + '/planted.txt'))));`, prelude);
  const r = await c.ended;
  assert.match(r.out, /ready \["stored","ignored"\]/, r.out);
  const own = JSON.parse(r.out.match(/^own (.*)$/m)[1]);
  assert.deepStrictEqual(own.map((n) => n.split('-').slice(0, 2).join('-')).sort(), ['tolvfs-ephemeral', 'tolvfs-wal']);
  for (const n of own) {
    assert.match(n, new RegExp(`^tolvfs-(ephemeral|wal)-${c.pid}-\\d+-[0-9a-f]{16}$`));
  }
  assert.deepStrictEqual(fs.readdirSync(victim), ['keep.txt']);
  const planted = fs.readdirSync(tmp).filter((n) => n.startsWith('tolvfs-'));
  assert.strictEqual(planted.length, 32, planted.join());
  for (const n of planted) {
    const at = path.join(tmp, n);
    if (fs.lstatSync(at).isSymbolicLink()) assert.strictEqual(fs.readlinkSync(at), victim);
    else assert.deepStrictEqual(fs.readdirSync(at), ['planted.txt']);
  }
});
