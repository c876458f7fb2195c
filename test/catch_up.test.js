'use strict';
// The view while it catches up with what the service did though this process was told it failed
// (an answer lost on its way back): acknowledged writes read back at once, directory renames
// reach the service, and `rm -r` or `mv` of a directory right after such a call succeed.
const test = require('node:test');
const assert = require('node:assert');
const { TolvFileSystem } = require('..');
const { setup, clientConfig, limit, limited } = require('../emulator/testing');

const v8 = require('node:v8');
const vm = require('node:vm');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A log callback holds the event loop open while its instance lives: the instances are
// collected once the tests are done (so the process can end), which needs a callback that does
// not reach its own instance.
const recorder = () => {
  const records = [];
  return { records, onLog: (r) => records.push(r) };
};
test.after(async () => {
  gc();
  await sleep(100);
  gc();
});
const textOf = (f) => (f ? Buffer.from(f.content_base64, 'base64').toString() : undefined);

// Polls `fn` until it answers true or `ms` passes (stretched as the machine runs slowly);
// answers the last value.
async function until(fn, ms) {
  const l = limit(ms);
  for (;;) {
    const v = await fn();
    if (v || l.passed()) return v;
    await sleep(50);
  }
}

// An emulator with one repository, and a file system on it whose log records are kept.
async function seeded(t, name, files) {
  const h = await setup();
  t.after(h.close); // not a closure of this scope, which reaches the instance
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name, files });
  const { records, onLog } = recorder();
  const fs = new TolvFileSystem({ ...clientConfig(h), telemetry: { logLevel: 'debug' } }, onLog);
  const P = (p) => `/acme/${name}/${p}`;
  // What the service holds in the change this file system writes to, after its last snapshot
  // (or, with `working`, what its calls left there, snapshotted or not).
  const stored = async (working) => {
    const change = (await fs.currentChange(name)).changeId;
    const files = (await h.ctl('GET', `/repos/${repo.id}/changes/${change}${working ? '' : '?committed=1'}`)).files;
    return Object.fromEntries(Object.entries(files).map(([p, f]) => [p, textOf(f)]));
  };
  const seen = (message) => records.filter((r) => r.message === message && r.fields.repo === name).length;
  return { h, fs, P, stored, seen };
}

const lost = (method) => ({ method, code: 'UNAVAILABLE', after: true });
const rejected = (e) => e instanceof Error && e.code === 'GenericFailure';

test('writes acknowledged while a catch-up walks read back at once, and after it', limited(90_000, async (t) => {
  const { h, fs, P, stored, seen } = await seeded(t, 'walk', {
    x: 'x0', 'd/a': 'a0', 'd/sub/p': 'p0', 'e/y0': 'y0', 'f/g/h': 'h0',
  });
  await fs.writeText(P('d/a'), 'a1');
  for (const p of ['x', 'd/a', 'd/sub/p', 'e/y0', 'f/g/h']) await fs.readText(P(p));
  for (const d of ['', 'd', 'd/sub', 'e', 'f', 'f/g']) await fs.readdir(P(d));

  // The service moves x into e, its answer is lost: the view is behind until a snapshot catches
  // it up. That catch-up lists the new root tree, then is held at its listing of e's new tree
  // while the writes below resolve.
  await h.ctl('POST', '/faults', lost('ApplyOps'));
  await assert.rejects(fs.mv(P('x'), P('e/y')), rejected);
  await h.ctl('POST', '/faults', [{ method: 'ListTree', delay_ms: 1 }, { method: 'ListTree', delay_ms: 6000 }]);
  assert.ok(await until(() => seen('the change holds changes this view lacks, catching up') > 0, 10_000), 'a catch-up starts');
  assert.ok(await until(async () => !(await h.ctl('GET', '/faults')).pending.ListTree, 10_000), 'the catch-up lists');
  const caughtUp = seen('caught up with the current commit');
  // The first write stores x anew where the commit the catch-up read lacks it; learning the ids
  // of its snapshot (the new commit's root tree) is held up a while.
  await h.ctl('POST', '/faults', { method: 'GetCommit', delay_ms: 1500 });

  const writes = [
    ['x', 'x rewritten where the service moved it away'],
    ['d/n1', 'new in d'],
    ['d/a', 'a2'],
    ['d/sub/q', 'new in d/sub'],
    ['d/new/r', 'new in a new directory'],
    ['e/z', 'new in the moved-from directory'],
    ['e/y0', 'y1'],
    ['f/g/h', 'h1'],
    ['f/g/i', 'new deep'],
    ['top', 'new at the root'],
  ];
  const check = async (when, done) => {
    const wrong = [];
    for (const [p, text] of writes.slice(0, done)) {
      const slash = p.lastIndexOf('/');
      const dir = slash < 0 ? '' : p.slice(0, slash);
      const listed = await fs.readdir(P(dir)).catch((e) => [`error ${e.message}`]);
      if (!listed.includes(p.slice(slash + 1))) wrong.push(`${when}: readdir ${dir || '/'} lacks ${p}: ${listed.join(' ')}`);
      const read = await fs.readText(P(p)).catch((e) => `error ${e.message}`);
      if (read !== text) wrong.push(`${when}: ${p} reads ${JSON.stringify(read)}`);
    }
    return wrong;
  };
  const wrong = [];
  for (const [i, [p, text]] of writes.entries()) {
    await fs.writeText(P(p), text);
    wrong.push(...(await check(`after writing ${p}`, i + 1)));
  }
  const held = seen('caught up with the current commit') === caughtUp;
  assert.ok(await until(() => seen('caught up with the current commit') > caughtUp, 20_000), 'the catch-up ends');
  wrong.push(...(await check('once caught up', writes.length)));
  assert.deepStrictEqual(wrong, []);
  assert.ok(held, 'the writes resolved while the catch-up was held');

  const files = await stored();
  for (const [p, text] of writes) assert.strictEqual(files[p], text, p);
  assert.strictEqual(files['e/y'], 'x0');
  assert.deepStrictEqual((await fs.readdir(P('e'))).sort(), ['y', 'y0', 'z']);
}));

