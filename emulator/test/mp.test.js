'use strict';
// Multiplayer sessions over WebSocket, driven by real Yjs clients: the handshake's token check,
// the initial synchronisation of the seeded document, relaying of updates and awareness, the
// control API's view and edits of the document, simulated peers, and the session faults.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');
const Y = require('yjs');
const syncProtocol = require('y-protocols/sync');
const awarenessProtocol = require('y-protocols/awareness');
const encoding = require('lib0/encoding');
const decoding = require('lib0/decoding');
const { setup, makeCa, limit } = require('../testing');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, pred, ms = 3000) {
  const l = limit(ms);
  while (!pred()) {
    if (l.passed()) throw new Error(`timed out waiting for ${what} (${l})`);
    await sleep(5);
  }
}

// A session client as the file system's backend behaves: its first frame holds SyncStep1 and
// its awareness state back to back; every received binary frame is applied and answered; every
// local document update and awareness change goes out as a frame of its own.
class Client {
  constructor(url, { name = 'client', wsOptions = {} } = {}) {
    this.doc = new Y.Doc();
    this.awareness = new awarenessProtocol.Awareness(this.doc);
    clearInterval(this.awareness._checkInterval);
    this.awareness.setLocalState({ user: { name } });
    this.frames = []; // {at, data} of received binary frames
    this.texts = 0;
    this.pings = 0;
    this.closeCode = null;
    this.ws = new WebSocket(url, wsOptions);
    this.ws.binaryType = 'nodebuffer';
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', () => {
        this.openedAt = Date.now();
        const e = encoding.createEncoder();
        encoding.writeVarUint(e, 0);
        syncProtocol.writeSyncStep1(e, this.doc);
        encoding.writeVarUint(e, 1);
        encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(this.awareness, [this.doc.clientID]));
        this.ws.send(encoding.toUint8Array(e));
        resolve();
      });
      this.ws.once('unexpected-response', (req, res) => {
        let body = '';
        res.on('data', (c) => (body += c));
        res.on('end', () => reject(Object.assign(new Error(`refused ${res.statusCode}`), { status: res.statusCode, body })));
      });
      this.ws.once('error', reject);
    });
    this.closed = new Promise((r) =>
      this.ws.once('close', (code) => {
        this.closedAt = Date.now();
        r((this.closeCode = code));
      }));
    this.ws.on('ping', () => this.pings++);
    this.ws.on('message', (data, isBinary) => {
      if (!isBinary) return void this.texts++;
      this.frames.push({ at: Date.now(), data });
      const d = decoding.createDecoder(new Uint8Array(data));
      while (decoding.hasContent(d)) {
        const type = decoding.readVarUint(d);
        if (type === 0) {
          const e = encoding.createEncoder();
          encoding.writeVarUint(e, 0);
          syncProtocol.readSyncMessage(d, e, this.doc, this);
          if (encoding.length(e) > 1) this.ws.send(encoding.toUint8Array(e));
        } else if (type === 1) {
          awarenessProtocol.applyAwarenessUpdate(this.awareness, decoding.readVarUint8Array(d), this);
        } else {
          throw new Error(`unexpected message ${type}`);
        }
      }
    });
    this.doc.on('update', (update, origin) => {
      if (origin === this || this.ws.readyState !== WebSocket.OPEN) return;
      const e = encoding.createEncoder();
      encoding.writeVarUint(e, 0);
      syncProtocol.writeUpdate(e, update);
      this.ws.send(encoding.toUint8Array(e));
    });
  }

  fs() {
    const out = {};
    for (const [p, v] of this.doc.getMap('fs')) out[p] = v instanceof Y.Map ? v.toJSON() : v;
    return out;
  }

  peers() {
    return this.awareness.getStates().size - 1;
  }

  close() {
    this.ws.close();
    return this.closed;
  }
}

async function withSession(t, options = {}) {
  const s = await setup(options);
  t.after(() => s.close());
  const repo = await s.ctl('POST', '/repos', {
    org: 'acme',
    name: 'site',
    files: {
      'a.txt': 'hello',
      'bin/run': { content: '#!/bin/sh\n', mode: 100755 },
      'docs/link': { symlink: '../a.txt' },
    },
  });
  const head = (await s.rest('GET', '/acme/site')).body.head_change_id;
  const answer = async () => (await s.rest('POST', `/acme/site/changes/${head}/mp`)).body;
  const first = await answer();
  const id = first.session_uri.split('/').pop();
  const clients = [];
  const connect = async (opts, a = first) => {
    const c = new Client(`${a.session_uri}?token=${a.token}`, opts);
    clients.push(c);
    await c.opened;
    return c;
  };
  t.after(() => clients.forEach((c) => c.ws.terminate()));
  const view = () => s.ctl('GET', `/mp/${id}`);
  return { ...s, repo, head, answer, first, id, connect, view };
}

