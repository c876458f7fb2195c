'use strict';
// A multiplayer connection whose path goes silent without closing (a dead network, a sleeping
// laptop, a NAT that forgot the flow) is noticed within the silence limit, ended like any other
// end, and the next join of the change delivers what was written meanwhile; a live connection
// that merely has nothing to say is kept.
//
// The limit is 30 s by default; TOLV_MP_SILENCE_LIMIT_MS shortens it for these tests (set it to
// 30000 to time the default).
process.env.TOLV_MP_SILENCE_LIMIT_MS ??= '2000';
const LIMIT = Number(process.env.TOLV_MP_SILENCE_LIMIT_MS);
// A server answers a ping only once it has taken in what came before it: the tests that send
// tens of MiB give their instances a longer limit, which the emulator's work on such an update
// (in this busy test process, through a proxy written in JavaScript) stays inside even on a
// loaded machine.
const LARGE_LIMIT = Math.max(LIMIT, 20000);

const test = require('node:test');
const assert = require('node:assert');
const { TolvFileSystem } = require('..');
const { setup, until, clientConfig, tcpProxy } = require('../emulator/testing');
const { stretch } = require('../scripts/lib/slowness');

// An instance whose connections may stay silent for `limit` ms (the limit is read when an
// instance is made).
function withLimit(limit, config) {
  const was = process.env.TOLV_MP_SILENCE_LIMIT_MS;
  process.env.TOLV_MP_SILENCE_LIMIT_MS = String(limit);
  try {
    return new TolvFileSystem(config);
  } finally {
    process.env.TOLV_MP_SILENCE_LIMIT_MS = was;
  }
}

let h;
test.before(async () => {
  h = await setup();
});
test.after(async () => {
  await h.close();
});

test('a silent connection ends with one session-error within the limit; the next join delivers the writes made meanwhile', async (t) => {
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'quiet', files: { 'a.txt': 'seed' } });
  const proxy = await tcpProxy(new URL(h.emu.endpoints.mp.ws));
  const direct = h.sessionsThrough(proxy.base);
  try {
    const fs = new TolvFileSystem(clientConfig(h));
    await fs.editChange('quiet', 'main', null, true);
    const session = (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
    const view = () => h.ctl('GET', `/mp/${session}`);
    const shared = async (p, text) => {
      const f = (await view()).files[p];
      return f !== undefined && Buffer.from(f.content_base64, 'base64').toString() === text;
    };
    await h.ctl('POST', `/mp/${session}/peers`, { count: 2 });
    await until('the peers counted', async () => (await fs.mpPeerCount('quiet')) === 2, 20000);
    const seen = [];
    const sub = fs.mpSubscribe('quiet', (e) => seen.push(e));
    const errors = () => seen.filter((e) => e.type === 'session-error');
    await fs.writeText('/acme/quiet/before.txt', 'before the stall');
    await until('the first write shared', () => shared('before.txt', 'before the stall'), 20000);

    proxy.stall();
    const stalled = Date.now();
    // Writes resolve while the connection looks alive; each is lost on the dead path.
    const meanwhile = [];
    for (let i = 0; i < 5; i++) {
      await fs.writeText(`/acme/quiet/during${i}.txt`, `written during the stall ${i}`);
      meanwhile.push(i);
    }
    const [ended] = await until('the session-error event', () => errors().length && errors(), LIMIT + 20000);
    const noticed = Date.now() - stalled;
    t.diagnostic(`silence noticed after ${noticed} ms (limit ${LIMIT} ms)`);
    assert.ok(noticed <= LIMIT + 2000, `noticed after ${noticed} ms, limit ${LIMIT} ms`);
    assert.match(ended.message, new RegExp(`^multiplayer session closed: .*no answer from the server within ${LIMIT % 1000 ? `${LIMIT}ms` : `${LIMIT / 1000}s`}`));
    assert.strictEqual(await fs.mpPeerCount('quiet'), 0);
    await assert.rejects(fs.writeText('/acme/quiet/refused.txt', 'x'), /multiplayer session closed/);
    for (const i of meanwhile) assert.ok(!(await shared(`during${i}.txt`, `written during the stall ${i}`)), 'crossed a dead path');

    // The join connects again (through a path that works) and gives the server what it lacks.
    await fs.editChange('quiet', 'main', null, true);
    for (const i of meanwhile) {
      await until(`write ${i} of the stall shared`, () => shared(`during${i}.txt`, `written during the stall ${i}`), 20000);
    }
    assert.strictEqual(await fs.readText('/acme/quiet/during4.txt'), 'written during the stall 4');
    await until('the peers counted again', async () => (await fs.mpPeerCount('quiet')) === 2, 20000);

    // A live connection with nothing to say is kept: the server answers the pings.
    const errorsBefore = errors().length;
    await new Promise((r) => setTimeout(r, 2.5 * LIMIT));
    assert.strictEqual(errors().length, errorsBefore, JSON.stringify(seen));
    await fs.writeText('/acme/quiet/after.txt', 'after the quiet');
    await until('a write after the quiet shared', () => shared('after.txt', 'after the quiet'), 20000);
    assert.strictEqual(errors().length, 1);
    sub.unsubscribe();
  } finally {
    direct();
    proxy.close();
  }
});

