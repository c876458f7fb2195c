'use strict';
// Session addresses come from the service, and so from the network: one whose host or port a
// WebSocket client could not use as written is refused before any connection (nothing is
// resolved, nothing sent), and no message repeats a password or a whole overlong address.
const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const { TolvFileSystem } = require('..');
const { setup, clientConfig } = require('../emulator/testing');

let h;
let listener;
let fs;
test.before(async () => {
  h = await setup();
  await h.ctl('POST', '/repos', { org: 'acme', name: 'addressed', files: { 'a.txt': 'seed' } });
  listener = await rawListener();
  fs = new TolvFileSystem(clientConfig(h));
});
test.after(async () => {
  listener.close();
  await h.close();
});

// A plain TCP listener that records each connection's bytes up to the end of the request head,
// then refuses the upgrade.
async function rawListener() {
  const requests = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    const seen = { head: '' };
    requests.push(seen);
    socket.on('data', (chunk) => {
      seen.head += chunk.toString('latin1');
      if (seen.head.includes('\r\n\r\n')) socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
    });
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    port: server.address().port,
    requests,
    close() {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

// Joins the change with the service handing out `base` + "/v1/mp/{session}" as the session
// address; answers the failure's message and the requests the listener got meanwhile.
async function joinAt(base) {
  const { mp, control } = h.emu;
  const scheme = control.config.mp_scheme;
  mp.bases.crafted = base;
  control.config.mp_scheme = 'crafted';
  const before = listener.requests.length;
  try {
    await fs.editChange('addressed', 'main', null, true);
    return { message: null, requests: listener.requests.slice(before) };
  } catch (e) {
    // A connection refused by the listener may still be on its way in.
    await new Promise((r) => setTimeout(r, 50));
    return { message: e.message, requests: listener.requests.slice(before) };
  } finally {
    control.config.mp_scheme = scheme;
    delete mp.bases.crafted;
  }
}

test('addresses a client could use as written reach the listener with their Host', async () => {
  const port = listener.port;
  const cases = [
    [`ws://127.0.0.1:${port}`, `127.0.0.1:${port}`],
    [`ws://localhost:${port}`, `localhost:${port}`],
    [`ws://127.0.0.1:000${port}`, `127.0.0.1:${port}`],
  ];
  for (const [base, host] of cases) {
    const { message, requests } = await joinAt(base);
    // The listener's refusal, as the service's.
    assert.strictEqual(message, 'mp_connect on acme/addressed: http 403: Forbidden', base);
    assert.strictEqual(requests.length, 1, base);
    const head = requests[0].head.split('\r\n');
    assert.match(head[0], /^GET \/v1\/mp\/[0-9a-f]+\?token=[0-9a-f]+ HTTP\/1\.1$/, base);
    assert.deepStrictEqual(head.filter((l) => /^host:/i.test(l)), [`Host: ${host}`], base);
  }
});

test('crafted hosts and ports are refused before any connection', async (t) => {
  const port = listener.port;
  const HOST = /invalid URL: the host is not a host name, an IPv4 address or an IPv6 address in brackets"$/;
  const PORT = /invalid URL: the port is not a number from 1 to 65535"$/;
  const cases = [
    [`ws://127.0.0.1\0\r\nX-Injected: yes\r\nX-Other:${port}`, HOST],
    [`ws://127.0.0.1\r\nX-Injected: yes:${port}`, HOST],
    [`ws://127.0.0.1\nX-Injected: yes:${port}`, HOST],
    [`ws://127.0.0.1\rX-Injected: yes:${port}`, HOST],
    [`ws://127.0.0.1\r\n\r\nGET / HTTP/1.1\r\nX:${port}`, HOST],
    [`ws://127.0.0.1\0evil:${port}`, HOST],
    [`ws://127.0.0.1\0:${port}`, HOST],
    [`ws://127.0.0.1 :${port}`, HOST],
    [`ws://127.0.0.1\t:${port}`, HOST],
    [`ws://127.0.0.1%0d%0aX-Injected:${port}`, HOST],
    [`ws://127.1:${port}`, HOST],
    [`ws://0x7f000001:${port}`, HOST],
    [`ws://[127.0.0.1]:${port}`, HOST],
    [`ws://127.0.0.1:0`, PORT],
    [`ws://127.0.0.1:65536`, PORT],
    [`ws://127.0.0.1:${port + 65536}`, PORT],
    [`ws://127.0.0.1:${port + 4 * 65536}`, PORT],
    [`ws://127.0.0.1:${'9'.repeat(30)}`, PORT],
    [`ws://127.0.0.1:-${port}`, PORT],
  ];
  for (const [base, error] of cases) {
    const { message, requests } = await joinAt(base);
    const shown = JSON.stringify(base);
    assert.ok(message, `${shown} was joined`);
    assert.match(message, /^mp_connect on acme\/addressed: code: '[^']*', message: "WS connect to ws:\/\/.* failed: /, shown);
    assert.match(message, error, `${shown}: ${message}`);
    assert.doesNotMatch(message, /[\0\r\n]/, shown);
    assert.deepStrictEqual(requests, [], `${shown} reached the listener`);
  }
  t.diagnostic(`${cases.length} crafted addresses refused, none reached the listener`);
});

test('no message repeats a password or a whole overlong address', async (t) => {
  const port = listener.port;
  const long = 'x'.repeat(4 << 20);
  const cases = [
    `ws://alice:PW-SECRET@127.0.0.1:${port}`,
    `ws:/alice:PW-SECRET@127.0.0.1:${port}`,
    `ws:\\\\alice:PW-SECRET@127.0.0.1:${port}`,
    `ws:\\/alice:PW-SECRET@127.0.0.1:${port}`,
    `ws:alice:PW-SECRET@127.0.0.1:${port}`,
    `wss:///alice:PW-SECRET@127.0.0.1:${port}`,
    `ws://alice:PW-SECRET@127.0.0.1:${port}/${long}`,
    `ws://${long}:${port}`,
    `ws:/alice:PW-SECRET@${long}`,
  ];
  let longest = 0;
  for (const base of cases) {
    const { message, requests } = await joinAt(base);
    const shown = JSON.stringify(base.slice(0, 60));
    assert.ok(message, `${shown} was joined`);
    assert.match(message, /^mp_connect on acme\/addressed: code: '[^']*', message: "WS connect to .* failed: invalid URL: /, shown);
    assert.doesNotMatch(message, /PW-SECRET/, shown);
    assert.ok(message.length < 500, `${shown}: a message of ${message.length} characters`);
    assert.deepStrictEqual(requests, [], `${shown} reached the listener`);
    if (base.length > long.length) assert.match(message, / \(\d+ bytes in all\) failed: /, shown);
    longest = Math.max(longest, message.length);
  }
  t.diagnostic(`${cases.length} addresses with user information or over 4 MiB, longest message ${longest} characters`);
});
