'use strict';
// Metadata methods: user metadata of repository paths, kept by the service outside changes.
const test = require('node:test');
const assert = require('node:assert');
const { TolvFileSystem } = require('..');
const { setup } = require('../emulator/testing');

let h;
let fs;
const P = (p) => `/acme/m/${p}`;
const q = (p) => JSON.stringify(p);
const requests = async (method) => (await h.ctl('GET', `/log?method=${method}`)).map((e) => e.request);

test.before(async () => {
  h = await setup();
  const files = { 'a.txt': 'a', 'b.txt': 'b', 'c.txt': 'c', l: { symlink: 'b.txt' }, 'd/x.txt': 'x' };
  await h.ctl('POST', '/repos', { org: 'acme', name: 'm', files });
  await h.ctl('POST', '/repos', { org: 'acme', name: 'ro', files });
  fs = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [{ name: 'ro', readOnly: true }],
    apiBaseUrl: h.emu.endpoints.api_base_url,
    vcsUrl: h.emu.endpoints.grpc_url,
  });
});
test.after(() => h.close());

test('a string sets a key, null and the empty string remove it, undefined leaves it', async () => {
  await fs.setMetadata(P('a.txt'), { b: 'old b', c: 'old c', d: 'old d' });
  await h.ctl('DELETE', '/log');
  await fs.setMetadata(P('a.txt'), { a: '1', b: null, c: undefined, d: '', Repo: 'not reserved', 'é': 'ü' });
  const [req] = await requests('SetXattrs');
  assert.strictEqual(req.path, 'a.txt');
  // One request for every entry; a removal carries no value.
  const entries = Object.fromEntries(req.entries.map((e) => [e.key, e.value ?? null]));
  assert.deepStrictEqual(entries, {
    a: Buffer.from('1').toString('hex'),
    b: null,
    d: null,
    Repo: Buffer.from('not reserved').toString('hex'),
    'é': Buffer.from('ü').toString('hex'),
  });
  assert.deepStrictEqual(await fs.getMetadata(P('a.txt')), {
    a: '1',
    c: 'old c',
    Repo: 'not reserved',
    'é': 'ü',
    org: 'acme',
    repo: 'm',
  });
  // Metadata is not part of a change.
  assert.deepStrictEqual(await requests('ApplyOps'), []);
  assert.deepStrictEqual(await requests('SnapshotChange'), []);
  await fs.setMetadata(P('a.txt'), {});
  await fs.clearMetadata(P('a.txt'));
  assert.deepStrictEqual(await fs.getMetadata(P('a.txt')), { org: 'acme', repo: 'm' });
});

test('every stored key is an own property of the result, whatever its name', async () => {
  const names = ['__proto__', 'constructor', 'toString', 'hasOwnProperty', '0'];
  const stored = Object.fromEntries(names.map((k) => [k, `value of ${k}`]));
  assert.ok(Object.hasOwn(stored, '__proto__'));
  await fs.setMetadata(P('c.txt'), stored);
  const got = await fs.getMetadata(P('c.txt'));
  for (const k of names) {
    assert.deepStrictEqual(
      Object.getOwnPropertyDescriptor(got, k),
      { value: `value of ${k}`, writable: true, enumerable: true, configurable: true },
      k,
    );
  }
  assert.strictEqual(Object.getPrototypeOf(got), Object.prototype);
  assert.deepStrictEqual(Object.keys(got).sort(), [...names, 'org', 'repo'].sort());
  await fs.clearMetadata(P('c.txt'));
});

test('org and repo come from the path', async () => {
  await fs.setMetadata(P('c.txt'), { k: 'v' });
  // A link's metadata is its target's.
  await fs.setMetadata(P('l'), { via: 'link' });
  assert.deepStrictEqual(await fs.getMetadata(P('b.txt')), { via: 'link', org: 'acme', repo: 'm' });
  assert.deepStrictEqual(await fs.getMetadata(P('d')), { org: 'acme', repo: 'm' });
  await h.ctl('DELETE', '/log');
  assert.deepStrictEqual(await fs.getMetadata('/acme'), { org: 'acme' });
  assert.deepStrictEqual(await fs.getMetadata('/'), {});
  assert.deepStrictEqual(await requests('GetXattrs'), [], 'nothing is asked outside a repository');
});