test('a connection whose server keeps talking is kept while the instance cannot send', async (t) => {
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'busy', files: { 'a.txt': 'seed' } });
  const proxy = await tcpProxy(new URL(h.emu.endpoints.mp.ws));
  const direct = h.sessionsThrough(proxy.base);
  try {
    const fs = withLimit(LARGE_LIMIT, clientConfig(h));
    await fs.editChange('busy', 'main', null, true);
    const session = (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
    const seen = [];
    const sub = fs.mpSubscribe('busy', (e) => seen.push(e));
    // The instance's send of a large file blocks once the buffers on its way are full; the
    // server's frames keep coming meanwhile, more than the instance takes in while it waits,
    // and go on until the file has reached the server.
    proxy.holdUpstream(true);
    const big = 'b'.repeat(24 << 20);
    await fs.writeText('/acme/busy/big.txt', big);
    let edits = 0;
    const talk = async () => {
      await h.ctl('POST', `/mp/${session}/edit`, { files: { [`remote${edits % 50}.txt`]: `remote ${edits}` } });
      edits++;
      await new Promise((r) => setTimeout(r, 20));
    };
    for (const end = Date.now() + LARGE_LIMIT + 2000; Date.now() < end; ) await talk();
    assert.deepStrictEqual(seen.filter((e) => e.type === 'session-error'), []);
    proxy.holdUpstream(false);
    const shared = async () => {
      const f = (await h.ctl('GET', `/mp/${session}`)).files['big.txt'];
      if (f && f.content_base64.length === Math.ceil(big.length / 3) * 4) return true;
      await talk();
      return false;
    };
    await until('the large file reached the server', shared, 60000, { every: 500 });
    assert.deepStrictEqual(seen.filter((e) => e.type === 'session-error'), []);
    // Used to the end: an instance collected meanwhile leaves its session (what it has not sent
    // by then goes with it), which is not what this test is about.
    assert.strictEqual((await fs.readText('/acme/busy/big.txt')).length, big.length);
    sub.unsubscribe();
  } finally {
    direct();
    proxy.close();
  }
});