test('a write that makes anew a file the service lost is listed in its directory when it resolves', limited(60_000, async (t) => {
  const { h, fs, P, stored, seen } = await seeded(t, 'anew', { 'd/a': 'a0', 'd/b': 'b0', 'd/s/c': 'c0', x: 'x0' });
  await fs.writeText(P('x'), 'x1');
  for (const p of ['d/a', 'd/b', 'd/s/c']) await fs.readText(P(p));
  await fs.readdir(P('d'));

  // The service removes d/a, its answer is lost: the view still lists it until a catch-up,
  // which is held at its second listing (of d, which it walks for d/s, held by the path API).
  await h.ctl('POST', '/faults', lost('ApplyOps'));
  await assert.rejects(fs.rm(P('d/a')), rejected);
  await h.ctl('POST', '/faults', [{ method: 'ListTree', delay_ms: 1 }, { method: 'ListTree', delay_ms: 6000 }]);
  assert.ok(await until(() => seen('the change holds changes this view lacks, catching up') > 0, 10_000), 'a catch-up starts');
  assert.ok(await until(async () => !(await h.ctl('GET', '/faults')).pending.ListTree, 10_000), 'the catch-up lists');
  const caughtUp = seen('caught up with the current commit');

  // A store in d takes a snapshot without d/a; the ids that bring d to it are learnt half a
  // second later. Meanwhile the write of d/a finds the file still listed and stores it, held
  // up until d lacks it: the service has no d/a to change, so the write makes it anew. Learning
  // the ids of that snapshot is held up too.
  await h.ctl('POST', '/faults', [
    { method: 'ApplyOps', delay_ms: 1 }, { method: 'ApplyOps', delay_ms: 1500 },
    { method: 'GetCommit', delay_ms: 500 }, { method: 'GetCommit', delay_ms: 1500 },
  ]);
  await fs.writeText(P('d/b'), 'b1');
  const writing = fs.writeText(P('d/a'), 'a1');
  assert.ok(await until(async () => !(await fs.readdir(P('d'))).includes('a'), 10_000), 'd takes the snapshot without d/a');
  await writing;

  const check = async (when) => {
    const wrong = [];
    const listed = await fs.readdir(P('d'));
    if (!listed.includes('a')) wrong.push(`${when}: readdir d lacks a: ${listed.join(' ')}`);
    const read = await fs.readText(P('d/a')).catch((e) => `error ${e.message}`);
    if (read !== 'a1') wrong.push(`${when}: d/a reads ${JSON.stringify(read)}`);
    return wrong;
  };
  const wrong = await check('after the write');
  const held = seen('caught up with the current commit') === caughtUp;
  assert.ok(await until(() => seen('caught up with the current commit') > caughtUp, 20_000), 'the catch-up ends');
  wrong.push(...(await check('once caught up')));
  assert.deepStrictEqual(wrong, []);
  assert.ok(held, 'the write resolved while the catch-up was held');
  assert.deepStrictEqual(await stored(), { 'd/a': 'a1', 'd/b': 'b1', 'd/s/c': 'c0', x: 'x1' });
}));

