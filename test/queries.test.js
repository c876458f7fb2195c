'use strict';
// Existence, attribute and link queries, directory listings and resolvePath, on a repository of
// the emulator.
const test = require('node:test');
const assert = require('node:assert');
const { TolvFileSystem } = require('..');
const { setup } = require('../emulator/testing');

let h;
let fs;
const P = (p) => (p ? `/acme/q/${p}` : '/acme/q');
const q = (p) => JSON.stringify(p);

test.before(async () => {
  h = await setup();
  const files = {
    'a.txt': 'hello',
    'run.sh': { content: '#!/bin/sh\n', mode: 100755 },
    'd/x.txt': 'x',
    'd/sub/y.txt': 'yy',
    'd/up': { symlink: '../a.txt' },
    'd/.gitignore': '*.tmp\n',
    l: { symlink: 'a.txt' },
    ld: { symlink: 'd' },
    abs: { symlink: '/acme/q/d' },
    dangling: { symlink: 'missing' },
    self: { symlink: 'self' },
    'bad-target': { content_base64: Buffer.from([0x61, 0x80]).toString('base64'), mode: 120000 },
  };
  // l1 -> l2 -> ... -> l40 -> a.txt: from l2 on 39 links, from l1 40.
  for (let i = 1; i <= 40; i++) files[`chain/l${i}`] = { symlink: i < 40 ? `l${i + 1}` : '../a.txt' };
  await h.ctl('POST', '/repos', { org: 'acme', name: 'q', files });
  fs = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [],
    apiBaseUrl: h.emu.endpoints.api_base_url,
    vcsUrl: h.emu.endpoints.grpc_url,
  });
});
test.after(() => h.close());

test('exists answers true for what resolves and false for every failure', async () => {
  const cases = [
    ['/', true],
    ['/acme', true],
    [P('a.txt'), true],
    [P('d/sub'), true],
    [P('l'), true],
    [P('chain/l2'), true],
    ['acme/q/a.txt', false],
    ['', false],
    ['/..', false],
    ['/other', false],
    [P('missing'), false],
    [P('a.txt/x'), false],
    [P('dangling'), false],
    [P('self'), false],
    [P('chain/l1'), false],
    [P('bad-target'), false],
  ];
  for (const [path, want] of cases) assert.strictEqual(await fs.exists(path), want, path);
});

test('stat follows a final link, lstat describes the link itself', async () => {
  const file = { isFile: true, isDirectory: false, isSymbolicLink: false };
  const dir = { isFile: false, isDirectory: true, isSymbolicLink: false };
  const link = { isFile: false, isDirectory: false, isSymbolicLink: true };
  // [method, path, kind, mode, size]
  const cases = [
    ['stat', '/', dir, 0o755],
    ['stat', '/acme', dir, 0o755],
    ['stat', P(), dir, 0o755],
    ['stat', P('a.txt'), file, 0o644, 5],
    ['stat', P('run.sh'), file, 0o755, 10],
    ['stat', P('d/sub'), dir, 0o755],
    ['stat', P('l'), file, 0o644, 5],
    ['stat', P('ld/sub/y.txt'), file, 0o644, 2],
    ['stat', P('chain/l2'), file, 0o644, 5],
    ['lstat', P('a.txt'), file, 0o644, 5],
    ['lstat', P('l'), link, 0o777],
    ['lstat', P('ld'), link, 0o777],
    ['lstat', P('dangling'), link, 0o777],
    ['lstat', P('ld/x.txt'), file, 0o644, 1],
  ];
  for (const [method, path, kind, mode, size] of cases) {
    const st = await fs[method](path);
    const what = `${method} ${path}`;
    assert.deepStrictEqual(Object.keys(st), ['isFile', 'isDirectory', 'isSymbolicLink', 'mode', 'size', 'mtime'], what);
    assert.deepStrictEqual({ isFile: st.isFile, isDirectory: st.isDirectory, isSymbolicLink: st.isSymbolicLink }, kind, what);
    assert.strictEqual(st.mode, mode, what);
    if (size !== undefined) assert.strictEqual(st.size, size, what);
    assert.strictEqual(typeof st.mtime, 'number', what);
  }
});

test('readlink gives the target as stored; realpath the path every link resolves to', async () => {
  const readlinks = [
    [P('l'), 'a.txt'],
    [P('d/up'), '../a.txt'],
    [P('abs'), '/acme/q/d'],
    [P('dangling'), 'missing'],
    [P('ld/up'), '../a.txt'],
  ];
  for (const [path, want] of readlinks) assert.strictEqual(await fs.readlink(path), want, path);
  const realpaths = [
    ['/', '/'],
    ['/acme/', '/acme'],
    [P('./d//sub/'), P('d/sub')],
    [P('l'), P('a.txt')],
    [P('ld/sub'), P('d/sub')],
    [P('abs/sub/y.txt'), P('d/sub/y.txt')],
    // A ".." in a target counts from the link's directory ...
    [P('d/up'), P('a.txt')],
    // ... and one in the path is taken before any link is followed.
    [P('ld/..'), P()],
    [P('chain/l2'), P('a.txt')],
  ];
  for (const [path, want] of realpaths) assert.strictEqual(await fs.realpath(path), want, path);
});

