'use strict';
// The constructor of TolvFileSystem: which configurations it accepts and how it refuses the
// others. Every refusal is thrown synchronously.
const test = require('node:test');
const assert = require('node:assert');
const { TolvFileSystem } = require('..');

const base = () => ({ org: 'acme', apiKey: 'k-acme', repos: [] });
const ID = 'zyxwvutsrqponmlkzyxwvutsrqponmlk';

// Builds a configuration from the base by applying `edit` to a copy.
const edited = (edit) => {
  const c = base();
  edit(c);
  return c;
};

test('accepted configurations', () => {
  const accepted = {
    'only org, apiKey and an empty repos list': base(),
    'repositories in every start form': edited((c) => {
      c.repos = [
        { name: 'a' },
        { name: 'b', bookmark: 'main' },
        { name: 'c', changeId: ID, readOnly: true },
        { name: 'd', bookmark: undefined, changeId: undefined, readOnly: undefined },
      ];
    }),
    'mountedRepos "all"': edited((c) => (c.mountedRepos = 'all')),
    'mountedRepos empty': edited((c) => (c.mountedRepos = [])),
    'mountedRepos names, repeated': edited((c) => (c.mountedRepos = ['a', 'b', 'a'])),
    'undefined optional fields': edited((c) => {
      Object.assign(c, { mountedRepos: undefined, cache: undefined, apiBaseUrl: undefined });
      Object.assign(c, { vcsUrl: undefined, telemetry: undefined });
    }),
    'cache without diskCache': edited((c) => (c.cache = {})),
    'apiBaseUrl with /v1': edited((c) => (c.apiBaseUrl = 'http://127.0.0.1:1/v1')),
    'apiBaseUrl ending in /v1/': edited((c) => (c.apiBaseUrl = 'http://127.0.0.1:1/v1/')),
    'apiBaseUrl "/v1"': edited((c) => (c.apiBaseUrl = '/v1')),
    'vcsUrl': edited((c) => (c.vcsUrl = 'http://127.0.0.1:2')),
    'telemetry without onLog': edited((c) => (c.telemetry = { logLevel: 'nonsense' })),
    'unknown fields are ignored': edited((c) => (c.extra = 1)),
  };
  for (const [name, config] of Object.entries(accepted)) {
    assert.ok(new TolvFileSystem(config) instanceof TolvFileSystem, name);
    assert.ok(new TolvFileSystem(config, null) instanceof TolvFileSystem, `${name}, null onLog`);
  }
});

test('maxSizeBytes edge values', () => {
  const disk = (maxSizeBytes) =>
    edited((c) => (c.cache = { diskCache: { path: '/tmp/tolv-unused-cache', maxSizeBytes } }));
  for (const ok of [undefined, 0, -0, 1.5, 2.9, 2 ** 53, 2 ** 64, 1e30]) {
    assert.ok(new TolvFileSystem(disk(ok)), String(ok));
  }
  const refused = { '-1': -1, '-0.5': -0.5, NaN: NaN, inf: Infinity, '-inf': -Infinity };
  for (const [text, value] of Object.entries(refused)) {
    assert.throws(() => new TolvFileSystem(disk(value)), {
      code: 'InvalidArg',
      message: `disk_cache.max_size_bytes must be a non-negative finite number, got ${text}`,
    });
  }
  assert.throws(() => new TolvFileSystem(disk('10')), {
    code: 'NumberExpected',
    message: /on JsDiskCacheConfig\.maxSizeBytes on JsCacheConfig\.diskCache on JsTolvFileSystemConfig\.cache$/,
  });
});