// A server has nothing to say while a large write crosses a slow uplink, and its answer to a
// ping can only come after the bytes ahead of the ping: the connection is kept while they move.
// When they stop moving, it is dropped within the limit like any silent one.
test('a long send to a quiet server is kept while it moves and dropped once it stops', async () => {
  const big = (n) => Buffer.alloc(n, 'q').toString();
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'uplink', files: { 'a.txt': 'seed' } });
  const cases = [
    // 1 MiB/s for 2 s longer than the limit.
    { name: 'slow', proxy: { upRate: 1 << 20 }, size: Math.ceil(LARGE_LIMIT / 1000 + 2) << 20 },
    { name: 'held', proxy: {}, size: 24 << 20, hold: true },
  ];
  for (const c of cases) {
    const proxy = await tcpProxy(new URL(h.emu.endpoints.mp.ws), c.proxy);
    const direct = h.sessionsThrough(proxy.base);
    const seen = [];
    let fs;
    let sub;
    try {
      fs = withLimit(LARGE_LIMIT, clientConfig(h));
      await fs.editChange('uplink', 'main', null, true);
      const session = (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
      sub = fs.mpSubscribe('uplink', (e) => seen.push(e));
      const errors = () => seen.filter((e) => e.type === 'session-error');
      if (c.hold) proxy.holdUpstream(true);
      await fs.writeText(`/acme/uplink/${c.name}.bin`, big(c.size));
      // The send starts about when the write resolves.
      const started = Date.now();
      if (c.hold) {
        const [ended] = await until(`${c.name}: the session-error event`, () => errors().length && errors(), LARGE_LIMIT + 20000);
        // The limit counts from when the send's bytes stopped moving: until the buffers on the
        // way are full (tens of MiB on loopback, and slow under a sanitizer) they keep leaving.
        const noticed = Date.now() - started;
        assert.ok(noticed <= 2 * LARGE_LIMIT + 5000, `${c.name}: noticed after ${noticed} ms, limit ${LARGE_LIMIT} ms`);
        assert.match(ended.message, /^multiplayer session closed: .*no answer from the server within/);
      } else {
        const arrived = async () => {
          assert.deepStrictEqual(errors(), [], c.name);
          const f = (await h.ctl('GET', `/mp/${session}`)).files[`${c.name}.bin`];
          return f !== undefined && f.content_base64.length === Math.ceil(c.size / 3) * 4;
        };
        await until(`${c.name}: the file reached the server`, arrived, 60000, { every: 500 });
        const took = Date.now() - started;
        assert.ok(took > LARGE_LIMIT, `${c.name}: the send took ${took} ms, not long enough to show anything`);
        await new Promise((r) => setTimeout(r, LARGE_LIMIT / 2));
        assert.deepStrictEqual(errors(), [], c.name);
        assert.strictEqual((await fs.readText(`/acme/uplink/${c.name}.bin`)).length, c.size);
      }
    } finally {
      sub?.unsubscribe();
      direct();
      proxy.close();
    }
  }
});

// A join's limit is on the server's first frame only: a large document then takes as long as its
// bytes take to come, over a slow downlink too (here longer than that limit), while the silence
// limit still applies to the bytes themselves.
test('a large document is joined through a slow downlink', async (t) => {
  const size = 20 << 20;
  const big = require('node:crypto').randomBytes((size / 4) * 3).toString('base64');
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'heavy', files: { 'big.txt': big, 'small.txt': 'small' } });
  const proxy = await tcpProxy(new URL(h.emu.endpoints.mp.ws), { downRate: 1 << 20 });
  const direct = h.sessionsThrough(proxy.base);
  try {
    // The proxy shares this process's event loop with the 20 MiB read and its comparison below,
    // which hold up the answer to a ping on a loaded machine.
    const fs = withLimit(LARGE_LIMIT, clientConfig(h));
    const started = Date.now();
    await fs.editChange('heavy', 'main', null, true);
    const took = Date.now() - started;
    t.diagnostic(`joined ${size >> 20} MiB through 1 MiB/s in ${took} ms`);
    assert.ok(took > 15000, `joined in ${took} ms: the document crossed faster than the link allows`);
    assert.strictEqual(await fs.readText('/acme/heavy/big.txt'), big);
    // The session is live: a write reaches the server.
    await fs.writeText('/acme/heavy/after.txt', 'after the join');
    const session = (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
    await until('the write shared', async () => (await h.ctl('GET', `/mp/${session}`)).files['after.txt'] !== undefined, 20000, { every: 500 });
  } finally {
    direct();
    proxy.close();
  }
});

