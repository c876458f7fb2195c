'use strict';
// Namespace and attribute-setting methods: mkdir, rm, cp, mv, symlink, link, chmod and utimes,
// with the order of what reaches the service read from the emulator's request log.
const test = require('node:test');
const assert = require('node:assert');
const { TolvFileSystem } = require('..');
const { setup } = require('../emulator/testing');

let h;
let fs;
const P = (p) => (p ? `/acme/n/${p}` : '/acme/n');
const q = (p) => JSON.stringify(p);
const notFound = (p) => `path not found: ${q(p)}`;
const isDir = (p) => `path is a directory: ${q(p)}`;
const exists = (p) => `path already exists: ${q(p)}`;

// The file operations sent since the log was last cleared, as "op path".
async function ops() {
  const log = await h.ctl('GET', '/log?method=ApplyOps');
  return log.flatMap((e) =>
    e.request.ops.map((o) => {
      const body = o[o.op];
      return `${o.op} ${body.path ?? `${body.from_path} -> ${body.to_path}`}`;
    }),
  );
}
const clearLog = () => h.ctl('DELETE', '/log');

test.before(async () => {
  h = await setup();
  const files = {
    'f.txt': 'file',
    'run.sh': { content: '#!/bin/sh\n', mode: 100755 },
    'd/x.txt': 'x',
    ld: { symlink: 'd' },
    lf: { symlink: 'f.txt' },
    // a tree to remove and one to copy: files a, c and link e around directories b and d
    'rmt/a': 'a',
    'rmt/b/f1': '1',
    'rmt/c': 'c',
    'rmt/d/f2': '2',
    'rmt/e': { symlink: 'nowhere' },
    'cpt/a': 'a',
    'cpt/b/f1': '1',
    'cpt/c': 'c',
    'cpt/d/f2': '2',
    'cpt/e': { symlink: 'nowhere' },
  };
  await h.ctl('POST', '/repos', { org: 'acme', name: 'n', files });
  // links whose targets are missing, written through
  await h.ctl('POST', '/repos', {
    org: 'acme',
    name: 'dl',
    files: { 'd/k.txt': 'k', w: { symlink: 'd/w.txt' }, gone: { symlink: 'nowhere/x' } },
  });
  await h.ctl('POST', '/repos', { org: 'acme', name: 'ro', files: { 'f.txt': 'file', 'run.sh': { content: '', mode: 100755 } } });
  fs = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [{ name: 'ro', readOnly: true }],
    apiBaseUrl: h.emu.endpoints.api_base_url,
    vcsUrl: h.emu.endpoints.grpc_url,
  });
});
test.after(() => h.close());

test('mkdir makes directories locally only', async () => {
  await clearLog();
  await fs.mkdir(P('m1'));
  await fs.mkdir(P('m2/a/b'), true);
  await fs.mkdir(P('m2/a/b'), true); // already a directory: nothing to do
  for (const dir of ['m1', 'm2', 'm2/a', 'm2/a/b']) assert.ok((await fs.stat(P(dir))).isDirectory, dir);
  assert.strictEqual((await fs.stat(P('m2/a/b'))).mode, 0o755);
  assert.deepStrictEqual(await fs.readdir(P('m2/a')), ['b']);
  assert.deepStrictEqual(await ops(), [], 'a new directory reaches the service only with a file');
  assert.deepStrictEqual(await h.ctl('GET', '/log?method=CreateChange'), []);
});

test('mkdir failures', async () => {
  const cases = [
    [() => fs.mkdir(P('d')), exists(P('d'))],
    [() => fs.mkdir(P('d'), null), exists(P('d'))],
    [() => fs.mkdir(P('f.txt')), exists(P('f.txt'))],
    [() => fs.mkdir(P('f.txt'), true), exists(P('f.txt'))],
    // through a link: its target exists
    [() => fs.mkdir(P('ld')), exists(P('ld'))],
    [() => fs.mkdir(P('no/parent')), notFound(P('no'))],
    [() => fs.mkdir(P('f.txt/sub')), `path is not a directory: ${q(P('f.txt'))}`],
    // A file on the way is what already exists where the directories should go.
    [() => fs.mkdir(P('f.txt/sub'), true), exists(P('f.txt/sub'))],
    [() => fs.mkdir('rel', true), "invalid argument: path must be absolute, got 'rel'"],
  ];
  for (const [call, message] of cases) await assert.rejects(call(), { code: 'GenericFailure', message });
  assert.strictEqual(await fs.exists(P('no')), false);
});

