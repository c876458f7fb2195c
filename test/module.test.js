'use strict';
// The module's classes: their properties, their constructors and their life in worker threads.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { execFileSync } = require('node:child_process');
const { TolvFileSystem, MpSubscription } = require('..');
const { stretch } = require('../scripts/lib/slowness');

const METHODS = [
  'appendBytes', 'appendText', 'chmod', 'clearMetadata', 'constructor', 'cp', 'createBookmark',
  'currentChange', 'editChange', 'exists', 'getAllPaths', 'getMetadata', 'link', 'listBookmarks',
  'listChanges', 'lstat', 'mkdir', 'moveBookmark', 'mpPeerCount', 'mpSubscribe', 'mv', 'newChange',
  'readBytes', 'readText', 'readdir', 'readdirWithFileTypes', 'readlink', 'realpath', 'resolvePath',
  'rm', 'setMetadata', 'stat', 'symlink', 'utimes', 'writeBytes', 'writeText',
];
const config = { org: 'acme', apiKey: 'k-acme', repos: [] };

test('the prototype holds the constructor and 35 methods in byte order of their names', () => {
  const names = Object.getOwnPropertyNames(TolvFileSystem.prototype);
  assert.deepStrictEqual(names, METHODS);
  assert.deepStrictEqual([...METHODS].sort(), METHODS, 'the table itself is in byte order');
  for (const name of METHODS.filter((n) => n !== 'constructor')) {
    const d = Object.getOwnPropertyDescriptor(TolvFileSystem.prototype, name);
    assert.strictEqual(typeof d.value, 'function', name);
    assert.strictEqual(d.value.name, name);
    assert.deepStrictEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
  }
  assert.strictEqual(TolvFileSystem.prototype.constructor, TolvFileSystem);
  assert.deepStrictEqual(Object.getOwnPropertyNames(MpSubscription.prototype).sort(), [
    'constructor',
    'unsubscribe',
  ]);
  const u = Object.getOwnPropertyDescriptor(MpSubscription.prototype, 'unsubscribe');
  assert.deepStrictEqual([u.writable, u.enumerable, u.configurable], [true, true, true]);
});

test('MpSubscription cannot be constructed from JavaScript', () => {
  for (const args of [[], [{}], [null]]) {
    assert.throws(
      () => new MpSubscription(...args),
      (e) => e.message === 'Class contains no `constructor`, can not new it!' && e.code === undefined,
    );
  }
});

test('methods refuse a this that is not their own class', () => {
  const fs = new TolvFileSystem(config);
  const unwrap = (cls) => (e) =>
    e.code === 'InvalidArg' &&
    e.message === `Failed to unwrap exclusive reference of \`${cls}\` type from napi value`;
  assert.throws(() => fs.readBytes.call({}, '/nowhere'), unwrap('TolvFileSystem'));
  assert.throws(() => fs.getAllPaths.call(undefined), unwrap('TolvFileSystem'));
  assert.throws(() => TolvFileSystem.prototype.stat('/nowhere'), unwrap('TolvFileSystem'));
  assert.throws(() => MpSubscription.prototype.unsubscribe.call(fs), unwrap('MpSubscription'));
});

test('the constructor needs new', () => {
  assert.throws(() => TolvFileSystem(config), { code: 'InvalidArg' });
});

// Runs `body` (a function's source) in a worker thread that loads the module; resolves with
// what the worker posts.
function inWorker(body) {
  const src = `
    const { parentPort } = require('node:worker_threads');
    const tolv = require(${JSON.stringify(path.join(__dirname, '..'))});
    (${body})(tolv).then((v) => parentPort.postMessage(v), (e) => parentPort.postMessage({ error: String(e) }));
  `;
  return new Promise((resolve, reject) => {
    const w = new Worker(src, { eval: true });
    w.once('message', (m) => {
      resolve(m);
      w.terminate();
    });
    w.once('error', reject);
  });
}

test('worker threads get their own classes and share the method runtime', async () => {
  const before = new TolvFileSystem(config);
  const fromWorker = await inWorker(`async ({ TolvFileSystem, MpSubscription }) => {
    const fs = new TolvFileSystem({ org: 'acme', apiKey: 'k', repos: [] });
    const err = await fs.readBytes('/nowhere/f').catch((e) => e);
    return { names: Object.getOwnPropertyNames(TolvFileSystem.prototype).length,
             sub: typeof MpSubscription, code: err.code };
  }`);
  assert.deepStrictEqual(fromWorker, { names: 36, sub: 'function', code: 'GenericFailure' });
  // A second worker, after the first one went: the runtime is still there for everyone.
  const again = await inWorker(`async ({ TolvFileSystem }) => {
    const fs = new TolvFileSystem({ org: 'acme', apiKey: 'k', repos: [] });
    return (await fs.readBytes('/nowhere/x').catch((e) => e)).code;
  }`);
  assert.strictEqual(again, 'GenericFailure');
  const err = await before.readBytes('/nowhere/f').catch((e) => e);
  assert.strictEqual(err.code, 'GenericFailure');
});