// An upload over a slow uplink under a short limit: while its bytes leave (during the send and
// after it, as the far end acknowledges them) the connection is kept, and the server gets every
// byte; a path that swallows them, or stops taking them, is still dropped within the limit.
test('a slow upload is kept while its bytes move, and dropped within the limit once the path fails', async (t) => {
  // Short beside the 40 s the upload takes, yet long enough for the emulator, in this process,
  // to take in 10 MiB and answer a ping on a loaded machine (4 s was not, now and then; 8 s was
  // not once, beside other heavy work under the address sanitizer): 8 s of an idle machine, in
  // whole seconds, up to 12 s, so that the upload still takes more than three of them.
  const limit = Math.min(12, Math.round(stretch(8000) / 1000)) * 1000;
  const rate = 256 << 10;
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'trickle', files: { 'a.txt': 'seed' } });
  const cases = [
    { name: 'moving', size: 10 << 20 },
    // A network gone quiet: what is sent into it is lost.
    { name: 'swallowed', size: 10 << 20, fail: (p) => p.stall() },
    // A far end that stops reading.
    { name: 'stopped', size: 10 << 20, fail: (p) => p.holdUpstream(true) },
  ];
  for (const c of cases) {
    const proxy = await tcpProxy(new URL(h.emu.endpoints.mp.ws), { upRate: rate });
    const direct = h.sessionsThrough(proxy.base);
    const seen = [];
    let sub;
    try {
      const fs = withLimit(limit, clientConfig(h));
      await fs.editChange('trickle', 'main', null, true);
      const session = (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
      sub = fs.mpSubscribe('trickle', (e) => seen.push(e));
      const errors = () => seen.filter((e) => e.type === 'session-error');
      const content = require('node:crypto').randomBytes((c.size / 4) * 3).toString('base64');
      await fs.writeText(`/acme/trickle/${c.name}.txt`, content);
      const started = Date.now();
      if (c.fail) {
        // Well under way first: a few seconds of moving bytes, more than the limit's half.
        await new Promise((r) => setTimeout(r, limit * 0.75));
        assert.deepStrictEqual(errors(), [], c.name);
        c.fail(proxy);
        const failed = Date.now();
        const [ended] = await until(`${c.name}: the session-error event`, () => errors().length && errors(), 4 * limit + 20000);
        const noticed = Date.now() - failed;
        t.diagnostic(`${c.name}: dropped ${noticed} ms after the path failed (limit ${limit} ms)`);
        assert.ok(noticed <= limit + 3000, `${c.name}: noticed after ${noticed} ms, limit ${limit} ms`);
        assert.match(ended.message, new RegExp(`^multiplayer session closed: .*no answer from the server within ${limit / 1000}s`));
      } else {
        const arrived = async () => {
          assert.deepStrictEqual(errors(), [], c.name);
          const f = (await h.ctl('GET', `/mp/${session}`)).files[`${c.name}.txt`];
          return f !== undefined && f.content_base64.length === Math.ceil(c.size / 3) * 4;
        };
        await until(`${c.name}: the file reached the server`, arrived, 120000, { every: 500 });
        const took = Date.now() - started;
        t.diagnostic(`${c.name}: ${c.size >> 20} MiB at ${rate >> 10} KiB/s arrived in ${took} ms, no drop (limit ${limit} ms)`);
        assert.ok(took > 3 * limit, `${c.name}: the send took ${took} ms, not long enough to show anything`);
        const f = (await h.ctl('GET', `/mp/${session}`)).files[`${c.name}.txt`];
        assert.ok(Buffer.from(f.content_base64, 'base64').toString() === content, `${c.name}: the bytes at the server differ`);
        await new Promise((r) => setTimeout(r, limit));
        assert.deepStrictEqual(errors(), [], c.name);
      }
    } finally {
      sub?.unsubscribe();
      direct();
      proxy.close();
    }
  }
});
