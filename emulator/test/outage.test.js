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
