'use strict';
// How methods are called: argument conversions throw synchronously, everything after them
// settles the Promise; a call keeps its instance alive and a failed conversion keeps nothing.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const { TolvFileSystem } = require('..');
const { setup } = require('../emulator/testing');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

// Paths under an organisation the instance does not serve fail without any request.
const newFs = () => new TolvFileSystem({ org: 'acme', apiKey: 'k-acme', repos: [] });

// An instance of organisation "acme" on a fresh emulator whose repository listing answers
// after `delayMs`.
async function slowListing(delayMs) {
  const h = await setup();
  await h.ctl('POST', '/repos', { org: 'acme', name: 'site', files: { 'a.txt': 'a' } });
  await h.ctl('POST', '/faults', { method: 'ListRepos', delay_ms: delayMs });
  const config = {
    org: 'acme',
    apiKey: 'k-acme',
    repos: [],
    apiBaseUrl: h.emu.endpoints.api_base_url,
    vcsUrl: h.emu.endpoints.grpc_url,
  };
  return { h, config };
}

test('argument conversion failures throw synchronously with the conversion status', () => {
  const fs = newFs();
  // [method, arguments, code]
  const cases = [
    ['readBytes', [5], 'StringExpected'],
    ['readBytes', [], 'StringExpected'],
    ['readText', ['/p', 5], 'StringExpected'],
    ['readText', ['/p', {}], 'StringExpected'],
    ['writeText', ['/p', null], 'StringExpected'],
    ['writeBytes', ['/p', 'not a buffer'], 'InvalidArg'],
    ['appendBytes', ['/p', [1, 2]], 'InvalidArg'],
    ['mkdir', ['/p', { recursive: true }], 'BooleanExpected'],
    ['rm', ['/p', true, 'yes'], 'BooleanExpected'],
    ['cp', ['/a', 5], 'StringExpected'],
    ['link', [1, 2], 'StringExpected'],
    ['chmod', ['/p', '755'], 'NumberExpected'],
    ['utimes', ['/p', 0, null], 'NumberExpected'],
    ['setMetadata', ['/p', { a: 1 }], 'StringExpected'],
    ['setMetadata', ['/p', 5], 'ObjectExpected'],
    ['newChange', ['repo', 5], 'StringExpected'],
    ['editChange', ['repo', null, null, 'true'], 'BooleanExpected'],
    ['listChanges', ['repo', '10'], 'NumberExpected'],
    ['moveBookmark', ['repo', 'main'], 'StringExpected'],
    ['mpPeerCount', [null], 'StringExpected'],
    ['resolvePath', ['/a'], 'StringExpected'],
    ['mpSubscribe', [3, () => {}], 'StringExpected'],
  ];
  for (const [method, args, code] of cases) {
    let result;
    assert.throws(
      () => (result = fs[method](...args)),
      (e) => e instanceof Error && e.code === code,
      `${method}(${args.map(String).join(', ')})`,
    );
    assert.strictEqual(result, undefined);
  }
});

test('failures after the conversion reject the Promise', async () => {
  const fs = newFs();
  const cases = [
    [() => fs.readBytes('/nowhere/missing'), 'GenericFailure'],
    [() => fs.readText('/nowhere/missing', 'HEX'), 'GenericFailure', "unsupported encoding: 'HEX'"],
    [() => fs.readText('/nowhere/missing', ''), 'GenericFailure', "unsupported encoding: ''"],
    [() => fs.writeText('/nowhere/f', 'abc', 'hex'), 'GenericFailure', 'invalid hex: invalid hex string'],
    [() => fs.appendText('/nowhere/f', 'QQ=', 'base64'), 'GenericFailure', 'invalid base64: invalid base64 string'],
    [
      () => fs.writeText('/nowhere/f', '\u20ac', 'latin1'),
      'GenericFailure',
      'invalid latin1: string contains characters outside Latin-1 range',
    ],
    [
      () => fs.writeText('/nowhere/f', 'caf\u00e9', 'ascii'),
      'GenericFailure',
      'invalid ascii: string contains non-ASCII characters',
    ],
  ];
  for (const [call, code, message] of cases) {
    const p = call();
    assert.ok(p instanceof Promise);
    const e = await p.then(() => assert.fail('resolved'), (x) => x);
    assert.ok(e instanceof Error);
    assert.strictEqual(e.code, code);
    if (message) assert.strictEqual(e.message, message);
  }
});

