'use strict';
// Configurations the constructor accepts but whose organisation cannot be opened (an endpoint
// that is not a URL, an API key no header can carry): the instance is built without the
// organisation, the refusal reaches the log callback, and paths under the organisation say
// why they are missing.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const { TolvFileSystem } = require('..');
const { setup, limit } = require('../emulator/testing');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

let h;
test.before(async () => {
  h = await setup();
  await h.ctl('POST', '/repos', { org: 'acme', name: 'r', files: { 'a.txt': 'a' } });
});
// The instances hold log callbacks, which keep the process alive until they are collected.
test.after(async () => {
  h.close();
  for (let i = 0; i < 3; i++) {
    gc();
    await new Promise((r) => setTimeout(r, 50));
  }
});

// A log callback gathering into `records`. Made out here: a callback made where the instance
// is in a closure's scope would hold the instance, which holds the callback, for ever.
const gather = (records) => (r) => records.push(r);

// Polls `check` until it answers something truthy or the deadline passes (stretched as the
// machine runs slowly).
async function until(check, what, ms = 10000) {
  for (const l = limit(ms); ; ) {
    const got = check();
    if (got) return got;
    if (l.passed()) assert.fail(`no ${what} within ${l}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('an organisation whose configuration is refused is reported to onLog and named in not-found errors', async () => {
  const grpc = new URL(h.emu.endpoints.grpc_url);
  const api = new URL(h.emu.endpoints.api_base_url);
  const good = { apiKey: 'k-acme', apiBaseUrl: h.emu.endpoints.api_base_url, vcsUrl: h.emu.endpoints.grpc_url };
  const quoted = (url) => JSON.stringify(url).replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const vcs = (url) => new RegExp(`^the VCS URL ${quoted(url)} is not a URL with a scheme and a host: .+`);
  const base = (url) => new RegExp(`^the API base URL ${quoted(url)} is not a URL with a scheme and a host: .+`);
  const key = /^the API key holds a control character \(such as CR or LF\), which a request header cannot carry$/;
  // [what, the fields replaced, the reason expected]
  const cases = [
    ['vcsUrl without a scheme', { vcsUrl: grpc.host }, vcs(grpc.host)],
    ['vcsUrl that is no URL', { vcsUrl: 'not a url' }, vcs('not a url')],
    ['apiBaseUrl without a scheme', { apiBaseUrl: api.host }, base(api.host)],
    ['apiBaseUrl that is no URL', { apiBaseUrl: 'not a url' }, base('not a url')],
    // A password and a token in a URL that does not parse are never shown.
    ['vcsUrl with credentials', { vcsUrl: 'http://bob:PASSWORD@exa mple/?token=TOKEN' }, vcs('http://exa mple/')],
    ['vcsUrl with credentials, no slashes', { vcsUrl: 'bob:PASSWORD@exa mple#TOKEN' }, vcs('exa mple')],
    ['apiBaseUrl with credentials', { apiBaseUrl: 'http://alice:PASSWORD@[::1/?token=TOKEN' }, base('http://[::1/')],
    ['apiKey with CR LF', { apiKey: 'k-acme\r\nX-Injected: yes' }, key],
    ['apiKey with LF', { apiKey: 'k-acme\nX' }, key],
  ];
  for (const [what, fields, reason] of cases) {
    for (const logLevel of ['error', 'debug', undefined]) {
      const records = [];
      const config = { org: 'acme', repos: [], ...good, ...fields, telemetry: { logLevel } };
      const fs = new TolvFileSystem(config, gather(records));
      const refusal = await until(
        () => records.find((r) => r.level === 'ERROR'),
        `ERROR record for ${what} at ${logLevel}`,
      );
      assert.strictEqual(refusal.message, 'failed to create a tolv client for org acme. skipping...', what);
      assert.strictEqual(refusal.target, 'tolv_core::tolv_ll', what);
      assert.match(refusal.fields.error, reason, what);
      assert.ok(!JSON.stringify(records).includes('X-Injected'), `the key is never shown (${what})`);
      assert.ok(!/PASSWORD|TOKEN/.test(JSON.stringify(records)), `no URL's secret is shown (${what})`);

      for (const [call, path] of [
        [() => fs.readdir('/acme'), '/acme'],
        [() => fs.readText('/acme/r/a.txt'), '/acme/r/a.txt'],
      ]) {
        const err = await call().then(
          () => assert.fail(`${what}: ${path} was read`),
          (e) => e,
        );
        assert.strictEqual(err.code, 'GenericFailure');
        assert.ok(!/PASSWORD|TOKEN/.test(err.message), `${what}: ${err.message}`);
        const prefix = `path not found: ${JSON.stringify(path)} (organisation "acme" is not open: its configuration was refused: `;
        assert.ok(err.message.startsWith(prefix), `${what}: ${err.message}`);
        assert.match(err.message.slice(prefix.length, -1), reason, what);
        assert.ok(err.message.endsWith(')'), err.message);
      }
      assert.strictEqual(await fs.exists('/acme'), false);
      assert.deepStrictEqual(await fs.readdir('/'), []);
    }
  }
});

test('a good configuration gives no ERROR record, and a name never configured stays a plain not-found', async () => {
  const records = [];
  const fs = new TolvFileSystem(
    {
      org: 'acme',
      apiKey: 'k-acme',
      repos: [],
      apiBaseUrl: h.emu.endpoints.api_base_url,
      vcsUrl: h.emu.endpoints.grpc_url,
      telemetry: { logLevel: 'debug' },
    },
    gather(records),
  );
  assert.strictEqual(await fs.readText('/acme/r/a.txt'), 'a');
  await assert.rejects(fs.readdir('/other'), { code: 'GenericFailure', message: 'path not found: "/other"' });
  assert.deepStrictEqual(records.filter((r) => r.level === 'ERROR'), []);
});