test('metadata failures', async () => {
  const reserved = (k) => `invalid argument: '${k}' is a reserved, read-only metadata key`;
  const cases = [
    // The reserved keys are refused before the path is looked at.
    [() => fs.setMetadata(P('missing'), { org: 'x' }), reserved('org')],
    [() => fs.setMetadata(P('a.txt'), { repo: null }), reserved('repo')],
    [() => fs.setMetadata(P('missing'), { k: 'v' }), `path not found: ${q(P('missing'))}`],
    [() => fs.getMetadata(P('missing')), `path not found: ${q(P('missing'))}`],
    [() => fs.clearMetadata('acme/m'), "invalid argument: path must be absolute, got 'acme/m'"],
    [() => fs.setMetadata('/acme', { k: 'v' }), 'posix errno 95'],
    [() => fs.setMetadata('/', { k: 'v' }), 'posix errno 95'],
    [() => fs.clearMetadata('/acme'), 'posix errno 95'],
    [() => fs.setMetadata('/acme/ro/a.txt', { k: 'v' }), 'repo is read-only'],
    [() => fs.clearMetadata('/acme/ro/a.txt'), 'repo is read-only'],
  ];
  for (const [call, message] of cases) await assert.rejects(call(), { code: 'GenericFailure', message });
  // Reading is allowed in a read-only repository.
  assert.deepStrictEqual(await fs.getMetadata('/acme/ro/a.txt'), { org: 'acme', repo: 'ro' });
  const err = await fs.setMetadata(P('a.txt'), { org: 'x', repo: 'y' }).catch((e) => e);
  assert.ok([reserved('org'), reserved('repo')].includes(err.message));
});

test('metadata the service could not answer in one message is refused when set', async () => {
  const p = P('d/x.txt');
  await fs.clearMetadata(p);
  // The answer for one key "k" holding V bytes takes V + 13 bytes; 4 MiB is the most a read takes.
  const largest = 4 * 1024 * 1024 - 13;
  const tooLarge = (bytes) => ({
    code: 'GenericFailure',
    message: `invalid argument: metadata too large: the path's metadata would take ${bytes} bytes as the service sends it, over the limit of 4194304 bytes (4 MiB)`,
  });
  await h.ctl('DELETE', '/log');
  await assert.rejects(fs.setMetadata(p, { k: 'v'.repeat(largest + 1) }), tooLarge(4194305));
  assert.deepStrictEqual(await requests('SetXattrs'), [], 'nothing is sent');
  await fs.setMetadata(p, { k: 'v'.repeat(largest) });
  assert.strictEqual((await fs.getMetadata(p)).k.length, largest);

  // What the path holds already counts; what a set removes does not.
  await fs.setMetadata(p, { k: 'v'.repeat(3 * 1024 * 1024) });
  await assert.rejects(fs.setMetadata(p, { l: 'w'.repeat(1024 * 1024) }), tooLarge(4194328));
  await fs.setMetadata(p, { k: null, l: 'w'.repeat(1024 * 1024) });
  assert.deepStrictEqual(Object.keys(await fs.getMetadata(p)).sort(), ['l', 'org', 'repo']);
  await fs.clearMetadata(p);
});

test("the service's refusals become error numbers", async () => {
  // [gRPC status, errno]
  const codes = [
    ['INVALID_ARGUMENT', 22],
    ['NOT_FOUND', 61],
    ['ALREADY_EXISTS', 17],
    ['PERMISSION_DENIED', 1],
    ['UNAUTHENTICATED', 1],
    ['OUT_OF_RANGE', 7],
    ['FAILED_PRECONDITION', 5],
  ];
  for (const [method, call] of [
    ['SetXattrs', () => fs.setMetadata(P('a.txt'), { k: 'v' })],
    ['GetXattrs', () => fs.getMetadata(P('a.txt'))],
    ['ClearXattrs', () => fs.clearMetadata(P('a.txt'))],
  ]) {
    for (const [code, errno] of codes) {
      await h.ctl('POST', '/faults', { method, code, message: 'refused' });
      await assert.rejects(call(), { code: 'GenericFailure', message: `posix errno ${errno}` }, `${method} ${code}`);
    }
  }
  // A value that is not UTF-8 is refused by the client as a broken answer (INTERNAL), before the
  // inode layer could look at it.
  await h.ctl('POST', '/faults', { method: 'GetXattrs', non_utf8_xattr: true });
  await assert.rejects(fs.getMetadata(P('a.txt')), { code: 'GenericFailure', message: 'posix errno 5' });
});