test('a process that used the module in a worker thread ends by itself', () => {
  const src = `
    const { Worker } = require('node:worker_threads');
    const w = new Worker(\`
      const { TolvFileSystem } = require(${JSON.stringify(path.join(__dirname, '..'))});
      new TolvFileSystem({ org: 'acme', apiKey: 'k', repos: [] }).readBytes('/nowhere/x').catch(() => {});
    \`, { eval: true });
    w.on('exit', () => {
      const { TolvFileSystem } = require(${JSON.stringify(path.join(__dirname, '..'))});
      new TolvFileSystem({ org: 'acme', apiKey: 'k', repos: [] }).readBytes('/nowhere/x')
        .catch((e) => console.log(e.code));
    });
  `;
  const out = execFileSync(process.execPath, ['-e', src], { encoding: 'utf8', timeout: stretch(20000) });
  assert.strictEqual(out.trim(), 'GenericFailure');
});

test('a worker that goes while its calls run leaves the process working', async () => {
  const { setup } = require('../emulator/testing');
  const h = await setup();
  try {
    await h.ctl('POST', '/repos', { org: 'acme', name: 'site', files: { 'a.txt': 'a' } });
    await h.ctl('POST', '/faults', { method: 'ListRepos', delay_ms: 500, times: 5 });
    const cfg = {
      org: 'acme',
      apiKey: 'k-acme',
      repos: [],
      apiBaseUrl: h.emu.endpoints.api_base_url,
      vcsUrl: h.emu.endpoints.grpc_url,
    };
    const w = new Worker(
      `const { parentPort } = require('node:worker_threads');
       const { TolvFileSystem } = require(${JSON.stringify(path.join(__dirname, '..'))});
       const fs = new TolvFileSystem(${JSON.stringify(cfg)}, () => {});
       for (let i = 0; i < 5; i++) fs.readdir('/acme');
       parentPort.postMessage('started');`,
      { eval: true },
    );
    await new Promise((r) => w.once('message', r));
    await w.terminate();
    // The worker's calls finish after its environment is gone; this one is unaffected.
    const fs = new TolvFileSystem(cfg);
    assert.deepStrictEqual(await fs.readdir('/acme'), ['site']);
    await new Promise((r) => setTimeout(r, 600));
    assert.deepStrictEqual(await fs.readdir('/acme'), ['site']);
  } finally {
    await h.close();
  }
});

test('worker threads that used a multiplayer session leave no connection or thread behind', async () => {
  const { setup } = require('../emulator/testing');
  const h = await setup();
  try {
    await h.ctl('POST', '/repos', { org: 'acme', name: 'site', files: { 'a.txt': 'a' } });
    const cfg = {
      org: 'acme',
      apiKey: 'k-acme',
      repos: [],
      apiBaseUrl: h.emu.endpoints.api_base_url,
      vcsUrl: h.emu.endpoints.grpc_url,
    };
    // A process whose main thread never loads the module: each worker is the module's only
    // environment while it lives, so its end tears the method runtime down.
    const src = `
      const { Worker } = require('node:worker_threads');
      const nodeFs = require('node:fs');
      const control = ${JSON.stringify(h.emu.endpoints.control)};
      const connections = async () =>
        (await (await fetch(control + '/mp')).json()).reduce((n, s) => n + s.connections, 0);
      const threads = () => nodeFs.readdirSync('/proc/self/task').length;
      const settled = async (read, want) => {
        for (let i = 0; i < 100 && (await read()) > want; i++) await new Promise((r) => setTimeout(r, 30));
        return read();
      };
      (async () => {
        const seen = [];
        for (let i = 0; i < 5; i++) {
          const w = new Worker(\`
            const { parentPort } = require('node:worker_threads');
            const { TolvFileSystem } = require(${JSON.stringify(path.join(__dirname, '..'))});
            const fs = new TolvFileSystem(${JSON.stringify(cfg)});
            fs.editChange('site', 'main', null, true).then(() => parentPort.postMessage('joined'), (e) => parentPort.postMessage(String(e)));
          \`, { eval: true });
          const joined = await new Promise((r) => w.once('message', r));
          if (joined !== 'joined') throw new Error(joined);
          await w.terminate();
          // The process may start a thread of its own once, on a later cycle (a lazily made
          // helper thread is kept for the process's life); a leak grows with every cycle.
          const baseline = seen.length ? seen[seen.length > 1 ? 1 : 0].threads : Infinity;
          seen.push({ connections: await settled(connections, 0), threads: await settled(threads, baseline) });
        }
        console.log(JSON.stringify(seen));
      })().catch((e) => { console.error(e); process.exit(1); });
    `;
    const { execFile } = require('node:child_process');
    const out = await new Promise((resolve, reject) =>
      execFile(process.execPath, ['-e', src], { timeout: stretch(60000) }, (e, stdout, stderr) =>
        e ? reject(new Error(`${e.message}\n${stderr}`)) : resolve(stdout)));
    const seen = JSON.parse(out);
    assert.deepStrictEqual(seen.map((s) => s.connections), [0, 0, 0, 0, 0]);
    assert.ok(seen[1].threads <= seen[0].threads + 1, JSON.stringify(seen));
    assert.deepStrictEqual(seen.slice(1).map((s) => s.threads), seen.slice(1).map(() => seen[1].threads));
  } finally {
    await h.close();
  }
});
