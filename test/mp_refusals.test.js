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

// What a reader can make of a text by undoing one escaping, leniently, wherever it applies; texts
// read from different places are kept apart by a "\x01".
const undo = {
  JSON: (s) => s.replace(/\\u([0-9a-fA-F]{4})|\\([\\/"bfnrt])/g, (m, hex, c) =>
    hex ? String.fromCharCode(parseInt(hex, 16)) : { b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' }[c] ?? c),
  HTML: (s) => s.replace(/&(#[xX][0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);?/g, (m, ref) => {
    if (ref[0] === '#') return String.fromCodePoint(Math.min(parseInt(ref.replace(/^#[xX]?/, ''), /^#[xX]/.test(ref) ? 16 : 10), 0x10ffff));
    return { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", sol: '/', plus: '+', equals: '=', nbsp: ' ' }[ref.toLowerCase()] ?? m;
  }),
  percent: (s) => Buffer.from(s.replace(/\+/g, ' ').replace(/%([0-9a-fA-F]{2})/g, (m, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString(),
  base64: (s) => (s.replace(/\s/g, '').match(/[A-Za-z0-9+/_-]+/g) ?? [])
    .flatMap((run) => [0, 1, 2, 3].map((k) => Buffer.from(run.slice(k), 'base64').toString('latin1'))).join('\x01'),
  hex: (s) => (s.match(/[0-9a-fA-F]+/g) ?? [])
    .flatMap((run) => [0, 1].map((k) => Buffer.from(run.slice(k), 'hex').toString('latin1'))).join('\x01'),
};
const plain = (s) => s.toLowerCase().replace(/[\s+]/g, '');

// The first decoding, or two in a row, by which a reader gets `secret` out of `text` (ignoring
// letter case, blanks, line breaks and "+"); null when none does.
function recoveredBy(text, secret) {
  const wanted = plain(secret);
  if (plain(text).includes(wanted)) return 'as it stands';
  for (const [first, undoFirst] of Object.entries(undo)) {
    const once = undoFirst(text);
    if (plain(once).includes(wanted)) return first;
    for (const [second, undoSecond] of Object.entries(undo)) {
      if (plain(undoSecond(once)).includes(wanted)) return `${first}, then ${second}`;
    }
  }
  return null;
}

// However the body escapes the token, as servers and proxies variously do, neither the message
// nor a log record holds it, or its secret part, in a form a reader can turn back into it.
test('a refused handshake hides the token in any escaping', async () => {
  const unit = (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0');
  const named = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '/': '&sol;', '+': '&plus;', '=': '&equals;' };
  // [name, form of the token, hidden whole (else a base64 form, whose padding or neighbours show)]
  const forms = [
    ['JSON, \\/ for /', (t) => JSON.stringify(t).slice(1, -1).replaceAll('/', '\\/'), true],
    ['JSON, & < > as \\u', (t) => JSON.stringify(t).slice(1, -1).replace(/[&<>]/g, unit), true],
    ['JSON, every character \\uXXXX', (t) => t.split('').map(unit).join(''), true],
    ['HTML, named', (t) => t.replace(/[&<>/+=]/g, (c) => named[c]), true],
    ['HTML, decimal', (t) => [...t].map((c) => `&#${c.codePointAt(0)};`).join(''), true],
    ['HTML, hexadecimal', (t) => [...t].map((c) => `&#x${c.codePointAt(0).toString(16)};`).join(''), true],
    ['upper-cased', (t) => t.toUpperCase(), true],
    ['split by CR LF', (t) => `${t.slice(0, 10)}\r\n${t.slice(10)}`, true],
    ['form-encoded', (t) => new URLSearchParams({ t }).toString().slice(2), true],
    ['base64', (t) => Buffer.from(t).toString('base64'), false],
    ['base64url', (t) => Buffer.from(t).toString('base64url'), false],
    ['in base64 after "user:"', (t) => Buffer.from(`user:${t}`).toString('base64'), false],
  ];
  const tokens = [
    ['tOk3n/SECRET+a b&c<d>=', 'SECRET'],
    ['q7SECRET/Xk+9zR2w==', 'SECRET'],
    ['9f86d081884c7d659a2feaa0c55ad015', '884c7d659a2f'],
  ];
  const records = [];
  const fs = new TolvFileSystem({ ...clientConfig(h), telemetry: { logLevel: 'debug' } }, (r) => records.push(r));
  try {
    for (const [token, secret] of tokens) {
      // New sessions are given this token.
      await h.ctl('POST', '/config', { mp_token: token });
      for (const [name, form, whole] of forms) {
        const what = `${name} of ${token}`;
        await h.ctl('POST', '/faults', { method: 'MpConnect', status: 403, body: `denied: ${form(token)} (see logs)` });
        const e = await fs.editChange('refusals', 'main', null, true).then(() => null, (err) => err);
        assert.ok(e, `${what}: the join succeeded`);
        const log = await h.ctl('GET', '/log?method=MpConnect');
        assert.ok(new URL(log.at(-1).path, 'ws://x').searchParams.get('token') === token, `${what}: another token was sent`);
        if (whole) assert.strictEqual(e.message, `${head}403: denied: [REDACTED] (see logs)`, what);
        else assert.match(e.message, new RegExp(`^${lit(`${head}403: denied: `)}[A-Za-z0-9+/]*${lit('[REDACTED]')}[A-Za-z0-9+/=]* ${lit('(see logs)')}$`), what);
        for (const part of [token, secret]) {
          assert.strictEqual(recoveredBy(e.message, part), null, `${what}: the message gives ${part} away: ${e.message}`);
        }
      }
    }
  } finally {
    await h.ctl('POST', '/config', { mp_token: TOKEN });
  }
  assert.ok(records.length > 0);
  for (const r of records) {
    const text = JSON.stringify(r);
    for (const [token, secret] of tokens) {
      for (const part of [token, secret]) assert.strictEqual(recoveredBy(text, part), null, `a record gives ${part} away: ${text}`);
    }
  }
});
