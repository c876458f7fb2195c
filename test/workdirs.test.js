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
const { spawn, spawnSync } = require('node:child_process');
const { TolvFileSystem } = require('..');
const { setup, clientConfig, limit, limited } = require('../emulator/testing');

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
// them are still there once at most `keep` are.
async function lifetime(use, keep = 0) {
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
  // The last task holding the file system ends on another thread: wait until no more than
  // `keep` are left, or long enough that more will not go.
  for (const l = limit(10000); left().length > keep && !l.passed(); ) {
    gc();
    await sleep(20);
  }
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
  }, 1);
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
// the child, a promise of that moment and one of its end ({ code, signal, out }). `launcher`
// is a command that runs node (for instance in a PID namespace of its own).
function child(tmp, script, prelude = '', launcher = []) {
  const config = clientConfig(h);
  const src = `
    const { TolvFileSystem } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const { limit } = require(${JSON.stringify(path.join(__dirname, '..', 'scripts', 'lib', 'slowness'))});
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
  const [cmd, ...args] = [...launcher, process.execPath, '-e', src];
  const p = spawn(cmd, args, { env: { ...process.env, TMPDIR: tmp }, stdio: ['ignore', 'pipe', 'pipe'] });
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
  // It clears them in the background: the child waits for that, with a deadline.
  const fourth = child(tmp, `for (const l = limit(20000); fs.readdirSync(process.env.TMPDIR).some((n) => n.split('-')[2] === '${killed.pid}') && !l.passed(); ) await new Promise((r) => setTimeout(r, 20));
    console.log('seen ' + JSON.stringify(fs.readdirSync(process.env.TMPDIR).filter((n) => n.startsWith('tolvfs-'))));`);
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

// A live process's script: once the file "go" appears in its TMPDIR, it writes tracked files of
// 72 MiB (more than the write log's first chunk holds, so its heap adds one) and 8 MiB, and
// prints what each write answered.
const bigWrites = `(async () => {
  while (!fs.existsSync(process.env.TMPDIR + '/go')) await new Promise((r) => setTimeout(r, 20));
  const results = [];
  for (const [i, mib] of [72, 8, 8].entries()) {
    results.push(await vfs.writeBytes('/acme/site/big-' + process.pid + '-' + i + '.bin', Buffer.alloc(mib << 20, i)).then(() => 'ok', (e) => e.message));
  }
  console.log('wrote ' + JSON.stringify(results));
})();`;

const inNamespace = ['unshare', '--pid', '--fork', '--kill-child', '--mount-proc'];
const namespaces = spawnSync(inNamespace[0], [...inNamespace.slice(1), 'true']).status === 0;

test('a process in another PID namespace with the same pid keeps its directories when one ends, and its heaps grow', { skip: !namespaces && 'no PID namespaces here (needs root and unshare)' }, limited(120_000, async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-ns-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  // Both are pid 1, each in its own namespace, over one TMPDIR.
  const survivor = child(tmp, bigWrites, '', inNamespace);
  t.after(() => survivor.p.kill('SIGKILL'));
  assert.match(await survivor.ready, /ready \["stored","ignored"\]/);
  const kept = workDirs(tmp);
  assert.deepStrictEqual(kept.map(pidOf), [1, 1], kept.join());

  const other = child(tmp, `console.log('other ' + process.pid);`, '', inNamespace);
  const r = await other.ended;
  assert.match(r.out, /other 1\n[^]*ready/, r.out);
  assert.deepStrictEqual(workDirs(tmp), kept, 'the one that ended removed only its own');

  fs.writeFileSync(path.join(tmp, 'go'), '');
  const s = await survivor.ended;
  assert.strictEqual(s.code, 0, s.out);
  assert.deepStrictEqual(JSON.parse(s.out.match(/^wrote (.*)$/m)[1]), ['ok', 'ok', 'ok'], s.out);
  assert.deepStrictEqual(workDirs(tmp), [], 'the survivor removed its own at exit');
}));

test('the clean-up of leftovers keeps a live process\'s directories whatever pid they name', limited(120_000, async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-alive-'));
  t.after(() => fs.rmSync(tmp, { recursive: true, force: true }));
  const live = child(tmp, bigWrites);
  t.after(() => live.p.kill('SIGKILL'));
  assert.match(await live.ready, /ready \["stored","ignored"\]/);
  // As a process of another PID namespace sees them: a pid that runs nowhere here.
  const renamed = workDirs(tmp).map((n) => {
    const to = n.replace(`-${live.pid}-`, '-999999999-');
    fs.renameSync(path.join(tmp, n), path.join(tmp, to));
    return to;
  }).sort();
  assert.strictEqual(renamed.length, 2);

  // A process whose first instance clears leftovers there (in the background): it stays until
  // the dead processes' leftovers beside them are gone, by when it has most likely looked at
  // theirs too (it goes through them in directory order).
  const dead = [];
  for (let i = 0; i < 50; i++) {
    dead.push(path.join(tmp, `tolvfs-wal-999999999-1${i}-0123456789abcdef`));
    fs.mkdirSync(dead[i]);
    fs.writeFileSync(path.join(dead[i], 'chunk_0.bin'), 'x');
  }
  const other = child(tmp, `for (const l = limit(20000); ${JSON.stringify(dead)}.some((d) => fs.existsSync(d)) && !l.passed(); ) await new Promise((r) => setTimeout(r, 20));`);
  const r = await other.ended;
  assert.strictEqual(r.code, 0, r.out);
  assert.ok(!dead.some((d) => fs.existsSync(d)), 'the dead ones\' are gone');
  assert.deepStrictEqual(workDirs(tmp), renamed);
  assert.deepStrictEqual(fs.readdirSync(path.join(tmp, renamed.find((n) => n.startsWith('tolvfs-ephemeral-')))), ['heap_chunks']);

  fs.writeFileSync(path.join(tmp, 'go'), '');
  const s = await live.ended;
  assert.strictEqual(s.code, 0, s.out);
  assert.deepStrictEqual(JSON.parse(s.out.match(/^wrote (.*)$/m)[1]), ['ok', 'ok', 'ok'], s.out);
}));

test('leftovers are cleared in the background, not in the constructor: 10 000 of them and one 15 000 levels deep', limited(180_000, async (t) => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-leftovers-'));
  t.after(() => spawnSync('rm', ['-rf', tmp]));
  for (let i = 0; i < 10000; i++) {
    const d = path.join(tmp, `tolvfs-wal-999999999-${i}-0123456789abcdef`);
    fs.mkdirSync(d);
    if (i % 10 === 0) fs.writeFileSync(path.join(d, 'chunk_0.bin'), 'x');
  }
  // Deeper than any path can name: made one level at a time from inside.
  const deep = path.join(tmp, 'tolvfs-ephemeral-999999999-0-0123456789abcdef');
  fs.mkdirSync(deep);
  const made = spawnSync(process.execPath, ['-e', `
    const fs = require('node:fs');
    process.chdir(${JSON.stringify(deep)});
    for (let i = 0; i < 15000; i++) { fs.mkdirSync('d'); process.chdir('d'); }
    fs.writeFileSync('bottom', 'x');`]);
  assert.strictEqual(made.status, 0, String(made.stderr));

  const prelude = `
    const t0 = performance.now();
    const first = new TolvFileSystem(${JSON.stringify(clientConfig(h))});
    const constructed = performance.now() - t0;`;
  const left = `() => fs.readdirSync(process.env.TMPDIR).filter((n) => n.includes('-999999999-')).length`;
  const script = `
    const left = ${left};
    for (const l = limit(90000); left() > 0 && !l.passed(); ) await new Promise((r) => setTimeout(r, 20));
    console.log('timing ' + JSON.stringify({ constructed, cleared: performance.now() - t0, left: left() }));`;
  const r = await child(tmp, script, prelude).ended;
  assert.strictEqual(r.code, 0, r.out);
  const timing = JSON.parse(r.out.match(/^timing (.*)$/m)[1]);
  t.diagnostic(JSON.stringify(timing));
  assert.ok(timing.constructed < 3000, `the constructor took ${timing.constructed} ms`);
  assert.strictEqual(timing.left, 0, 'every leftover is gone');
}));
