'use strict';
// File content methods: whole-file reads, writes and appends, and what reaches the service.
const test = require('node:test');
const assert = require('node:assert');
const { setTimeout: sleep } = require('node:timers/promises');
const { TolvFileSystem } = require('..');
const { setup, until, clientConfig } = require('../emulator/testing');

let h;
let fs;
const P = (p) => `/acme/c/${p}`;
const q = (p) => JSON.stringify(p);
const hex = (s) => Buffer.from(s).toString('hex');

// The file operations sent since the log was last cleared, as [op, path, content hex].
async function ops() {
  const log = await h.ctl('GET', '/log?method=ApplyOps');
  return log.flatMap((e) => e.request.ops.map((o) => [o.op, o[o.op].path, o[o.op].content ?? null]));
}
const clearLog = () => h.ctl('DELETE', '/log');

test.before(async () => {
  h = await setup();
  const files = { 'hello.txt': 'hello', 'd/inner.txt': 'inner', l: { symlink: 'hello.txt' } };
  await h.ctl('POST', '/repos', { org: 'acme', name: 'c', files });
  await h.ctl('POST', '/repos', { org: 'acme', name: 'ro', files });
  const held = { 'a.txt': 'a', 'b.txt': 'b', 'up/c.txt': 'c0', 'up/d.txt': 'd' };
  await h.ctl('POST', '/repos', { org: 'acme', name: 'held', files: held });
  fs = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [{ name: 'ro', readOnly: true }],
    apiBaseUrl: h.emu.endpoints.api_base_url,
    vcsUrl: h.emu.endpoints.grpc_url,
  });
});
test.after(() => h.close());

test('whole files are written, read and appended', async () => {
  const bytes = Buffer.from([0, 1, 2, 0xff, 0x80, 10]);
  await fs.writeBytes(P('new/deep/bin'), bytes);
  assert.deepStrictEqual(await fs.readBytes(P('new/deep/bin')), bytes);
  assert.strictEqual((await fs.stat(P('new/deep/bin'))).size, 6);
  assert.ok((await fs.stat(P('new/deep'))).isDirectory);

  await fs.writeText(P('t.txt'), 'first version, long');
  await fs.writeText(P('t.txt'), 'second');
  assert.strictEqual(await fs.readText(P('t.txt')), 'second');

  for (const [method, data] of [
    ['appendText', 'text'],
    ['appendBytes', Buffer.from('bytes')],
  ]) {
    await fs[method](P(`appended/${method}`), data);
    await fs[method](P(`appended/${method}`), data);
    assert.strictEqual(await fs.readText(P(`appended/${method}`)), String(data) + String(data), method);
  }
  // Through a link, the target is written.
  await fs.writeText(P('l'), 'via link');
  assert.strictEqual(await fs.readText(P('hello.txt')), 'via link');
  await fs.writeText(P('hello.txt'), 'hello');
});

test('concurrent appends to a file that does not exist yet all land, once each', async () => {
  // Each append finds the file missing; only one may create it, the others add to what is there.
  for (const dir of ['race/flat.txt', 'race/new/deeper/log.txt']) {
    const lines = Array.from({ length: 8 }, (_, k) => `line ${k}\n`);
    await Promise.all(lines.map((l, k) => (k % 2 ? fs.appendText(P(dir), l) : fs.appendBytes(P(dir), Buffer.from(l)))));
    const got = await fs.readText(P(dir));
    assert.deepStrictEqual(got.split('\n').filter(Boolean).sort(), lines.map((l) => l.trim()).sort(), dir);
    const log = await h.ctl('GET', '/log?method=ApplyOps');
    const created = log.flatMap((e) => e.request.ops).filter((o) => o.op === 'create_file' && o.create_file.path === dir);
    assert.strictEqual(created.length, 1, `${dir}: created ${created.length} times`);
  }
});

test('a large read is a Buffer of its own', async () => {
  const big = Buffer.alloc(300 * 1024);
  for (let i = 0; i < big.length; i++) big[i] = (i * 7919) & 0xff;
  await fs.writeBytes(P('big.bin'), big);
  const first = await fs.readBytes(P('big.bin'));
  assert.ok(first.equals(big));
  first.fill(0);
  assert.ok((await fs.readBytes(P('big.bin'))).equals(big));
  assert.strictEqual(await fs.readText(P('big.bin'), 'base64'), big.toString('base64'));
});

