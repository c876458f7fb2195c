'use strict';
// A session handshake that the service (or a proxy in front of it) refuses is the service's
// refusal, its body quoted: without the session token in any form (a body may repeat the
// request line, the URL or the token), with its control and invalid characters escaped, and cut
// with its length when it is long, whatever its length.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const { TolvFileSystem } = require('..');
const { setup, clientConfig } = require('../emulator/testing');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

// A token whose forms differ: as sent (percent-encoded), decoded, and encoded other ways.
const TOKEN = 'tok en/&=é+%~';

let h;
test.before(async () => {
  h = await setup();
  await h.ctl('POST', '/repos', { org: 'acme', name: 'refusals', files: { 'a.txt': 'seed' } });
  await h.ctl('POST', '/config', { mp_token: TOKEN });
});
test.after(async () => {
  await h.close();
  gc(); // an instance with a log callback keeps the process alive until it is collected
});

const head = 'mp_connect on acme/refusals: http ';
const hex = (s) => Buffer.from(s).toString('hex');
const lit = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

test('a refused handshake quotes the body without the token, escaped and cut', async () => {
  const records = [];
  const fs = new TolvFileSystem({ ...clientConfig(h), telemetry: { logLevel: 'debug' } }, (r) => records.push(r));
  // The token as the handshake carried it, from the service's log of the first attempt.
  await h.ctl('POST', '/faults', { method: 'MpConnect', status: 503, body: 'resting' });
  await assert.rejects(fs.editChange('refusals', 'main', null, true), { message: `${head}503: resting` });
  const [logged] = await h.ctl('GET', '/log?method=MpConnect');
  const sent = logged.path.slice(logged.path.indexOf('?token=') + '?token='.length);
  assert.strictEqual(sent, 'tok%20en%2F%26%3D%C3%A9%2B%25~');
  const forms = [
    TOKEN,
    sent,
    sent.replace(/%[0-9A-F]{2}/g, (m) => m.toLowerCase()),
    encodeURIComponent(TOKEN),
    new URLSearchParams({ token: TOKEN }).toString().slice('token='.length), // "+" for the blank
    encodeURIComponent(encodeURIComponent(TOKEN)),
  ];
  const total = (body) => Buffer.byteLength(body);
  const filler = 'x'.repeat(4090);

  const cases = [
    // A proxy that repeats the request: request line and headers.
    ['the request echoed', { status: 503, body: 'cannot route {request}' },
      new RegExp(lit(`${head}503: cannot route GET /v1/mp/`) + '[0-9a-f]+' +
        lit('?token=[REDACTED] HTTP/1.1\\r\\nHost: ') + '[^\\\\]+' + lit('\\r\\nUpgrade: websocket\\r\\n'))],
    ['the URL echoed', { status: 401, body: 'no session at {url}' },
      new RegExp(lit(`${head}401: no session at /v1/mp/`) + '[0-9a-f]+' + lit('?token=[REDACTED]') + '$')],
    ['the token named, decoded', { status: 403, body: 'token "{token}" revoked' }, `${head}403: token "[REDACTED]" revoked`],
    ['the token in other encodings', { status: 403, body: forms.slice(2).join(' | ') },
      `${head}403: [REDACTED] | [REDACTED] | [REDACTED] | [REDACTED]`],
    ['the query decoded whole', { status: 400, body: `bad query: room=7&token=${TOKEN}&x=1` },
      `${head}400: bad query: room=7&token=[REDACTED]&x=1`],
    ['control characters', { status: 503, body: 'a\0b\x1b[31mred\x07\r\nWARN forged line\u202e!\t\u2028' },
      `${head}503: a\\0b\\u{1b}[31mred\\u{7}\\r\\nWARN forged line\\u{202e}!\\t\\u{2028}`],
    ['invalid UTF-8', { status: 401, body_hex: '6f6b20ff20c3282021' }, `${head}401: ok \\xFF \\xC3( !`],
    ['a body that ends mid-character', { status: 503, body_hex: hex('cut at é').slice(0, -2) }, `${head}503: cut at \\xC3`],
    ['an empty body', { status: 502, body: '' }, `${head}502: Bad Gateway`],
    // Long bodies: cut between characters, with the whole length.
    ['a body cut mid-character', { status: 503, body: 'a' + 'é'.repeat(3000) },
      `${head}503: a${'é'.repeat(2047)}… (6001 bytes in all)`],
    ['a token across the cut', { status: 503, body: filler + '{token}' },
      `${head}503: ${filler}… (${4090 + total(TOKEN)} bytes in all)`],
    ['a 10 MiB body', { status: 503, body: '{token} ', pad: 10 << 20 },
      `${head}503: [REDACTED] ${'x'.repeat(4096 - 11)}… (${total(TOKEN) + 1 + (10 << 20)} bytes in all)`],
  ];
  for (const [name, fault, want] of cases) {
    await h.ctl('POST', '/faults', { method: 'MpConnect', ...fault });
    const e = await fs.editChange('refusals', 'main', null, true).then(() => null, (err) => err);
    assert.ok(e, `${name}: the join succeeded`);
    if (want instanceof RegExp) assert.match(e.message, want, name);
    else assert.strictEqual(e.message, want, name);
    for (const f of forms) assert.ok(!e.message.includes(f), `${name}: the message holds ${JSON.stringify(f)}: ${e.message}`);
    assert.doesNotMatch(e.message, /[\0-\x08\x0a-\x1f\x7f\u202e]/, name);
  }
  // The token works: the service answers again and the same instance joins.
  await fs.editChange('refusals', 'main', null, true);
  await fs.writeText('/acme/refusals/after.txt', 'joined');

  assert.ok(records.length > 0);
  for (const f of forms) {
    const hit = records.find((r) => JSON.stringify(r).includes(f) || String(r.message).includes(f));
    assert.strictEqual(hit, undefined, `a record holds ${JSON.stringify(f)}: ${JSON.stringify(hit)}`);
  }
});