test('mv, symlink and link', async () => {
  await fs.writeText(P('mv/src.txt'), 'moving');
  await clearLog();
  await fs.mv(P('mv/src.txt'), P('mv/dst.txt'));
  assert.deepStrictEqual(await ops(), ['move_path mv/src.txt -> mv/dst.txt']);
  assert.strictEqual(await fs.readText(P('mv/dst.txt')), 'moving');
  assert.strictEqual(await fs.exists(P('mv/src.txt')), false);
  // A link is moved itself.
  await fs.symlink('dst.txt', P('mv/link'));
  await fs.mv(P('mv/link'), P('mv/link2'));
  assert.strictEqual(await fs.readlink(P('mv/link2')), 'dst.txt');
  assert.strictEqual(await fs.readText(P('mv/link2')), 'moving');

  // Targets are stored as given: relative, absolute, dangling, exactly 4096 bytes.
  for (const [name, target] of [
    ['rel', '../f.txt'],
    ['abs', P('d/x.txt')],
    ['dangling', 'not/there'],
    ['long', 'x'.repeat(4096)],
  ]) {
    await fs.symlink(target, P(`d/${name}`));
    assert.strictEqual(await fs.readlink(P(`d/${name}`)), target, name);
  }
  assert.strictEqual(await fs.readText(P('d/rel')), 'file');
});

test('mv, symlink and link failures', async () => {
  const cases = [
    [() => fs.mv(P('missing/a'), P('b')), notFound(P('missing'))],
    [() => fs.mv(P('f.txt'), P('missing/b')), notFound(P('missing'))],
    [() => fs.mv('rel/a', P('b')), "invalid argument: path must be absolute, got 'rel'"],
    [() => fs.mv('/', P('b')), 'invalid argument: path has no parent directory'],
    [() => fs.symlink('x'.repeat(4097), P('too-long')), 'name too long: 4097 > 4096'],
    [() => fs.symlink('t', P('missing/l')), notFound(P('missing'))],
    [() => fs.symlink('t', P('f.txt')), exists(P('f.txt'))],
    [() => fs.symlink('t', P('d/..')), 'invalid argument: path has no file name component'],
    [() => fs.symlink('t', '/acme/ro/l'), 'repo is read-only'],
    [() => fs.link(P('f.txt'), P('hard')), "'hard links' is not supported"],
    [() => fs.link('', 'not even absolute'), "'hard links' is not supported"],
  ];
  for (const [call, message] of cases) await assert.rejects(call(), { code: 'GenericFailure', message });
  assert.strictEqual(await fs.exists(P('too-long')), false);
  assert.strictEqual(await fs.exists(P('hard')), false);
});

test('rm unlinks files as each directory is listed and removes subdirectories last first', async () => {
  assert.deepStrictEqual(await fs.readdir(P('rmt')), ['a', 'b', 'c', 'd', 'e']);
  await clearLog();
  await fs.rm(P('rmt'), true);
  assert.deepStrictEqual(await ops(), [
    'delete_path rmt/a',
    'delete_path rmt/c',
    'delete_path rmt/e',
    'delete_path rmt/d/f2',
    'delete_path rmt/b/f1',
  ]);
  assert.strictEqual(await fs.exists(P('rmt')), false);
  assert.ok(!(await fs.readdir(P())).includes('rmt'));
});