test('query failures', async () => {
  const notAbs = (p) => `invalid argument: path must be absolute, got '${p}'`;
  // [path, message]; every case for stat, lstat, readlink and realpath unless it names them.
  const cases = [
    ['acme/q', notAbs('acme/q')],
    ['', notAbs('')],
    ['/acme/../..', 'invalid argument: cannot navigate above root directory'],
    [P('missing'), `path not found: ${q(P('missing'))}`],
    ['/other/q', `path not found: ${q('/other/q')}`],
    // Links before the last component are followed by all four.
    [P('chain/l1/x'), `symlink loop resolving ${q(P('chain/l1/x'))}`],
    [P('self/x'), `symlink loop resolving ${q(P('self/x'))}`],
    [P('bad-target/x'), 'invalid argument: invalid UTF-8 in symlink target'],
  ];
  for (const method of ['stat', 'lstat', 'readlink', 'realpath']) {
    for (const [path, message] of cases) {
      await assert.rejects(fs[method](path), { code: 'GenericFailure', message }, `${method} ${q(path)}`);
    }
  }
  const own = [
    // After a substitution the missing path is the substituted one.
    ['stat', P('dangling'), `path not found: ${q(P('missing'))}`],
    ['realpath', P('dangling'), `path not found: ${q(P('missing'))}`],
    ['stat', P('self'), `symlink loop resolving ${q(P('self'))}`],
    ['stat', P('chain/l1'), `symlink loop resolving ${q(P('chain/l1'))}`],
    ['realpath', P('chain/l1'), `symlink loop resolving ${q(P('chain/l1'))}`],
    ['readlink', P('a.txt'), 'invalid argument: not a symlink'],
    ['readlink', P('d'), 'invalid argument: not a symlink'],
    ['readlink', P('bad-target'), 'invalid argument: invalid UTF-8 in symlink target'],
  ];
  for (const [method, path, message] of own) {
    await assert.rejects(fs[method](path), { code: 'GenericFailure', message }, `${method} ${path}`);
  }
});

test('listings give the inode layer entries in order, ignored ones after the tree', async () => {
  assert.deepStrictEqual(await fs.readdir('/'), ['acme']);
  assert.deepStrictEqual(await fs.readdir('/acme'), ['q']);
  const tree = ['.gitignore', 'sub', 'up', 'x.txt'];
  assert.deepStrictEqual(await fs.readdir(P('d')), tree);
  // Ignored files live in this instance only and follow the tree's entries whatever their names.
  await fs.writeText(P('d/aa.tmp'), 'local');
  const withLocal = await fs.readdir(P('d'));
  assert.deepStrictEqual(withLocal, [...tree, 'aa.tmp']);
  assert.deepStrictEqual(await fs.readdir(P('ld')), withLocal);
  assert.deepStrictEqual(await fs.readdir(P('abs/')), withLocal);

  const typed = await fs.readdirWithFileTypes(P('d'));
  const kinds = { '.gitignore': 'file', sub: 'dir', up: 'link', 'x.txt': 'file', 'aa.tmp': 'file' };
  assert.deepStrictEqual(typed.map((e) => e.name), withLocal);
  for (const e of typed) {
    assert.deepStrictEqual(Object.keys(e), ['name', 'isFile', 'isDirectory', 'isSymbolicLink']);
    const k = kinds[e.name];
    assert.deepStrictEqual([e.isFile, e.isDirectory, e.isSymbolicLink], [k === 'file', k === 'dir', k === 'link'], e.name);
  }
  const top = await fs.readdirWithFileTypes(P());
  assert.ok(top.find((e) => e.name === 'ld').isSymbolicLink, 'a link to a directory is listed as a link');
  for (const names of [await fs.readdir(P()), await fs.readdir('/')]) {
    assert.ok(!names.includes('.') && !names.includes('..'));
  }
});

test('listing failures', async () => {
  const cases = [
    [P('a.txt'), `path is not a directory: ${q(P('a.txt'))}`],
    [P('l'), `path is not a directory: ${q(P('l'))}`],
    [P('missing'), `path not found: ${q(P('missing'))}`],
    ['acme', "invalid argument: path must be absolute, got 'acme'"],
    [P('chain/l1'), `symlink loop resolving ${q(P('chain/l1'))}`],
  ];
  for (const method of ['readdir', 'readdirWithFileTypes']) {
    for (const [path, message] of cases) {
      await assert.rejects(fs[method](path), { code: 'GenericFailure', message }, `${method} ${path}`);
    }
  }
});

test('resolvePath joins and normalises lexically', () => {
  const deep = '/a'.repeat(5000);
  const cases = [
    ['/a/b', '../c', '/a/c'],
    ['/a', '/x/./y//z/', '/x/y/z'],
    ['/', '../..', '/'],
    ['/a/b', '', '/a/b'],
    ['/a/b/', 'c', '/a/b/c'],
    ['/a/b', '.', '/a/b'],
    ['not used', '/abs', '/abs'],
    // Nothing needs to exist.
    ['/nowhere/nothing', 'x/../y', '/nowhere/nothing/y'],
    // Nor is any depth too deep: only a walk of the path would be.
    [deep, 'b', `${deep}/b`],
    ['/', `${deep.slice(1)}/../c`, `${deep.slice(0, -2)}/c`],
  ];
  for (const [cwd, path, want] of cases) assert.strictEqual(fs.resolvePath(cwd, path), want, `${cwd} + ${path}`);
  const refused = [
    ['rel', 'x', 'rel/x'],
    ['', 'x', 'x'],
    ['', '', ''],
  ];
  for (const [cwd, path, joined] of refused) {
    assert.throws(() => fs.resolvePath(cwd, path), {
      code: 'GenericFailure',
      message: `invalid argument: path must be absolute, got '${joined}'`,
    });
  }
});

test('many calls resolving one path at once all find its inode', async () => {
  // Each resolution counts a reference to the same inodes while others let theirs go.
  for (const method of ['readText', 'stat', 'exists']) {
    for (let round = 0; round < 60; round++) {
      const results = await Promise.all(Array.from({ length: 32 }, () => fs[method](P('d/x.txt'))));
      assert.ok(results.every((r) => r === 'x' || r === true || r.size === 1), `${method} round ${round}`);
    }
  }
});
