'use strict';
// Log forwarding: each instance's callback receives the records of its own operations, at or
// above its level, as plain objects on the JavaScript thread.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');
const { spawn } = require('node:child_process');
const { TolvFileSystem } = require('..');
const { setup, until, limited } = require('../emulator/testing');

const ROOT = path.join(__dirname, '..');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

let h;
test.before(async () => {
  h = await setup();
  await h.ctl('POST', '/repos', { org: 'acme', name: 'site', files: { 'a.txt': 'a' } });
  await h.ctl('POST', '/repos', { org: 'other', name: 'docs', files: { 'b.txt': 'b' } });
});
// A log callback holds the event loop open while its instance lives: the instances of the tests,
// failed ones included, are collected once the tests are done, so that the process ends then
// rather than whenever the heap next fills.
test.after(async () => {
  h.close();
  for (let i = 0; i < 3; i++) {
    gc();
    await new Promise((r) => setTimeout(r, 50));
  }
});

// A log callback gathering the records as they come into `records` (with `by`, copies of them
// saying so). Made out here: a callback made where the instance is in a closure's scope would
// hold the instance, which holds the callback, for ever.
const gather = (records, by) => (r) => records.push(by === undefined ? r : { ...r, by });

const config = (org, logLevel) => ({
  org,
  apiKey: `k-${org}`,
  repos: [],
  apiBaseUrl: h.emu.endpoints.api_base_url,
  vcsUrl: h.emu.endpoints.grpc_url,
  ...(logLevel === undefined ? {} : { telemetry: { logLevel } }),
});

// Records arrive through the host's queue: give it a turn after the call settled.
const drain = () => new Promise((r) => setTimeout(r, 20));

test('two instances each receive only the records of their own operations', async () => {
  const a = [];
  const b = [];
  const fsA = new TolvFileSystem(config('acme', 'debug'), gather(a));
  const fsB = new TolvFileSystem(config('other', 'debug'), gather(b));
  await drain();
  // Each construction's records reach its own callback only (the second construction's would
  // repeat a record of the first), and a good configuration gives nothing above INFO.
  assert.ok(a.some((r) => r.message === 'compiled global tolvignore matcher'), JSON.stringify(a));
  for (const records of [a, b]) {
    const messages = records.map((r) => r.message);
    assert.deepStrictEqual(messages, [...new Set(messages)]);
  }
  assert.ok([...a, ...b].every((r) => ['DEBUG', 'INFO'].includes(r.level)), JSON.stringify([a, b]));
  a.length = 0;
  b.length = 0;

  assert.deepStrictEqual(await fsA.readdir('/acme'), ['site']);
  await until('the listing record of a', () => a.some((r) => r.message === 'listing repos'));
  assert.ok(a.some((r) => r.message === 'listing repos' && r.fields.org === 'acme'));
  assert.deepStrictEqual(b, []);

  assert.deepStrictEqual(await fsB.readdir('/other'), ['docs']);
  await until('the listing record of b', () => b.some((r) => r.message === 'listing repos'));
  assert.ok(b.some((r) => r.message === 'listing repos' && r.fields.org === 'other'));
  assert.ok(!a.some((r) => r.fields.org === 'other'));
  assert.ok(!b.some((r) => r.fields.org === 'acme'));
});

test('a record is a plain object {level, target, message, timestamp, fields}', async () => {
  const records = [];
  const fs = new TolvFileSystem(config('acme', 'debug'), gather(records));
  const before = Date.now();
  await fs.readdir('/acme');
  await until('the listing record', () => records.some((x) => x.message === 'listing repos'));
  const r = records.find((x) => x.message === 'listing repos');
  assert.ok(r, JSON.stringify(records));
  assert.deepStrictEqual(Object.keys(r), ['level', 'target', 'message', 'timestamp', 'fields']);
  for (const key of Object.keys(r)) {
    const d = Object.getOwnPropertyDescriptor(r, key);
    assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, true, true]);
  }
  assert.strictEqual(r.level, 'DEBUG');
  assert.strictEqual(typeof r.target, 'string');
  assert.ok(r.target.length > 0);
  assert.deepStrictEqual(r.fields, { org: 'acme' });
  assert.ok(r.timestamp >= before - 1 && r.timestamp <= Date.now() + 1, String(r.timestamp));
  assert.ok(records.every((x) => ['TRACE', 'DEBUG', 'INFO', 'WARN', 'ERROR'].includes(x.level)));
});

test('the level decides what is forwarded', async () => {
  // One transient failure while the repository opens: the VCS client retries and says so at
  // WARN.
  const levelsSeen = async (logLevel, want) => {
    const records = [];
    const fs = new TolvFileSystem(config('acme', logLevel), gather(records));
    await h.ctl('POST', '/faults', { method: 'ResolveRef', code: 'UNAVAILABLE' });
    assert.deepStrictEqual(await fs.readdir('/acme/site'), ['a.txt']);
    await until(`${logLevel}: ${want}`, () => want.every((l) => records.some((r) => r.level === l)));
    await drain();
    return new Set(records.map((r) => r.level));
  };
  const cases = [
    [undefined, ['WARN']],
    ['warn', ['WARN']],
    ['trace', ['WARN']],
    ['INFO', ['WARN']],
    ['error', []],
    ['debug', ['DEBUG', 'WARN']],
  ];
  for (const [level, want] of cases) {
    const seen = await levelsSeen(level, want);
    for (const l of want) assert.ok(seen.has(l), `${level}: ${[...seen]}`);
    for (const l of seen) assert.ok(want.includes(l) || (level === 'debug' && l === 'INFO'), `${level}: ${l}`);
  }
});