test('an append uploads the whole file, the old bytes followed by the new', async () => {
  await clearLog();
  await fs.appendBytes(P('hello.txt'), Buffer.from([0x21]));
  assert.deepStrictEqual(await ops(), [['modify_file', 'hello.txt', hex('hello!')]]);
  assert.deepStrictEqual([...(await fs.readBytes(P('hello.txt')))], [...Buffer.from('hello!')]);
});

test('the bytes of a Buffer are taken when the call is made', async () => {
  const data = Buffer.from('original');
  const written = fs.writeBytes(P('copied.txt'), data);
  data.fill(0x7a);
  await written;
  const appended = fs.appendBytes(P('copied.txt'), data.fill(0x21, 0, 1));
  data.fill(0x30);
  await appended;
  assert.strictEqual(await fs.readText(P('copied.txt')), 'original!zzzzzzz');
});

test('empty content: a new file is created and uploaded, an existing one truncated by the call', async () => {
  await clearLog();
  await fs.writeText(P('empty/new.txt'), '');
  await fs.appendBytes(P('empty/appended.txt'), Buffer.alloc(0));
  assert.deepStrictEqual(await ops(), [
    ['create_file', 'empty/new.txt', ''],
    ['create_file', 'empty/appended.txt', ''],
  ]);
  assert.strictEqual(await fs.readText(P('empty/new.txt')), '');

  await fs.writeText(P('to-truncate.txt'), 'some content');
  await fs.appendText(P('to-truncate.txt'), '');
  await clearLog();
  await fs.writeText(P('to-truncate.txt'), '');
  // The truncation of an existing file is a change to store: the call uploads it before it
  // settles, as it would any other content, and nothing is left for the sweeper.
  assert.deepStrictEqual(await ops(), [['modify_file', 'to-truncate.txt', '']]);
  assert.strictEqual(await fs.readText(P('to-truncate.txt')), '');
  await sleep(700);
  assert.deepStrictEqual(await ops(), [['modify_file', 'to-truncate.txt', '']]);
});

test('content failures', async () => {
  const cases = [
    [() => fs.readText(P('missing')), `path not found: ${q(P('missing'))}`],
    [() => fs.readBytes(P('missing/deeper')), `path not found: ${q(P('missing/deeper'))}`],
    [() => fs.writeText('acme/c/x', 'x'), "invalid argument: path must be absolute, got 'acme/c/x'"],
    [() => fs.writeText(P('hello.txt/x'), 'x'), `path is not a directory: ${q(P('hello.txt'))}`],
    [() => fs.writeText('/acme/ro/hello.txt', 'x'), 'repo is read-only'],
    [() => fs.writeText('/acme/ro/new.txt', 'x'), 'repo is read-only'],
    [() => fs.appendText('/acme/ro/hello.txt', 'x'), 'repo is read-only'],
  ];
  for (const call of ['readText', 'readBytes', 'writeText', 'writeBytes', 'appendText', 'appendBytes']) {
    const args = call.startsWith('read') ? [] : [call.endsWith('Text') ? 'x' : Buffer.from('x')];
    cases.push([() => fs[call](P('d'), ...args), `path is a directory: ${q(P('d'))}`]);
    cases.push([() => fs[call](P('d/'), ...args), `path is a directory: ${q(P('d/'))}`]);
  }
  await clearLog();
  for (const [call, message] of cases) await assert.rejects(call(), { code: 'GenericFailure', message }, String(call));
  assert.deepStrictEqual(await ops(), [], 'nothing reached the service');
  assert.strictEqual(await fs.readText(P('d/inner.txt')), 'inner');
});

test('a write of a stored file reads nothing back: the upload and the snapshot, then its commit and tree', async () => {
  // The file's old content is not downloaded only to be cut away, and the next lookup of the
  // repository root does not ask again for the root tree. A write answers once its snapshot is
  // taken; the new ids are learnt right after, once for writes that follow each other closely.
  await fs.writeText(P('calls.txt'), 'first');
  await h.quiet();
  await clearLog();
  for (let i = 0; i < 3; i++) await fs.writeText(P('calls.txt'), `v${i}`);
  const count = async () => {
    const counts = {};
    for (const e of await h.ctl('GET', '/log')) {
      if (e.transport === 'grpc') counts[e.method] = (counts[e.method] ?? 0) + 1;
    }
    return counts;
  };
  await h.quiet();
  const counts = await count();
  const { ApplyOps, SnapshotChange, GetCommit, ListTree, ...rest } = counts;
  assert.deepStrictEqual({ ApplyOps, SnapshotChange, rest }, { ApplyOps: 3, SnapshotChange: 3, rest: {} });
  assert.ok(GetCommit >= 1 && GetCommit <= 3, JSON.stringify(counts));
  // The new root tree is listed in pages of the emulator's size; only their number varies.
  assert.ok(ListTree >= GetCommit, JSON.stringify(counts));
  assert.strictEqual(await fs.readText(P('calls.txt')), 'v2');
});

