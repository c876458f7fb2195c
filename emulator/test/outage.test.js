'use strict';
// The fault controls a fault campaign steers: answers lost after the call took effect, the
// counts of faults taken, a change's committed files, and outages of the service's listeners.
const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const { status } = require('@grpc/grpc-js');
const { setup, chid, until } = require('../testing');

// The test's own gRPC client backs off after refused connections; try until it is back.
async function eventually(fn) {
  for (let i = 0; ; i++) {
    try {
      return await fn();
    } catch (e) {
      if (i >= 100) throw e;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

async function withRepo(t) {
  const s = await setup();
  t.after(() => s.close());
  s.repo = await s.ctl('POST', '/repos', { org: 'acme', name: 'r', files: { 'a.txt': 'a' } });
  s.head = (await s.ctl('GET', `/repos/${s.repo.id}`)).changes[0];
  return s;
}

const refused = (hostPort) =>
  new Promise((resolve) => {
    const [host, port] = hostPort.replace(/^\w+:\/\//, '').split(':');
    const c = net.connect(Number(port), host);
    c.once('connect', () => {
      c.destroy();
      resolve(false);
    });
    c.once('error', (e) => resolve(e.code === 'ECONNREFUSED'));
  });

test('an answer lost after the call: the change moved on, the caller got the status', async (t) => {
  const s = await withRepo(t);
  const before = await s.ctl('GET', `/repos/${s.repo.id}/changes/${s.head}`);
  await s.ctl('POST', '/faults', { method: 'ApplyOps', code: 'UNAVAILABLE', after: true });
  const op = { repo_id: s.repo.id, change_id: chid(s.head), expected_last_op_id: before.last_op_id, ops: [{ create_file: { path: 'b.txt', content: Buffer.from('b') } }] };
  await assert.rejects(s.call('ApplyOps', op), (e) => e.code === status.UNAVAILABLE && /answer of ApplyOps lost/.test(e.details));
  const after = await s.ctl('GET', `/repos/${s.repo.id}/changes/${s.head}`);
  assert.strictEqual(after.last_op_id, before.last_op_id + 1);
  assert.ok(after.files['b.txt']);
  // The retry of the same request is refused for its stale operation id.
  await assert.rejects(s.call('ApplyOps', op), (e) => e.code === status.ABORTED);
  // The working tree has the file, the commit does not until a snapshot.
  const committed = await s.ctl('GET', `/repos/${s.repo.id}/changes/${s.head}?committed=1`);
  assert.deepStrictEqual(Object.keys(committed.files), ['a.txt']);
  await s.call('SnapshotChange', { repo_id: s.repo.id, change_id: chid(s.head) });
  const snapped = await s.ctl('GET', `/repos/${s.repo.id}/changes/${s.head}?committed=1`);
  assert.deepStrictEqual(Object.keys(snapped.files).sort(), ['a.txt', 'b.txt']);
});

test('faults taken are counted by method and tag; pending ones are listed', async (t) => {
  const s = await withRepo(t);
  const req = { repo_id: s.repo.id, ref_name: 'refs/heads/main' };
  await s.ctl('POST', '/faults', [
    { method: 'ResolveRef', code: 'INTERNAL' },
    { method: 'ResolveRef', delay_ms: 1, times: 2 },
    { method: 'ResolveRef', code: 'UNAVAILABLE', tag: 'mine' },
    { method: 'GetRepo', status: 503 },
    { method: 'GetCommit', code: 'DEADLINE_EXCEEDED' },
  ]);
  await assert.rejects(s.call('ResolveRef', req));
  await s.call('ResolveRef', req);
  await s.call('ResolveRef', req);
  await assert.rejects(s.call('ResolveRef', req));
  assert.strictEqual((await s.rest('GET', '/acme/r')).status, 503);
  const f = await s.ctl('GET', '/faults');
  assert.deepStrictEqual(f.taken, { ResolveRef: { INTERNAL: 1, delay: 2, mine: 1 }, GetRepo: { 'status:503': 1 } });
  assert.deepStrictEqual(f.pending, { GetCommit: 1 });
  await s.ctl('DELETE', '/faults');
  assert.deepStrictEqual((await s.ctl('GET', '/faults')).pending, {});
  await s.ctl('POST', '/reset');
  assert.deepStrictEqual((await s.ctl('GET', '/faults')).taken, {});
});

test('an outage refuses connections on the service ports, then serves the same state again', async (t) => {
  const s = await withRepo(t);
  const { grpc, api_base_url: rest } = s.emu.endpoints;
  const req = { repo_id: s.repo.id, ref_name: 'refs/heads/main' };
  const head = await s.call('ResolveRef', req);
  // A call in progress loses its connection, as when the service's process vanishes.
  await s.ctl('POST', '/faults', { method: 'ResolveRef', delay_ms: 5000 });
  const calls = (await s.ctl('GET', '/log?method=ResolveRef')).length;
  const inFlight = s.call('ResolveRef', req).then(() => null, (e) => e);
  await until('the call in progress', async () => (await s.ctl('GET', '/log?method=ResolveRef')).length > calls);
  assert.deepStrictEqual(await s.ctl('POST', '/outage', {}), { down: true, since_ms: (await s.ctl('GET', '/outage')).since_ms });
  const dropped = await inFlight;
  assert.ok(dropped?.code === status.UNAVAILABLE && /Connection dropped/.test(dropped.details), String(dropped));
  assert.ok(await refused(grpc));
  assert.ok(await refused(rest));
  await assert.rejects(s.call('ResolveRef', req), (e) => e.code === status.UNAVAILABLE);
  // The control API stays up.
  assert.strictEqual((await s.ctl('GET', `/repos/${s.repo.id}`)).name, 'r');
  assert.deepStrictEqual(await s.ctl('DELETE', '/outage'), { down: false, since_ms: null });
  assert.ok(!(await refused(grpc)));
  assert.deepStrictEqual(await eventually(() => s.call('ResolveRef', req)), head);
  assert.strictEqual((await s.rest('GET', '/acme/r')).status, 200);

  // With `ms` it ends by itself.
  const started = Date.now();
  await s.ctl('POST', '/outage', { ms: 300 });
  assert.ok(await refused(grpc));
  while ((await s.ctl('GET', '/outage')).down) await new Promise((r) => setTimeout(r, 20));
  assert.ok(Date.now() - started >= 300);
  assert.deepStrictEqual(await eventually(() => s.call('ResolveRef', req)), head);
  const r = await fetch(`${s.emu.endpoints.control}/outage`, { method: 'POST', body: JSON.stringify({ ms: -1 }) });
  assert.strictEqual(r.status, 400);
});

// ---- an outage whatever the service holds ----
// An outage cuts every connection, whatever it is waiting for: a handshake or a call a fault
// holds, a stream or an answer the client stopped reading, an idle keep-alive connection, an
// upgrade request still arriving, an open session. It answers at once, ends in its time, and
// then the ports serve again and a session can be joined.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const grpcJs = require('@grpc/grpc-js');
const WebSocket = require('ws');
const { VCSService, cid, makeCa } = require('../testing');
const { stretch } = require('../../scripts/lib/slowness');

const OUTAGE_MS = 1000;
// What an outage may take beyond its length, the cutting of what is held included.
const OUTAGE_SLACK_MS = 1000;

// Resolves with how `emitter` ended: the first of `events` it emits, by name.
const firstOf = (emitter, events) =>
  new Promise((resolve) => {
    for (const ev of events) emitter.once(ev, () => resolve(ev));
  });

// A session request of the repository's head change: {session, url}.
async function sessionOf(s) {
  const r = await s.rest('POST', `/acme/r/changes/${s.head}/mp`);
  assert.strictEqual(r.status, 200, JSON.stringify(r.body));
  return { session: r.body.session_uri.split('/').at(-1), url: `${r.body.session_uri}?token=${r.body.token}` };
}

// A session client, resolving once the server's first frame arrived.
async function join(s, t) {
  const { session, url } = await sessionOf(s);
  const ws = new WebSocket(url);
  t.after(() => ws.terminate());
  const how = await Promise.race([
    firstOf(ws, ['message', 'error', 'close']),
    new Promise((r) => setTimeout(r, 10_000, 'no answer in 10 s')),
  ]);
  assert.strictEqual(how, 'message', 'joining the session');
  return { session, ws };
}

// Resolves once the log holds a call of `method` not answered yet.
const held = (s, method) =>
  until(`a held ${method}`, async () => (await s.ctl('GET', `/log?method=${method}`)).some((e) => e.status === undefined));

// What an outage is begun during: each sets it up in `s` and answers {ended, after?}: a promise
// of how it ended, and what the client does once the outage is over.
const HELD = {
  'a session handshake held by a fault': async (s, t) => {
    const { url } = await sessionOf(s);
    await s.ctl('POST', '/faults', { method: 'MpConnect', delay_ms: 10_000 });
    const ws = new WebSocket(url);
    ws.on('error', () => {});
    t.after(() => ws.terminate());
    const ended = firstOf(ws, ['open', 'close']);
    await held(s, 'MpConnect');
    return { ended };
  },
  'a session request held by a fault': async (s) => {
    await s.ctl('POST', '/faults', { method: 'CreateMpSession', delay_ms: 10_000 });
    const ended = s.rest('POST', `/acme/r/changes/${s.head}/mp`).then((r) => `status ${r.status}`, () => 'failed');
    await held(s, 'CreateMpSession');
    return { ended };
  },
  'a REST call held by a fault': async (s) => {
    await s.ctl('POST', '/faults', { method: 'GetRepo', delay_ms: 10_000 });
    const ended = s.rest('GET', '/acme/r').then((r) => `status ${r.status}`, () => 'failed');
    await held(s, 'GetRepo');
    return { ended };
  },
  'a REST answer that never ends, unread': async (s, t) => {
    await s.ctl('POST', '/faults', { method: 'GetRepo', endless_body: true });
    const res = await new Promise((resolve, reject) => {
      http.get(`${s.emu.endpoints.rest}/acme/r`, { headers: { authorization: 'Bearer k-acme' } }, resolve).once('error', reject);
    });
    res.pause();
    res.on('error', () => {});
    t.after(() => res.destroy());
    // A reader that stopped sees the cut only once it reads on, past what had arrived.
    return { ended: firstOf(res.socket, ['close']), after: () => res.resume() };
  },
  'an idle keep-alive connection': async (s, t) => {
    const agent = new http.Agent({ keepAlive: true });
    t.after(() => agent.destroy());
    let socket;
    await new Promise((resolve, reject) => {
      const req = http.get(`${s.emu.endpoints.rest}/acme/r`, { agent, headers: { authorization: 'Bearer k-acme' } }, (res) => {
        res.resume();
        res.once('end', resolve);
      });
      req.once('socket', (sock) => (socket = sock));
      req.once('error', reject);
    });
    socket.on('error', () => {});
    return { ended: firstOf(socket, ['close']) };
  },
  'an upgrade request still arriving': async (s, t) => {
    const { session } = await sessionOf(s);
    const { hostname, port } = new URL(s.emu.endpoints.api_base_url);
    const socket = net.connect(Number(port), hostname);
    socket.on('error', () => {});
    t.after(() => socket.destroy());
    assert.strictEqual(await firstOf(socket, ['connect', 'close']), 'connect');
    socket.write(`GET /v1/mp/${session} HTTP/1.1\r\nHost: ${hostname}\r\nUpgrade: websocket\r\n`);
    return { ended: firstOf(socket, ['close']) };
  },
  'a gRPC call held by a fault': async (s) => {
    await s.ctl('POST', '/faults', { method: 'ResolveRef', delay_ms: 10_000 });
    const ended = s.call('ResolveRef', { repo_id: s.repo.id, ref_name: 'refs/heads/main' })
      .then(() => 'answered', (e) => `status ${e.code}`);
    await held(s, 'ResolveRef');
    return { ended };
  },
  'a blob stream the client stopped reading': async (s, t) => {
    const files = (await s.ctl('GET', `/repos/${s.repo.id}/changes/${s.head}`)).files;
    await s.ctl('POST', '/faults', { method: 'GetBlob', endless_chunks: true });
    const client = new VCSService(s.emu.endpoints.grpc, grpcJs.credentials.createInsecure());
    t.after(() => client.close());
    const md = new grpcJs.Metadata();
    md.set('authorization', 'Bearer k-acme');
    const stream = client.GetBlob({ repo_id: s.repo.id, oid: cid(files['a.txt'].oid), range: {} }, md);
    stream.on('error', () => {});
    t.after(() => stream.cancel());
    assert.strictEqual(await firstOf(stream, ['data', 'error']), 'data');
    stream.pause();
    return { ended: firstOf(stream, ['error', 'end']) };
  },
  'an open session connection': async (s, t) => {
    const { ws } = await join(s, t);
    ws.on('error', () => {});
    return { ended: firstOf(ws, ['close']) };
  },
};

// An outage of OUTAGE_MS: it answers and ends in its time.
async function outageInTime(s) {
  // The slack is an idle machine's: a busy one runs the emulator's timers late by as much.
  const slack = stretch(OUTAGE_SLACK_MS);
  const started = Date.now();
  const r = await fetch(`${s.emu.endpoints.control}/outage`, {
    method: 'POST',
    body: JSON.stringify({ ms: OUTAGE_MS }),
    signal: AbortSignal.timeout(OUTAGE_MS + slack),
  }).catch((e) => assert.fail(`POST /outage did not answer: ${e.message}`));
  assert.strictEqual(r.status, 200);
  await until('the outage to end', async () => !(await s.ctl('GET', '/outage')).down, 15_000);
  const took = Date.now() - started;
  assert.ok(took <= OUTAGE_MS + slack, `the outage of ${OUTAGE_MS} ms took ${took} ms (slack ${slack} ms)`);
}

// What was held was cut: no held call got its answer, no held handshake became a connection.
async function allCut(ended) {
  const how = await Promise.race([
    Promise.all(ended),
    new Promise((res) => setTimeout(res, 5000, 'still held 5 s after the outage')),
  ]);
  assert.ok(Array.isArray(how) && !how.some((h) => ['open', 'answered', 'status 200'].includes(h)), `held: ${how}`);
}

// Begins an outage of OUTAGE_MS while `arrangements` hold something; checks that it answers, ends in
// its time and cut what was held, and that the service then serves again and a session can be
// joined.
async function outageWhileHeld(t, arrangements) {
  const s = await withRepo(t);
  // One after another: faults of one method are taken in order.
  const holds = [];
  for (const arrange of arrangements) holds.push(await arrange(s, t));

  await outageInTime(s);
  for (const h of holds) h.after?.();
  await allCut(holds.map((h) => h.ended));

  const { grpc, api_base_url: rest } = s.emu.endpoints;
  assert.ok(!(await refused(grpc)), 'gRPC listens again');
  assert.ok(!(await refused(rest)), 'REST listens again');
  const head = await eventually(() => s.call('ResolveRef', { repo_id: s.repo.id, ref_name: 'refs/heads/main' }));
  assert.strictEqual(head.ref.ref_name, 'refs/heads/main');
  assert.strictEqual((await s.rest('GET', '/acme/r')).status, 200);
  const { session } = await join(s, t);
  assert.strictEqual((await s.ctl('GET', `/mp/${session}`)).connections, 1);
}

for (const [what, arrange] of Object.entries(HELD)) {
  test(`an outage begun during ${what} ends in its time; the service serves again`, async (t) => {
    await outageWhileHeld(t, [arrange]);
  });
}

test('an outage begun while all of these are held at once ends in its time', async (t) => {
  await outageWhileHeld(t, Object.values(HELD));
});

test('with TLS, an outage begun during handshakes held (TLS, both session listeners) ends in its time', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-emu-outage-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  makeCa(dir);
  const ca = fs.readFileSync(path.join(dir, 'ca.pem'));
  const s = await setup({ tlsCert: path.join(dir, 'server.pem'), tlsKey: path.join(dir, 'server.key') });
  t.after(() => s.close());
  const repo = await s.ctl('POST', '/repos', { org: 'acme', name: 'r', files: { 'a.txt': 'a' } });
  const head = (await s.ctl('GET', `/repos/${repo.id}`)).changes[0];
  const sessionRequest = () =>
    new Promise((resolve, reject) => {
      const req = https.request(`${s.emu.endpoints.rest}/acme/r/changes/${head}/mp`,
        { method: 'POST', ca, headers: { authorization: 'Bearer k-acme' } }, (res) => {
          let b = '';
          res.on('data', (x) => (b += x));
          res.on('end', () => resolve(JSON.parse(b)));
        });
      req.on('error', reject);
      req.end();
    });
  const { session_uri: uri, token } = await sessionRequest();
  const session = uri.split('/').at(-1);
  await s.ctl('POST', '/faults', { method: 'MpConnect', delay_ms: 10_000, times: 2 });
  const ended = [`${uri}?token=${token}`, `${s.emu.endpoints.mp.ws}/v1/mp/${session}?token=${token}`].map((url) => {
    const ws = new WebSocket(url, { ca });
    ws.on('error', () => {});
    t.after(() => ws.terminate());
    return firstOf(ws, ['open', 'close']);
  });
  await until('two held handshakes', async () =>
    (await s.ctl('GET', '/log?method=MpConnect')).filter((e) => e.status === undefined).length === 2);
  // Connections whose TLS handshake has not begun: the servers do not know them yet.
  for (const address of [s.emu.endpoints.api_base_url, s.emu.endpoints.grpc_url]) {
    const { hostname, port } = new URL(address);
    const raw = net.connect(Number(port), hostname);
    raw.on('error', () => {});
    t.after(() => raw.destroy());
    assert.strictEqual(await firstOf(raw, ['connect', 'close']), 'connect');
    ended.push(firstOf(raw, ['close']));
  }

  await outageInTime(s);
  await allCut(ended);
  assert.ok(!(await refused(s.emu.endpoints.grpc)), 'gRPC listens again');
  const again = await eventually(sessionRequest);
  const ws = new WebSocket(`${again.session_uri}?token=${again.token}`, { ca });
  t.after(() => ws.terminate());
  assert.strictEqual(await firstOf(ws, ['message', 'error', 'close']), 'message');
  assert.strictEqual((await s.ctl('GET', `/mp/${session}`)).connections, 1);
});