test('optional arguments given as null or undefined are absent', async () => {
  const h = await setup();
  try {
    await h.ctl('POST', '/repos', { org: 'acme', name: 'site', files: { 'a.txt': 'caf\u00e9', 'd/b.txt': 'b' } });
    const fs = new TolvFileSystem({
      org: 'acme',
      apiKey: 'k-acme',
      repos: [],
      apiBaseUrl: h.emu.endpoints.api_base_url,
      vcsUrl: h.emu.endpoints.grpc_url,
    });
    // How a call settles, or what it throws.
    const outcome = async (call) => {
      try {
        return { value: await call() };
      } catch (e) {
        return { code: e.code, message: e.message };
      }
    };
    // Each row: the call with its optional arguments left out, then given as null and as
    // undefined. None of them changes what the next one sees: the mkdir and the rm lack their
    // recursion, newChange and editChange a revision, and listChanges its limit.
    const rows = [
      ['readText', '/acme/site/a.txt'],
      ['readText', '/acme/site/missing'],
      ['mkdir', '/acme/site/e/f'],
      ['rm', '/acme/site/d'],
      ['listChanges', 'site'],
      ['newChange', 'site'],
      ['editChange', 'site'],
    ];
    for (const [method, first] of rows) {
      const leftOut = await outcome(() => fs[method](first));
      for (const absent of [null, undefined]) {
        const given = await outcome(() => fs[method](first, absent, absent, absent));
        assert.deepStrictEqual(given, leftOut, `${method}(${absent})`);
      }
    }
  } finally {
    await h.close();
  }
});

test('the synchronous methods return directly', () => {
  const fs = newFs();
  const paths = fs.getAllPaths();
  assert.deepStrictEqual(paths, []);
  assert.notStrictEqual(fs.getAllPaths(), paths);
  assert.throws(() => fs.mpSubscribe('repo', () => {}), {
    code: 'InvalidArg',
    message:
      'multiplayer events require an active multiplayer session \u2014 call editChange with multiplayer: true first',
  });
});

test('calls on one instance run side by side', async () => {
  const fs = newFs();
  const all = await Promise.allSettled(Array.from({ length: 200 }, (_, i) => fs.readBytes(`/nowhere/${i}`)));
  assert.ok(all.every((r) => r.status === 'rejected' && r.reason.code === 'GenericFailure'));
});

// Resolves once `registry` has seen the collection of the object registered under `token`.
async function collected(seen, token, rounds = 50) {
  for (let i = 0; i < rounds && !seen.has(token); i++) {
    gc();
    await new Promise((r) => setImmediate(r));
  }
  return seen.has(token);
}

test('an instance whose call failed to convert can be collected', async () => {
  const seen = new Set();
  const registry = new FinalizationRegistry((t) => seen.add(t));
  (() => {
    const fs = newFs();
    registry.register(fs, 'dropped');
    assert.throws(() => fs.readBytes(1));
    assert.throws(() => fs.writeBytes('/p', 'no'));
  })();
  assert.ok(await collected(seen, 'dropped'));
});

test('a slow call does not hold up a fast one', async () => {
  const { h, config } = await slowListing(800);
  try {
    const fs = new TolvFileSystem(config);
    const order = [];
    const slow = fs.readdir('/acme').then((names) => order.push(['slow', names]));
    const fast = fs.readBytes('/nowhere/x').catch((e) => order.push(['fast', e.code]));
    await Promise.all([slow, fast]);
    assert.deepStrictEqual(order, [['fast', 'GenericFailure'], ['slow', ['site']]]);
  } finally {
    await h.close();
  }
});

test('an instance is kept while a call on it runs, and let go once it settled', async () => {
  const { h, config } = await slowListing(600);
  try {
    const seen = new Set();
    const registry = new FinalizationRegistry((t) => seen.add(t));
    let pending;
    (() => {
      const fs = new TolvFileSystem(config);
      registry.register(fs, 'busy');
      pending = fs.readdir('/acme');
    })();
    let settled = false;
    pending.then(() => (settled = true));
    while (!settled) {
      gc();
      await new Promise((r) => setTimeout(r, 20));
      assert.ok(settled || !seen.has('busy'), 'collected while its call ran');
    }
    assert.deepStrictEqual(await pending, ['site']);
    assert.ok(await collected(seen, 'busy'));
  } finally {
    await h.close();
  }
});
