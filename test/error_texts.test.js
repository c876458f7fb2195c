'use strict';
// Failures that the inode layer knows only by an error number say in words what is wrong: a
// path's metadata that another client made too large to read, a directory moved into itself.
const test = require('node:test');
const assert = require('node:assert');
const { TolvFileSystem } = require('..');
const { setup, clientConfig } = require('../emulator/testing');

let h;
let fs;
let repo;
const P = (p) => `/acme/t/${p}`;

test.before(async () => {
  h = await setup();
  const files = { 'a.txt': 'a', 'd/x.txt': 'x', 'd/sub/y.txt': 'y', ld: { symlink: 'd' } };
  repo = await h.ctl('POST', '/repos', { org: 'acme', name: 't', files });
  await h.ctl('POST', '/repos', { org: 'acme', name: 'u', files: { 'b.txt': 'b' } });
  fs = new TolvFileSystem(clientConfig(h));
});
test.after(() => h.close());

test('metadata over the answer limit, set by another client, is refused in words and can be cleared', async () => {
  // The answer for one key "k" holding V bytes takes V + 13 bytes.
  const limit = 4 * 1024 * 1024;
  for (const value of [limit - 12, limit, limit + 1000]) {
    await h.call('SetXattrs', { repo_id: repo.id, path: 'a.txt', entries: [{ key: 'k', value: Buffer.alloc(value, 'v') }] });
    await assert.rejects(fs.getMetadata(P('a.txt')), {
      code: 'GenericFailure',
      message:
        `posix errno 7: metadata too large to read: the service's answer with the path's metadata takes ${value + 13} ` +
        'bytes, over the limit of 4194304 bytes (4 MiB) (set by another client; removing keys or clearing the ' +
        'metadata makes it readable again)',
    });
  }
  // Through a link too, and removing the key makes the path readable again.
  await fs.setMetadata(P('a.txt'), { k: null, small: 's' });
  assert.deepStrictEqual(await fs.getMetadata(P('a.txt')), { small: 's', org: 'acme', repo: 't' });
  await h.call('SetXattrs', { repo_id: repo.id, path: 'a.txt', entries: [{ key: 'k', value: Buffer.alloc(limit, 'v') }] });
  await assert.rejects(fs.getMetadata(P('a.txt')), { message: /^posix errno 7: metadata too large to read: / });
  await fs.clearMetadata(P('a.txt'));
  assert.deepStrictEqual(await fs.getMetadata(P('a.txt')), { org: 'acme', repo: 't' });
  // The service's own OUT_OF_RANGE stays the bare number: it says nothing about the size.
  await h.ctl('POST', '/faults', { method: 'GetXattrs', code: 'OUT_OF_RANGE', message: 'refused' });
  await assert.rejects(fs.getMetadata(P('a.txt')), { code: 'GenericFailure', message: 'posix errno 7' });
});

test('a directory moved into itself is refused in words naming both paths', async () => {
  const into = (from, to) =>
    `posix errno 22: cannot move ${JSON.stringify(from)} into itself: ${JSON.stringify(to)} lies inside it`;
  const cases = [
    [P('d'), P('d/inner')],
    [P('d'), P('d/sub/deeper')],
    [P('d'), P('ld/inner')], // through a link to the directory
    [P('d/'), P('d/./sub/../inner')],
  ];
  await h.ctl('DELETE', '/log');
  for (const [from, to] of cases) {
    await assert.rejects(fs.mv(from, to), { code: 'GenericFailure', message: into(from, to) }, `${from} -> ${to}`);
  }
  assert.deepStrictEqual(await h.ctl('GET', '/log?method=ApplyOps'), [], 'nothing is sent');
  assert.deepStrictEqual(await fs.readdir(P('d')), ['sub', 'x.txt']);
  // Other refusals of a move keep their own texts.
  await assert.rejects(fs.mv(P('a.txt'), P('d')), { message: 'posix errno 21' });
});

test('refusals of what the caller gave say what is wrong with it', async () => {
  // A path deeper than any the inode layer serves: refused before any of it is looked up.
  const deep = P(Array(21845).fill('a').join('/'));
  const tooDeep = 'invalid argument: path is nested too deeply: 21847 components, at most 4096';
  await assert.rejects(fs.readdir(deep), { code: 'GenericFailure', message: tooDeep });
  await assert.rejects(fs.mkdir(deep, true), { code: 'GenericFailure', message: tooDeep });
  // The deepest path served is served.
  const deepest = P(Array(4094).fill('a').join('/'));
  await fs.mkdir(deepest, true);
  assert.deepStrictEqual(await fs.readdir(deepest), []);

  // A move to another repository.
  await assert.rejects(fs.mv(P('a.txt'), '/acme/u/a.txt'), {
    code: 'GenericFailure',
    message:
      'posix errno 18: cannot move "/acme/t/a.txt" to "/acme/u/a.txt": a move stays within one repository ' +
      '(copy, then remove, instead)',
  });

  // A change id one byte too long, which the byte count alone (half the text's length) hides.
  const id = repo.head_change_id;
  for (const text of [`${id}\0`, `${id.slice(1)}é`]) {
    const message =
      `invalid reverse-hex change ID '${text}': expected 16 bytes, got 16 ` +
      '(the text is 33 bytes long; a change ID is 32 of the letters k to z)';
    await assert.rejects(fs.editChange('t', null, text), { code: 'InvalidArg', message });
    await assert.rejects(fs.newChange('t', null, text), { code: 'InvalidArg', message });
  }
  // A change the service does not have is named by its text form.
  const unknown = 'k'.repeat(32);
  await assert.rejects(fs.editChange('t', null, unknown), { message: new RegExp(`^resolve_rev on Change\\(${unknown}\\): `) });
});