test('reads of files a write does not touch answer while that write is held at the service', async () => {
  // Each call a write of up/c.txt makes (the change's creation by the first write, the upload,
  // the snapshot, and the commit and the new trees it learns after answering) is held at the
  // service in turn. Meanwhile files in the
  // directories on its path, whose inodes were let go since their last read, are read again,
  // and a sibling is stat'ed: all of them answer from what this process has, before the held
  // call does.
  const R = (p) => `/acme/held/${p}`;
  const HOLD_MS = 3000;
  for (const method of ['CreateChange', 'ApplyOps', 'SnapshotChange', 'GetCommit', 'ListTree']) {
    for (const p of ['a.txt', 'b.txt', 'up/d.txt']) await fs.readText(R(p));
    await h.quiet();
    await clearLog();
    await h.ctl('POST', '/faults', { method, delay_ms: HOLD_MS });
    const writing = fs.writeText(R('up/c.txt'), `c ${method}`);
    let held;
    for (const end = Date.now() + 10_000; !held && Date.now() < end; await sleep(10)) {
      held = (await h.ctl('GET', `/log?method=${method}`)).find((e) => e.status === undefined);
    }
    assert.ok(held, `${method} reached the service`);
    const read = {};
    for (const p of ['a.txt', 'b.txt', 'up/d.txt']) read[p] = await fs.readText(R(p));
    read.stat = (await fs.stat(R('b.txt'))).size;
    const answered = (await h.ctl('GET', `/log?method=${method}`)).find((e) => e.seq === held.seq);
    assert.strictEqual(answered.status, undefined, `the reads answered while ${method} was held`);
    assert.deepStrictEqual(read, { 'a.txt': 'a', 'b.txt': 'b', 'up/d.txt': 'd', stat: 1 });
    await writing;
    assert.strictEqual(await fs.readText(R('up/c.txt')), `c ${method}`);
    // The held call ends before the next one is held (it may come after the write answered).
    for (const end = Date.now() + 20_000; Date.now() < end; await sleep(20)) {
      const e = (await h.ctl('GET', `/log?method=${method}`)).find((x) => x.seq === held.seq);
      if (e.status !== undefined) break;
    }
  }
  await h.quiet();
  assert.deepStrictEqual((await fs.readdir(R('up'))).sort(), ['c.txt', 'd.txt']);
  assert.strictEqual(await fs.readText(R('up/c.txt')), 'c ListTree');
});

test('the first read of a deep file on a new instance asks the service for what it reads, before anything else', async () => {
  // Beside the file read, d1 holds another directory and d1/e1 other files: what a walk of the
  // directories on the way asks for. The change "conflicted" has a conflict at the top.
  const files = { 'top.txt': 'top\n' };
  for (const d of ['d1', 'd2']) {
    for (const e of ['e1', 'e2']) {
      for (const f of ['f1', 'f2', 'f3']) files[`${d}/${e}/${f}.txt`] = `${d}/${e}/${f}\n`;
    }
  }
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'deep', files });
  await h.ctl('POST', `/repos/${repo.id}/changes`, {
    conflicts: { 'top.txt': { sides: ['left\n', 'right\n'], bases: ['top\n'] } },
    set_bookmark: 'conflicted',
  });
  const head = await h.ctl('GET', `/repos/${repo.id}/changes/${repo.head_change_id}`);
  const pathOf = Object.fromEntries(Object.entries(head.files).map(([p, f]) => [f.oid, p]));
  // The repository's gRPC calls in the order they reached the service; a blob's by its path.
  const calls = async () =>
    (await h.ctl('GET', '/log'))
      .filter((e) => e.transport === 'grpc' && e.request.repo_id === repo.id)
      .map((e) => (e.method === 'GetBlob' ? `GetBlob ${pathOf[e.request.oid.id]}` : e.method));
  const target = 'd1/e1/f2.txt';
  const cases = [
    // The bookmark's ref, then its commit: the root tree, and no conflicts to learn.
    [{}, ['ResolveRef', 'GetCommit']],
    // The change: its commit with the root tree, and its conflicts (none).
    [{ changeId: repo.head_change_id }, ['GetChange']],
    // A commit with conflicts: the change lists them before any path is served.
    [{ bookmark: 'conflicted' }, ['ResolveRef', 'GetCommit', 'GetChange']],
  ];
  await h.ctl('POST', '/config', { page_size: 1000 }); // one call per listing
  try {
    for (const [start, opening] of cases) {
      const what = JSON.stringify(start);
      await h.quiet();
      await clearLog();
      const vfs = new TolvFileSystem({ ...clientConfig(h), repos: [{ name: 'deep', ...start }] });
      assert.strictEqual(await vfs.readText(`/acme/deep/${target}`), files[target], what);
      // The root, d1 and d1/e1 listed, then the blob.
      const read = [...opening, 'ListTree', 'ListTree', 'ListTree', `GetBlob ${target}`];
      assert.deepStrictEqual((await calls()).slice(0, read.length), read, what);
      // The walks of the directories on the way come after it.
      await until(`the walk of d1 (${what})`, async () => (await calls()).includes('GetBlob d1/e2/f3.txt'), 10_000);
      if (start.bookmark) assert.match(await vfs.readText('/acme/deep/top.txt'), /^<{7} conflict 1 of 1\n/, what);
    }
  } finally {
    await h.ctl('POST', '/config', { page_size: 2 });
  }
});