test('events of the layers below a read reach the reading instance, and only it', async () => {
  // The cache events are emitted inside the data layer's own spans, nested in the instance's;
  // a second instance reading the same file at the same time gets its own copies of them.
  const a = [];
  const b = [];
  const fsA = new TolvFileSystem(config('acme', 'debug'), gather(a, 'a'));
  const fsB = new TolvFileSystem(config('acme', 'debug'), gather(b, 'b'));
  await fsA.readText('/acme/site/a.txt');
  await fsB.readText('/acme/site/a.txt');
  await drain();
  a.length = 0;
  b.length = 0;
  const reads = [];
  for (let i = 0; i < 8; i++) reads.push(fsA.readText('/acme/site/a.txt'), fsB.readText('/acme/site/a.txt'));
  assert.ok((await Promise.all(reads)).every((t) => t === 'a'));
  await until('the records of the reads', () => [a, b].every((rs) => rs.filter((r) => r.message === 'blob cache hit').length >= 8));
  await drain();
  for (const [records, by] of [[a, 'a'], [b, 'b']]) {
    const hits = (m) => records.filter((r) => r.message === m).length;
    // A lookup of a file another read of the instance still holds answers without listing.
    const trees = hits('tree cache hit');
    assert.ok(trees >= 1 && trees <= 8, `${by}: ${JSON.stringify(records.map((r) => r.message))}`);
    assert.strictEqual(hits('blob cache hit'), 8, by);
    assert.ok(records.every((r) => r.by === by));
  }
});

test('records of work an instance goes on with by itself after a call reach its callback, and only its', limited(90_000, async () => {
  // A call whose answer is lost may have been carried out: a while later the instance snapshots
  // the change in a task of its own, which waits first and says so only then. The lost call is a
  // mode change: a lost whole-file write would leave its bytes to the write log's sweeper, whose
  // retry half a second after the write snapshots the change first whenever the failure took
  // long to come back (as on a loaded machine), and then the task has nothing left to do.
  await h.ctl('POST', '/repos', { org: 'acme', name: 'notes', files: { 'n.txt': 'n0' } });
  const a = [];
  const b = [];
  const fsA = new TolvFileSystem(config('acme', 'info'), gather(a));
  const fsB = new TolvFileSystem(config('acme', 'debug'), gather(b));
  await fsA.writeText('/acme/notes/n.txt', 'n1');
  await h.ctl('POST', '/faults', { method: 'ApplyOps', code: 'UNAVAILABLE', after: true });
  await assert.rejects(fsA.chmod('/acme/notes/n.txt', 0o755), (e) => e instanceof Error && typeof e.code === 'string');
  const snapshotting = (r) => r.message === 'the change may hold what a failed call did, snapshotting it';
  // Meanwhile the other instance works on the same repository.
  assert.strictEqual(await fsB.readText('/acme/notes/n.txt'), 'n0');
  const seen = await until('the snapshot record', () => a.find(snapshotting), 60_000);
  assert.strictEqual(seen.level, 'INFO');
  assert.deepStrictEqual(seen.fields, { org: 'acme', repo: 'notes' });
  await drain();
  assert.ok(!b.some(snapshotting), 'another instance received it');
}));

// Runs `script` in a child node with the module and the emulator's endpoints; answers how it
// ended within `ms` (null: still running, then killed).
function child(script, ms) {
  const src = `
    const { TolvFileSystem } = require(${JSON.stringify(ROOT)});
    const config = ${JSON.stringify(config('acme', 'debug'))};
    ${script}`;
  return new Promise((resolve) => {
    const p = spawn(process.execPath, ['--expose-gc', '-e', src], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (out += d));
    const timer = setTimeout(() => p.kill('SIGKILL'), ms);
    p.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: signal === 'SIGKILL' ? null : code, out });
    });
  });
}

test('a live instance with a log callback keeps the process running; a collected one does not', async () => {
  const kept = await child(`globalThis.fs = new TolvFileSystem(config, () => {});`, 1500);
  assert.strictEqual(kept.code, null, kept.out);
  const dropped = await child(
    `(() => new TolvFileSystem(config, () => {}))(); setImmediate(() => gc());`,
    15000,
  );
  assert.strictEqual(dropped.code, 0, dropped.out);
  const without = await child(`globalThis.fs = new TolvFileSystem(config);`, 15000);
  assert.strictEqual(without.code, 0, without.out);
});

test('an exception thrown by the callback is an uncaught exception of the process', async () => {
  const fatal = await child(
    `const fs = new TolvFileSystem(config, () => { throw new Error('from onLog'); });
     fs.readdir('/acme');`,
    15000,
  );
  assert.notStrictEqual(fatal.code, 0);
  assert.match(fatal.out, /from onLog/);
  const handled = await child(
    `let thrown = 0;
     process.on('uncaughtException', () => thrown++);
     const fs = new TolvFileSystem(config, () => { throw new Error('from onLog'); });
     fs.readdir('/acme/site').then(() => setTimeout(() => {
       console.log(thrown > 1 ? 'delivered again' : 'once');
       process.exit(0);
     }, 100));`,
    15000,
  );
  assert.strictEqual(handled.code, 0, handled.out);
  assert.match(handled.out, /delivered again/);
});