test('rm of files, links and local directories', async () => {
  await fs.writeText(P('rm/one.txt'), '1');
  await fs.rm(P('rm/one.txt'));
  assert.strictEqual(await fs.exists(P('rm/one.txt')), false);
  // A link goes, never what it points at, with or without recursive.
  await fs.symlink('../d', P('rm/to-d'));
  await fs.rm(P('rm/to-d'), true);
  await fs.rm(P('lf'));
  assert.ok(await fs.exists(P('d/x.txt')));
  assert.ok(await fs.exists(P('f.txt')));
  assert.strictEqual(await fs.exists(P('lf')), false);
  // Missing things are forgiven with force, however much is missing.
  await fs.rm(P('rm/missing'), false, true);
  await fs.rm(P('nothing/here/at/all'), null, true);
  await fs.mkdir(P('rm/empty'));
  await fs.rm(P('rm/empty'), true);
  assert.strictEqual(await fs.exists(P('rm/empty')), false);
});

test('rm failures', async () => {
  await fs.mkdir(P('rm-fail/empty'), true);
  const cases = [
    [() => fs.rm(P('missing')), notFound(P('missing'))],
    [() => fs.rm(P('missing'), true, false), notFound(P('missing'))],
    // force forgives only a missing path
    [() => fs.rm('rel', false, true), "invalid argument: path must be absolute, got 'rel'"],
    [() => fs.rm(P('rm-fail/empty')), isDir(P('rm-fail/empty'))],
    [() => fs.rm(P('d'), false, true), isDir(P('d'))],
    [() => fs.rm('/acme/ro/f.txt'), 'repo is read-only'],
  ];
  for (const [call, message] of cases) await assert.rejects(call(), { code: 'GenericFailure', message });
  assert.ok(await fs.exists(P('rm-fail/empty')));
  assert.ok(await fs.exists('/acme/ro/f.txt'));
});

test('cp copies a tree directories first, files in listing order, subdirectories last first', async () => {
  await clearLog();
  await fs.cp(P('cpt'), P('cpt-copy'), true);
  assert.deepStrictEqual(await ops(), [
    'create_file cpt-copy/a',
    'modify_file cpt-copy/a',
    'create_file cpt-copy/c',
    'modify_file cpt-copy/c',
    'set_symlink cpt-copy/e',
    'create_file cpt-copy/d/f2',
    'modify_file cpt-copy/d/f2',
    'create_file cpt-copy/b/f1',
    'modify_file cpt-copy/b/f1',
  ]);
  assert.deepStrictEqual(await fs.readdir(P('cpt-copy')), ['a', 'b', 'c', 'd', 'e']);
  assert.strictEqual(await fs.readText(P('cpt-copy/d/f2')), '2');
  // A dangling link is copied as the same link.
  assert.strictEqual(await fs.readlink(P('cpt-copy/e')), 'nowhere');
});

test('cp of files', async () => {
  await fs.cp(P('f.txt'), P('cp/new/deep/copy.txt'));
  assert.strictEqual(await fs.readText(P('cp/new/deep/copy.txt')), 'file');
  // Onto an existing file: replaced. A link as source: its target's content, as a plain file.
  await fs.writeText(P('cp/target.txt'), 'old content');
  await fs.cp(P('d/x.txt'), P('cp/target.txt'));
  assert.strictEqual(await fs.readText(P('cp/target.txt')), 'x');
  await fs.symlink('../f.txt', P('cp/link'));
  await fs.cp(P('cp/link'), P('cp/from-link.txt'));
  assert.strictEqual((await fs.lstat(P('cp/from-link.txt'))).isFile, true);
  assert.strictEqual(await fs.readText(P('cp/from-link.txt')), 'file');
  // Onto itself: the content is read whole before the destination is truncated, and uploaded again.
  await clearLog();
  await fs.cp(P('cp/target.txt'), P('cp/target.txt'));
  assert.strictEqual(await fs.readText(P('cp/target.txt')), 'x');
  assert.deepStrictEqual(await ops(), ['modify_file cp/target.txt']);
  // The executable bit is not copied.
  await fs.cp(P('run.sh'), P('cp/run.sh'));
  assert.strictEqual((await fs.stat(P('cp/run.sh'))).mode, 0o644);
});