// A repository where dA exists only in this process (emptied here) while the service holds
// dA/f0: a file made again in it reached the service, but the answer was lost.
async function heldOnlyHere(t, name) {
  const seed = await seeded(t, name, { 'dA/f0': 'f0', keep: 'k' });
  const { h, fs, P, stored } = seed;
  await fs.rm(P('dA/f0'));
  assert.deepStrictEqual(await fs.readdir(P('dA')), []);
  await h.ctl('POST', '/faults', lost('ApplyOps'));
  await assert.rejects(fs.writeText(P('dA/f0'), 'f1'), rejected);
  await h.ctl('DELETE', '/faults');
  assert.ok('dA/f0' in (await stored(true)), 'the service made the file');
  return seed;
}

test('a directory that exists only here while the service holds files below it is renamed at the service', limited(60_000, async (t) => {
  const { fs, P, stored } = await heldOnlyHere(t, 'ren');

  await fs.mv(P('dA'), P('dB'));
  const files = await stored();
  assert.deepStrictEqual(Object.keys(files).filter((p) => p.startsWith('dA/') || p.startsWith('dB/')), ['dB/f0']);
  const root = await fs.readdir(P(''));
  assert.ok(root.includes('dB') && !root.includes('dA'), root.join(' '));
  assert.deepStrictEqual(await fs.readdir(P('dB')), ['f0']);
  assert.strictEqual(await fs.readText(P('dB/f0')), files['dB/f0']);
}));

test('rm -r of a directory that exists only here removes what the service holds below it', limited(60_000, async (t) => {
  const { h, fs, P, stored } = await heldOnlyHere(t, 'rmlocal');

  await fs.rm(P('dA'), true);
  assert.deepStrictEqual(await stored(true), { keep: 'k' });
  assert.deepStrictEqual(await stored(), { keep: 'k' });
  assert.ok(!(await fs.readdir(P(''))).includes('dA'));
  assert.strictEqual(await fs.exists(P('dA')), false);

  // A directory made here that the service never held goes without changing the change.
  await fs.mkdir(P('dN/e'), true);
  const uploads = (await h.ctl('GET', '/log?method=ApplyOps')).length;
  await fs.rm(P('dN'), true);
  assert.strictEqual(await fs.exists(P('dN')), false);
  assert.strictEqual((await h.ctl('GET', '/log?method=ApplyOps')).length, uploads, 'nothing sent');
  assert.deepStrictEqual(await stored(), { keep: 'k' });
}));

test('rm -r and mv of a directory right after a call inside it lost its answer', limited(120_000, async (t) => {
  const cases = [
    { name: 'rm -r after a lost rm inside', first: (fs, P) => fs.rm(P('d/a')), then: (fs, P) => fs.rm(P('d'), true) },
    { name: 'rm -r after a lost mv inside', first: (fs, P) => fs.mv(P('d/a'), P('d/x')), then: (fs, P) => fs.rm(P('d'), true) },
    { name: 'rm -r after a lost mv out of it', first: (fs, P) => fs.mv(P('d/a'), P('x')), then: (fs, P) => fs.rm(P('d'), true), kept: { x: 'a0' } },
    { name: 'rm -r after a lost write inside', first: (fs, P) => fs.writeText(P('d/p'), 'p0'), then: (fs, P) => fs.rm(P('d'), true) },
    { name: 'rm -r after a lost write below', first: (fs, P) => fs.writeText(P('d/s/q'), 'q0'), then: (fs, P) => fs.rm(P('d'), true) },
    { name: 'mv after a lost rm inside', first: (fs, P) => fs.rm(P('d/a')), then: (fs, P) => fs.mv(P('d'), P('e')), kept: { 'e/b': 'b0', 'e/s/c': 'c0' } },
    { name: 'mv after a lost mv inside', first: (fs, P) => fs.mv(P('d/a'), P('d/x')), then: (fs, P) => fs.mv(P('d'), P('e')), kept: { 'e/x': 'a0', 'e/b': 'b0', 'e/s/c': 'c0' } },
  ];
  for (const [i, c] of cases.entries()) {
    const { h, fs, P, stored } = await seeded(t, `rr${i}`, { 'd/a': 'a0', 'd/b': 'b0', 'd/s/c': 'c0', keep: 'k' });
    await fs.writeText(P('keep'), 'k1');
    for (const p of ['d/a', 'd/b', 'd/s/c']) await fs.readText(P(p));
    await h.ctl('POST', '/faults', lost('ApplyOps'));
    await assert.rejects(c.first(fs, P), rejected, c.name);
    await h.ctl('DELETE', '/faults');
    await c.then(fs, P);
    const files = await stored();
    assert.deepStrictEqual(files, { keep: 'k1', ...c.kept }, c.name);
    const root = (await fs.readdir(P(''))).sort();
    assert.deepStrictEqual(root, [...new Set(['keep', ...Object.keys(c.kept ?? {}).map((p) => p.split('/')[0])])].sort(), c.name);
  }
}));