const utf8 = (u) => Buffer.from(u).toString();

test('the handshake refuses a missing or wrong token and an unknown session', async (t) => {
  const s = await withSession(t);
  const base = s.first.session_uri;
  for (const [url, status, body] of [
    [base, 401, 'invalid session token'],
    [`${base}?token=`, 401, 'invalid session token'],
    [`${base}?token=${'0'.repeat(32)}`, 401, 'invalid session token'],
    [`${base.replace(/[^/]+$/, 'f00d')}?token=${s.first.token}`, 404, 'no such session'],
  ]) {
    const c = new Client(url);
    await assert.rejects(c.opened, (e) => e.status === status && e.body === body, url);
  }
  await s.connect();
  const log = await s.ctl('GET', '/log?method=MpConnect');
  assert.deepStrictEqual(log.map((e) => e.status), [401, 401, 401, 404, 101]);
  assert.strictEqual(log[4].path, `/v1/mp/${s.id}?token=${s.first.token}`);
});

test('the initial synchronisation gives the change\'s files; one session per change', async (t) => {
  const s = await withSession(t);
  const c = await s.connect();
  await until('the seeded document', () => Object.keys(c.fs()).length === 3);
  const f = c.fs();
  assert.deepStrictEqual(f['a.txt'], { content: new Uint8Array(Buffer.from('hello')), mode: 100644n });
  assert.deepStrictEqual(f['bin/run'], { content: new Uint8Array(Buffer.from('#!/bin/sh\n')), mode: 100755n });
  assert.deepStrictEqual(f['docs/link'], {
    content: new Uint8Array(Buffer.from('../a.txt')),
    mode: 120000n,
    symlink_target: '../a.txt',
  });

  // Another request for the same change joins the same session with a token of its own; a
  // different change has a session of its own.
  const again = await s.answer();
  assert.strictEqual(again.session_uri, s.first.session_uri);
  assert.notStrictEqual(again.token, s.first.token);
  await s.connect({}, again);
  const other = await s.ctl('POST', `/repos/${s.repo.id}/changes`, { files: { 'x.txt': 'x' } });
  const o = (await s.rest('POST', `/acme/site/changes/${other.change_id}/mp`)).body;
  assert.notStrictEqual(o.session_uri, s.first.session_uri);
  assert.strictEqual(s.emu.sessions.size, 2);
  const list = await s.ctl('GET', '/mp');
  assert.deepStrictEqual(list.map((x) => x.connections).sort(), [0, 2]);
});

test('a client\'s update reaches the other clients and the document view, not the change', async (t) => {
  const s = await withSession(t);
  const a = await s.connect({ name: 'a' });
  const b = await s.connect({ name: 'b' });
  await until('both synced', () => a.fs()['a.txt'] && b.fs()['a.txt']);
  a.doc.transact(() => {
    const m = new Y.Map();
    m.set('content', new Uint8Array(Buffer.from('new')));
    m.set('mode', 100644n);
    a.doc.getMap('fs').set('dir/new.txt', m);
    a.doc.getMap('fs').get('a.txt').set('content', new Uint8Array(Buffer.from('changed')));
    a.doc.getMap('fs').delete('bin/run');
  });
  await until('b sees the edit', () => b.fs()['dir/new.txt'] && !b.fs()['bin/run']);
  assert.strictEqual(utf8(b.fs()['a.txt'].content), 'changed');

  const v = await s.view();
  assert.deepStrictEqual(v.files, {
    'a.txt': { content_base64: Buffer.from('changed').toString('base64'), mode: 100644, mode_kind: 'int' },
    'dir/new.txt': { content_base64: Buffer.from('new').toString('base64'), mode: 100644, mode_kind: 'int' },
    'docs/link': { content_base64: Buffer.from('../a.txt').toString('base64'), mode: 120000, mode_kind: 'int', symlink_target: '../a.txt' },
  });
  assert.strictEqual(v.connections, 2);
  // What each client sent: its opening frame (sync step 1, then awareness), later one update.
  const frames = await s.ctl('GET', `/mp/${s.id}/frames`);
  const ofA = frames.filter((f) => f.conn === v.conns[0].conn).map((f) => f.hex);
  assert.match(ofA[0], /^0000/);
  assert.ok(ofA.some((h) => h.startsWith('0002')), ofA.join(' '));
  // The change's own tree stays as it was.
  const ch = await s.ctl('GET', `/repos/${s.repo.id}/changes/${s.head}`);
  assert.deepStrictEqual(Object.keys(ch.files).sort(), ['a.txt', 'bin/run', 'docs/link']);
  assert.strictEqual(Buffer.from(ch.files['a.txt'].content_base64, 'base64').toString(), 'hello');
});