test('cp failures', async () => {
  await fs.mkdir(P('cp-fail/existing'), true);
  const cases = [
    [() => fs.cp(P('missing'), P('x')), notFound(P('missing'))],
    [() => fs.cp(P('f.txt'), P('d')), isDir(P('d'))],
    [() => fs.cp(P('d'), P('cp-fail/d')), isDir(P('d'))],
    [() => fs.cp(P('d'), P('cp-fail/existing'), true), exists(P('cp-fail/existing'))],
    [() => fs.cp(P('d'), P('cp-fail/no/parent'), true), notFound(P('cp-fail/no'))],
    [() => fs.cp(P('d'), P('d/inside'), true), `invalid argument: cannot copy '${P('d')}' into itself, to '${P('d/inside')}'`],
    [() => fs.cp(P('d'), P('ld/inside'), true), `invalid argument: cannot copy '${P('d')}' into itself, to '${P('ld/inside')}'`],
    [() => fs.cp(P('f.txt'), '/acme/ro/copy.txt'), 'repo is read-only'],
  ];
  for (const [call, message] of cases) await assert.rejects(call(), { code: 'GenericFailure', message });
  assert.deepStrictEqual(await fs.readdir(P('cp-fail')), ['existing']);
  assert.deepStrictEqual(await fs.readdir(P('cp-fail/existing')), []);
  assert.strictEqual(await fs.exists(P('d/inside')), false);
});

test('chmod changes only the execute bit of files', async () => {
  await fs.writeText(P('ch/plain.txt'), 'p');
  await fs.writeText(P('ch/via-link.txt'), 'l');
  await fs.symlink('via-link.txt', P('ch/link'));
  const mode = async (p) => (await fs.stat(P(p))).mode;
  // [path, mode given, bits after, whether the service hears of it]
  const cases = [
    ['ch/plain.txt', 0o644, 0o644, false],
    ['ch/plain.txt', 0o100, 0o755, true],
    ['ch/plain.txt', 0o755, 0o755, false],
    ['ch/plain.txt', 0o600, 0o644, true],
    ['ch/plain.txt', -1, 0o755, true], // taken as 0xffffffff
    ['ch/plain.txt', 0o4644, 0o644, true],
    ['d', 0o700, 0o755, false], // a directory keeps its bits
    ['ch/link', 0o755, 0o755, true], // the target changes
  ];
  for (const [p, given, after, sent] of cases) {
    await clearLog();
    await fs.chmod(P(p), given);
    assert.strictEqual(await mode(p), after, `${p} ${given}`);
    assert.deepStrictEqual(await ops(), sent ? [`set_mode ${p === 'ch/link' ? 'ch/via-link.txt' : p}`] : [], `${p} ${given}`);
  }
  assert.strictEqual((await fs.lstat(P('ch/link'))).mode, 0o777);
  const [req] = (await h.ctl('GET', '/log?method=ApplyOps')).map((e) => e.request);
  assert.strictEqual(req.ops[0].set_mode.mode, 100755);
  // A read-only repository refuses a change of the execute bit, and accepts one that changes nothing.
  await fs.chmod('/acme/ro/f.txt', 0o644);
  await assert.rejects(fs.chmod('/acme/ro/f.txt', 0o755), { code: 'GenericFailure', message: 'repo is read-only' });
  await assert.rejects(fs.chmod(P('missing'), 0o755), { code: 'GenericFailure', message: notFound(P('missing')) });
});