test('refused configurations', () => {
  // [configuration, code, message (a string is compared whole, a RegExp matched)]
  const refused = [
    [edited((c) => delete c.org), 'InvalidArg', 'Missing field `org`'],
    [edited((c) => delete c.apiKey), 'InvalidArg', 'Missing field `apiKey`'],
    [edited((c) => (c.apiKey = undefined)), 'InvalidArg', 'Missing field `apiKey`'],
    [edited((c) => delete c.repos), 'InvalidArg', 'Missing field `repos`'],
    [edited((c) => (c.org = 7)), 'StringExpected', /^expected a string, got number 7 on JsTolvFileSystemConfig\.org$/],
    [edited((c) => (c.org = null)), 'StringExpected', /got null on JsTolvFileSystemConfig\.org$/],
    [edited((c) => (c.apiKey = null)), 'StringExpected', / on JsTolvFileSystemConfig\.apiKey$/],
    [edited((c) => (c.repos = 'a')), 'ArrayExpected', / on JsTolvFileSystemConfig\.repos$/],
    [edited((c) => (c.repos = null)), 'ArrayExpected', / on JsTolvFileSystemConfig\.repos$/],
    [edited((c) => (c.repos = [{}])), 'InvalidArg', 'Missing field `name` on JsTolvFileSystemConfig.repos'],
    [edited((c) => (c.repos = ['a'])), 'ObjectExpected', / on JsTolvFileSystemConfig\.repos$/],
    [
      edited((c) => (c.repos = [{ name: 'a' }, { name: 'b', bookmark: 5 }])),
      'StringExpected',
      /^expected a string, got number 5 on JsRepoConfig\.bookmark on JsTolvFileSystemConfig\.repos$/,
    ],
    [
      edited((c) => (c.repos = [{ name: 'b', bookmark: null }])),
      'StringExpected',
      /got null on JsRepoConfig\.bookmark on JsTolvFileSystemConfig\.repos$/,
    ],
    [
      edited((c) => (c.repos = [{ name: 'b', readOnly: 'yes' }])),
      'BooleanExpected',
      / on JsRepoConfig\.readOnly on JsTolvFileSystemConfig\.repos$/,
    ],
    [
      edited((c) => (c.mountedRepos = 5)),
      'InvalidArg',
      'Value is none of these types `Array<T>`, `String`,  on JsTolvFileSystemConfig.mountedRepos',
    ],
    [
      edited((c) => (c.mountedRepos = null)),
      'InvalidArg',
      'Value is none of these types `Array<T>`, `String`,  on JsTolvFileSystemConfig.mountedRepos',
    ],
    [edited((c) => (c.mountedRepos = ['a', 1])), 'StringExpected', / on JsTolvFileSystemConfig\.mountedRepos$/],
    [
      edited((c) => (c.mountedRepos = 'ALL')),
      'InvalidArg',
      'mountedRepos must be an array of repo names or the string "all", got "ALL"',
    ],
    [
      edited((c) => (c.mountedRepos = 'some "x"\n')),
      'InvalidArg',
      'mountedRepos must be an array of repo names or the string "all", got "some \\"x\\"\\n"',
    ],
    [edited((c) => (c.cache = null)), 'ObjectExpected', / on JsTolvFileSystemConfig\.cache$/],
    [
      edited((c) => (c.cache = { diskCache: {} })),
      'InvalidArg',
      'Missing field `path` on JsCacheConfig.diskCache on JsTolvFileSystemConfig.cache',
    ],
    [edited((c) => (c.apiBaseUrl = null)), 'StringExpected', / on JsTolvFileSystemConfig\.apiBaseUrl$/],
    [edited((c) => (c.vcsUrl = 1)), 'StringExpected', / on JsTolvFileSystemConfig\.vcsUrl$/],
    [
      edited((c) => (c.telemetry = { logLevel: 1 })),
      'StringExpected',
      / on JsTelemetryConfig\.logLevel on JsTolvFileSystemConfig\.telemetry$/,
    ],
    [
      edited((c) => (c.repos = [{ name: 'a', bookmark: 'main', changeId: 'not-an-id' }])),
      'InvalidArg',
      'bookmark and change_id are mutually exclusive',
    ],
    [
      edited((c) => (c.repos = [{ name: 'a', changeId: ID.slice(1) }])),
      'InvalidArg',
      `invalid reverse-hex change ID '${ID.slice(1)}': expected 16 bytes, got 15`,
    ],
    [
      edited((c) => (c.repos = [{ name: 'a', changeId: '0' + ID.slice(1) }])),
      'InvalidArg',
      `invalid reverse-hex change ID '0${ID.slice(1)}': invalid character: 0`,
    ],
    [
      // A character of two bytes is named whole.
      edited((c) => (c.repos = [{ name: 'a', changeId: 'é' + ID.slice(2) }])),
      'InvalidArg',
      `invalid reverse-hex change ID 'é${ID.slice(2)}': invalid character: é`,
    ],
    [
      edited((c) => (c.cache = { diskCache: { path: '' } })),
      'InvalidArg',
      'disk_cache.path must not be empty',
    ],
    [
      edited((c) => (c.cache = { diskCache: { path: '/tmp/tolv-cache\0x', maxSizeBytes: 1 } })),
      'InvalidArg',
      'disk_cache.path must not contain a NUL byte, got "/tmp/tolv-cache\\0x"',
    ],
    [null, 'ObjectExpected', /^expected an object, got null$/],
    [undefined, 'ObjectExpected', /^expected an object, got undefined$/],
  ];
  for (const [config, code, message] of refused) {
    assert.throws(
      () => new TolvFileSystem(config),
      (e) => {
        assert.ok(e instanceof Error);
        assert.strictEqual(e.code, code, `${e.message}`);
        if (typeof message === 'string') assert.strictEqual(e.message, message);
        else assert.match(e.message, message);
        return true;
      },
      JSON.stringify(config),
    );
  }
});

test('the first failure ends the conversion', () => {
  // apiKey is read before repos, so its absence wins over a broken repos list.
  assert.throws(() => new TolvFileSystem({ org: 'acme', repos: 5 }), {
    message: 'Missing field `apiKey`',
  });
  let readAfter = false;
  const config = { org: 'acme', apiKey: 'k', repos: [{}] };
  Object.defineProperty(config, 'vcsUrl', { get: () => ((readAfter = true), 'x') });
  assert.throws(() => new TolvFileSystem(config), { code: 'InvalidArg' });
  assert.strictEqual(readAfter, false);
});

test('an exception thrown by a getter of the configuration comes through unchanged', () => {
  const boom = new RangeError('from the getter');
  const config = base();
  Object.defineProperty(config, 'apiBaseUrl', { get: () => { throw boom; } });
  assert.throws(() => new TolvFileSystem(config), (e) => e === boom);
});

test('a log callback that is not a function is refused', () => {
  for (const onLog of [5, 'log', {}]) {
    assert.throws(
      () => new TolvFileSystem(base(), onLog),
      (e) => typeof e.code === 'string' && /threadsafe function/.test(e.message),
    );
  }
});