test('a server-side peer\'s edit reaches connected clients in one update', async (t) => {
  const s = await withSession(t);
  const c = await s.connect();
  await until('synced', () => c.fs()['a.txt']);
  const before = c.frames.length;
  const v = await s.ctl('POST', `/mp/${s.id}/edit`, {
    delete: ['a.txt'],
    files: {
      'b.txt': 'bee',
      'l': { symlink: 'b.txt' },
      'f': { content_base64: 'AAE=', mode: 100755, mode_kind: 'float' },
      'bare': { omit: ['content', 'mode'] },
      's': { content: 'str', content_kind: 'string' },
    },
    update: { 'bin/run': { mode: 100644 }, 'docs/link': { content: 'x', symlink_target: null } },
    raw: { 'odd': 'text', 'num': 3 },
  });
  await until('the edit', () => c.fs()['b.txt'] && c.fs().odd);
  assert.strictEqual(c.frames.length, before + 1);
  const f = c.fs();
  assert.strictEqual(f['a.txt'], undefined);
  assert.strictEqual(utf8(f['b.txt'].content), 'bee');
  assert.deepStrictEqual(f.l, { content: new Uint8Array(Buffer.from('b.txt')), mode: 120000n, symlink_target: 'b.txt' });
  assert.deepStrictEqual(f.f, { content: new Uint8Array([0, 1]), mode: 100755 });
  assert.deepStrictEqual(f['bin/run'], { content: new Uint8Array(Buffer.from('#!/bin/sh\n')), mode: 100644n });
  assert.deepStrictEqual(f['docs/link'], { content: new Uint8Array(Buffer.from('x')), mode: 120000n });
  assert.deepStrictEqual([f.bare, f.s], [{}, { content: 'str', mode: 100644n }]);
  assert.deepStrictEqual([f.odd, f.num], ['text', 3]);
  assert.deepStrictEqual(v.other, { odd: 'text', num: 3 });
  assert.deepStrictEqual(v.files.f, { content_base64: 'AAE=', mode: 100755, mode_kind: 'float' });

  // Updating a path that holds no file map changes nothing at all.
  const r = await fetch(`${s.emu.endpoints.control}/mp/${s.id}/edit`, {
    method: 'POST',
    body: JSON.stringify({ files: { 'z.txt': 'z' }, update: { missing: { mode: 100755 } } }),
  });
  assert.strictEqual(r.status, 404);
  assert.strictEqual((await s.view()).files['z.txt'], undefined);
});

test('awareness peers are relayed, simulated, and removed when their connection closes', async (t) => {
  const s = await withSession(t);
  const a = await s.connect({ name: 'a' });
  const b = await s.connect({ name: 'b' });
  await until('a and b see each other', () => a.peers() === 1 && b.peers() === 1);
  assert.deepStrictEqual(a.awareness.getStates().get(b.doc.clientID), { user: { name: 'b' } });

  const { added } = await s.ctl('POST', `/mp/${s.id}/peers`, { count: 2 });
  await until('two simulated peers', () => a.peers() === 3 && b.peers() === 3);
  assert.strictEqual((await s.view()).peer_count, 4);
  // A client that joins now learns every state from the server's opening frames.
  const c = await s.connect({ name: 'c' });
  await until('c sees everyone', () => c.peers() === 4);

  await s.ctl('DELETE', `/mp/${s.id}/peers`, { clients: [added[0]] });
  await until('one simulated peer left', () => a.peers() === 3);
  await s.ctl('DELETE', `/mp/${s.id}/peers`, {});
  await until('none left', () => a.peers() === 2);
  await b.close();
  await c.close();
  await until('b and c gone', () => a.peers() === 0);
  const v = await s.view();
  assert.deepStrictEqual([v.connections, v.peer_count, v.peers[0].client_id], [1, 1, a.doc.clientID]);
});

test('control sends the server\'s sync step 1, raw and text frames to every connection', async (t) => {
  const s = await withSession(t);
  const c = await s.connect();
  await until('synced', () => c.fs()['a.txt']);
  await s.ctl('DELETE', `/mp/${s.id}/frames`);
  const before = c.frames.length;
  assert.deepStrictEqual(await s.ctl('POST', `/mp/${s.id}/send`, { sync_step1: true, text: 'hi' }), { connections: 1 });
  await until('sync step 2 back', () => s.emu.sessions.get(s.id).frames.some((f) => f.hex.startsWith('0001')));
  assert.strictEqual(c.texts, 1);
  await s.ctl('POST', `/mp/${s.id}/send`, { hex: '0002020000' });
  await until('raw frame', () => c.frames.length === before + 2);
  assert.strictEqual(c.frames[before + 1].data.toString('hex'), '0002020000');
});