test('utimes sets the modification time that stat reports', async () => {
  await fs.writeText(P('times.txt'), 't');
  // [atimeMs, mtimeMs, reported mtime]
  const cases = [
    [0, 0, 0],
    [1500, 1500, 1500],
    [1000, 2500, 2500],
    [0, 1.5, 1.5],
    [5, 1797000000123.5, 1797000000123.5],
    // Past the year 2262, where a 64-bit count of nanoseconds ends.
    [9223372036855, 9223372036855, 9223372036855],
    [8.64e15, 8.64e15, 8.64e15],
  ];
  for (const [atime, mtime, want] of cases) {
    await fs.utimes(P('times.txt'), atime, mtime);
    assert.strictEqual((await fs.stat(P('times.txt'))).mtime, want, `${atime} ${mtime}`);
  }
  // Through a link, on a directory, and in a read-only repository (nothing reaches the service).
  await clearLog();
  await fs.utimes(P('ld'), 0, 2000);
  assert.strictEqual((await fs.stat(P('d'))).mtime, 2000);
  await fs.utimes('/acme/ro/f.txt', 0, 3000);
  assert.strictEqual((await fs.stat('/acme/ro/f.txt')).mtime, 3000);
  assert.deepStrictEqual(await ops(), []);
});

test('utimes failures', async () => {
  const reason = {
    neg: 'cannot convert float seconds to Duration: value is negative',
    big: 'cannot convert float seconds to Duration: value is either too big or NaN',
  };
  // The times are checked before the path, so these reject for a missing path too.
  const invalid = [
    [-1, 0, '-1', reason.neg],
    [0, -0.5, '-0.5', reason.neg],
    [0, NaN, 'NaN', reason.big],
    [Infinity, 0, 'inf', reason.big],
    [-Infinity, 0, '-inf', reason.neg],
    [0, 1e300, `1${'0'.repeat(300)}`, reason.big],
    // 2^63 seconds: past what a time stamp holds.
    [0, 9223372036854775808000, '9223372036854776000000', reason.big],
  ];
  for (const [atime, mtime, text, why] of invalid) {
    for (const path of [P('f.txt'), P('missing')]) {
      await assert.rejects(fs.utimes(path, atime, mtime), { code: 'InvalidArg', message: `invalid epoch_millis ${text}: ${why}` });
    }
  }
  await assert.rejects(fs.utimes(P('missing'), 0, 0), { code: 'GenericFailure', message: notFound(P('missing')) });
});

test('a NUL in a path or link target is refused before any request', async () => {
  await h.quiet();
  await clearLog();
  const bad = P('a\0b');
  const calls = [
    () => fs.writeText(bad, 'x'),
    () => fs.appendText(bad, 'x'),
    () => fs.readText(bad),
    () => fs.mkdir(bad, true),
    () => fs.readdir(bad),
    () => fs.stat('/acme/n\0'),
    () => fs.rm(bad, true, true),
    () => fs.cp(P('f.txt'), bad, false),
    () => fs.mv(bad, P('f.txt')),
    () => fs.symlink('t\0u', P('nul-link')),
    () => fs.setMetadata(bad, { k: 'v' }),
  ];
  for (const call of calls) {
    await assert.rejects(call(), (e) => {
      assert.match(e.message, /^invalid argument: (path|symlink target) contains a NUL byte: '.*\\0.*'$/);
      assert.ok(!e.message.includes('\0'));
      return true;
    });
  }
  assert.strictEqual(await fs.exists(bad), false);
  assert.deepStrictEqual(await h.ctl('GET', '/log'), []);
});

test('writes through a link whose target is missing create the target and keep the link', async () => {
  const D = (p) => `/acme/dl/${p}`;
  await fs.writeText(D('w'), 'written');
  await fs.appendText(D('w'), '+');
  assert.strictEqual(await fs.readText(D('d/w.txt')), 'written+');
  assert.strictEqual((await fs.lstat(D('w'))).isSymbolicLink, true);
  await assert.rejects(fs.writeText(D('gone'), 'x'), { message: notFound(D('nowhere/x')) });
  await assert.rejects(fs.mkdir(D('gone'), false), { message: exists(D('gone')) });
  await assert.rejects(fs.mkdir(D('gone/sub'), true), { message: notFound(D('nowhere/x')) });
  await fs.rm(D('gone'), false, false);
  assert.deepStrictEqual((await fs.readdir(D(''))).sort(), ['d', 'w']);
});