test('walks of a repository warm it beside a call the service holds, of another repository or a long read of the same', async () => {
  // Eight directories of twenty files, and a large file at the top.
  const HOLD_MS = 12_000;
  const seedWide = async (name) => {
    const files = { 'big.bin': { synthetic: { seed: 7, size: 4 << 20 } } };
    for (let d = 0; d < 8; d++) for (let f = 0; f < 20; f++) files[`d${d}/f${f}.txt`] = `${name} ${d} ${f}\n`;
    const repo = await h.ctl('POST', '/repos', { org: 'acme', name, files });
    const head = await h.ctl('GET', `/repos/${repo.id}/changes/${repo.head_change_id}`);
    return { repo, oidOf: (p) => head.files[p].oid };
  };
  await h.ctl('POST', '/repos', { org: 'acme', name: 'aside', files: { 'x.txt': 'x' } });
  const cases = [
    // What a caller gets held in: the fault, the call, the method held.
    ['a listing of changes of another repository', (vfs) => ({ method: 'ListChanges', fault: {}, call: () => vfs.listChanges('aside') })],
    ['a long read in the same repository', (vfs, name, oidOf) => ({
      method: 'GetBlob',
      fault: { oid: oidOf('big.bin') },
      call: () => vfs.readBytes(`/acme/${name}/big.bin`),
    })],
  ];
  for (const [i, [what, make]] of cases.entries()) {
    const name = `wide${i}`;
    const { repo, oidOf } = await seedWide(name);
    await h.quiet();
    await clearLog();
    const vfs = new TolvFileSystem(clientConfig(h));
    const { method, fault, call } = make(vfs, name, oidOf);
    await h.ctl('POST', '/faults', { method, delay_ms: HOLD_MS, ...fault });
    const holding = call();
    const heldEntry = await until(`${what} held at the service`, async () =>
      (await h.ctl('GET', `/log?method=${method}`)).find((e) => e.status === undefined), 10_000);
    // A lookup in each directory asks for its walk.
    for (let d = 0; d < 8; d++) assert.strictEqual((await vfs.stat(`/acme/${name}/d${d}/f0.txt`)).size, `${name} ${d} 0\n`.length);
    const big = oidOf('big.bin');
    const warmed = async () => {
      const log = await h.ctl('GET', '/log?method=GetBlob');
      return new Set(log.filter((e) => e.request.repo_id === repo.id && e.request.oid.id !== big).map((e) => e.request.oid.id)).size;
    };
    let n = 0;
    for (const end = Date.now() + 8_000; (n = await warmed()) < 160 && Date.now() < end; ) await sleep(20);
    assert.strictEqual(n, 160, `the blobs of ${name} warmed within 8 s beside ${what}`);
    const entry = (await h.ctl('GET', `/log?method=${method}`)).find((e) => e.seq === heldEntry.seq);
    assert.strictEqual(entry.status, undefined, `${what} was still held`);
    await holding;
  }
});