test('control closes every connection of a session', async (t) => {
  const s = await withSession(t);
  const a = await s.connect();
  const b = await s.connect();
  await until('synced', () => a.peers() === 1);
  assert.deepStrictEqual(await s.ctl('POST', `/mp/${s.id}/close`, { code: 4000, reason: 'bye' }), { closed: 2 });
  assert.deepStrictEqual([await a.closed, await b.closed], [4000, 4000]);
  await until('no connections', () => s.emu.sessions.get(s.id).conns.size === 0);
  assert.strictEqual((await s.view()).peer_count, 0);
});

test('connection faults: refusal, held and dropped sync, noise, early close, bad frames', async (t) => {
  const s = await withSession(t);
  await s.ctl('POST', '/faults', [
    { method: 'MpConnect', status: 503, body: 'busy' },
    { method: 'MpConnect', sync_delay_ms: 300 },
    { method: 'MpConnect', drop_sync: true, noise_ms: 40 },
    { method: 'MpConnect', close_after_sync_ms: 20 },
  ]);
  await assert.rejects(new Client(`${s.first.session_uri}?token=${s.first.token}`).opened, { status: 503, body: 'busy' });

  const held = await s.connect();
  await until('held frames', () => held.frames.length > 0);
  assert.ok(held.frames[0].at - held.openedAt >= 250, `first frame after ${held.frames[0].at - held.openedAt} ms`);
  assert.ok(held.fs()['a.txt']);

  const dropped = await s.connect();
  await until('the noise', () => dropped.texts >= 3 && dropped.pings >= 3);
  assert.strictEqual(dropped.frames.length, 0);
  // After the opening exchange the connection relays again (an update the client cannot apply,
  // since it never received the document).
  await s.ctl('POST', `/mp/${s.id}/edit`, { files: { 'late.txt': 'late' } });
  await until('the relayed edit', () => dropped.frames.length === 1);
  assert.strictEqual(dropped.fs()['late.txt'], undefined);

  const early = await s.connect();
  await early.closed;
  assert.ok(early.frames.length > 0);
  // Closed soon after the sync (20 ms, and a loaded machine's delays), not left open.
  const lastFrameToClose = early.closedAt - early.frames[early.frames.length - 1].at;
  assert.ok(lastFrameToClose < 2000, `closed ${lastFrameToClose} ms after the last frame`);

  // A frame that does not decode closes its connection with a protocol error; the others stay.
  const bad = await s.connect();
  bad.ws.send(Buffer.from([7, 0]));
  assert.strictEqual(await bad.closed, 1002);
  assert.strictEqual(held.ws.readyState, WebSocket.OPEN);
});

test('with TLS sessions are wss, and a plain ws address on request', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-emu-mp-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  makeCa(dir);
  const ca = fs.readFileSync(path.join(dir, 'ca.pem'));
  const s = await setup({ tlsCert: path.join(dir, 'server.pem'), tlsKey: path.join(dir, 'server.key') });
  t.after(() => s.close());
  await s.ctl('POST', '/repos', { org: 'acme', name: 'site', files: { 'a.txt': 'secure' } });
  const ep = s.emu.endpoints;
  const post = async () => {
    const r = await new Promise((resolve, reject) => {
      const req = require('node:https').request(`${ep.rest}/acme/site`, { ca, headers: { authorization: 'Bearer k-acme' } }, (res) => {
        let b = '';
        res.on('data', (x) => (b += x));
        res.on('end', () => resolve(JSON.parse(b)));
      });
      req.on('error', reject);
      req.end();
    });
    return new Promise((resolve, reject) => {
      const req = require('node:https').request(`${ep.rest}/acme/site/changes/${r.head_change_id}/mp`,
        { method: 'POST', ca, headers: { authorization: 'Bearer k-acme' } }, (res) => {
          let b = '';
          res.on('data', (x) => (b += x));
          res.on('end', () => resolve(JSON.parse(b)));
        });
      req.on('error', reject);
      req.end();
    });
  };
  const secure = await post();
  assert.match(secure.session_uri, /^wss:\/\/127\.0\.0\.1:\d+\/v1\/mp\//);
  const c = new Client(`${secure.session_uri}?token=${secure.token}`, { wsOptions: { ca } });
  t.after(() => c.ws.terminate());
  await c.opened;
  await until('synced over TLS', () => c.fs()['a.txt']);

  await s.ctl('POST', '/config', { mp_scheme: 'ws' });
  const plain = await post();
  assert.match(plain.session_uri, /^ws:\/\//);
  assert.strictEqual(plain.session_uri.split('/').pop(), secure.session_uri.split('/').pop());
  const p = new Client(`${plain.session_uri}?token=${plain.token}`);
  t.after(() => p.ws.terminate());
  await p.opened;
  await until('both see each other', () => p.peers() === 1 && c.peers() === 1);
});
