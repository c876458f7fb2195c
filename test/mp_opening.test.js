'use strict';
// How an instance opens a multiplayer connection, as servers other than the emulator see it: its
// presence reaches the peers of a server that reads one message per frame at once, and a server
// that closes straight away is reported as a close, whichever way the race with our reply goes.
const test = require('node:test');
const assert = require('node:assert');
const { WebSocketServer } = require('ws');
const Y = require('yjs');
const syncProtocol = require('y-protocols/sync');
const awarenessProtocol = require('y-protocols/awareness');
const encoding = require('lib0/encoding');
const decoding = require('lib0/decoding');
const { TolvFileSystem } = require('..');
const { setup, until, clientConfig } = require('../emulator/testing');
const { YjsPeer } = require('../scripts/lib/yjs_peer');

let h;
test.before(async () => {
  h = await setup();
  await h.ctl('POST', '/repos', { org: 'acme', name: 'opening', files: { 'a.txt': 'seed' } });
});
test.after(async () => {
  await h.close();
});

const syncStep1 = (doc) => {
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, 0);
  syncProtocol.writeSyncStep1(e, doc);
  return encoding.toUint8Array(e);
};

// A session server as the stock one behaves: one document for every connection, and of each
// frame only the first message is read.
async function oneMessagePerFrameServer() {
  const doc = new Y.Doc();
  const awareness = new awarenessProtocol.Awareness(doc);
  awareness.setLocalState(null);
  clearInterval(awareness._checkInterval);
  const conns = new Set();
  const send = (ws, msg) => ws.readyState === ws.OPEN && ws.send(msg);
  doc.on('update', (update, origin) => {
    const e = encoding.createEncoder();
    encoding.writeVarUint(e, 0);
    syncProtocol.writeUpdate(e, update);
    for (const ws of conns) if (ws !== origin) send(ws, encoding.toUint8Array(e));
  });
  awareness.on('update', ({ added, updated, removed }) => {
    const e = encoding.createEncoder();
    encoding.writeVarUint(e, 1);
    encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(awareness, [...added, ...updated, ...removed]));
    for (const ws of conns) send(ws, encoding.toUint8Array(e));
  });
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  wss.on('connection', (ws) => {
    conns.add(ws);
    ws.on('close', () => conns.delete(ws));
    ws.on('message', (data) => {
      const d = decoding.createDecoder(new Uint8Array(data));
      const type = decoding.readVarUint(d);
      if (type === 0) {
        const e = encoding.createEncoder();
        encoding.writeVarUint(e, 0);
        syncProtocol.readSyncMessage(d, e, doc, ws);
        if (encoding.length(e) > 1) send(ws, encoding.toUint8Array(e));
      } else if (type === 1) {
        awarenessProtocol.applyAwarenessUpdate(awareness, decoding.readVarUint8Array(d), ws);
      }
    });
    send(ws, syncStep1(doc));
  });
  await new Promise((r) => wss.once('listening', r));
  return {
    base: `ws://127.0.0.1:${wss.address().port}`,
    close() {
      for (const ws of wss.clients) ws.terminate();
      wss.close();
    },
  };
}

test('the opening frame holds SyncStep1 and the presence, and the presence follows in a frame of its own', async () => {
  const fs = new TolvFileSystem(clientConfig(h));
  await fs.editChange('opening', 'main', null, true);
  const [session] = await h.ctl('GET', '/mp');
  const { conns } = await h.ctl('GET', `/mp/${session.session}`);
  const ours = (await h.ctl('GET', `/mp/${session.session}/frames?since=0`)).filter((f) => f.conn === conns[0].conn);
  assert.ok(ours.length >= 2, JSON.stringify(ours));
  const [first, second] = ours;
  assert.ok(first.binary && second.binary);
  assert.ok(first.hex.startsWith('0000'), first.hex); // sync, SyncStep1
  assert.ok(second.hex.startsWith('01'), second.hex); // awareness
  assert.ok(first.hex.length > second.hex.length && first.hex.endsWith(second.hex), `${first.hex} / ${second.hex}`);
  await fs.writeText('/acme/opening/b.txt', 'after the opening');
});

test('the presence reaches the peers of a server that reads one message per frame at once', async (t) => {
  const server = await oneMessagePerFrameServer();
  const direct = h.sessionsThrough(server.base);
  const peer = new YjsPeer(`${server.base}/s?token=t`);
  try {
    await peer.opened;
    const fs = new TolvFileSystem(clientConfig(h));
    const start = Date.now();
    await fs.editChange('opening', 'main', null, true);
    await until('the instance present at the peer', () => peer.awareness.getStates().size === 2, 10000);
    const took = Date.now() - start;
    t.diagnostic(`presence at the peer ${took} ms after the join began`);
    // A stock client renews its presence after 15 s: what arrives before that came with the join.
    assert.ok(took < 12000, `${took} ms`);
  } finally {
    peer.close();
    direct();
    server.close();
  }
});

test('a server that closes straight after its SyncStep1 fails the join with "WS closed before initial sync"', async () => {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((r) => wss.once('listening', r));
  wss.on('connection', (ws) => {
    ws.send(syncStep1(new Y.Doc()));
    ws.close(1000);
  });
  const direct = h.sessionsThrough(`ws://127.0.0.1:${wss.address().port}`);
  try {
    const fs = new TolvFileSystem(clientConfig(h));
    const messages = [];
    for (let i = 0; i < 40; i++) {
      await fs.editChange('opening', 'main', null, true).then(
        () => assert.fail('the join succeeded'),
        (e) => messages.push(e.message),
      );
    }
    // The connection's failure, with the call and the repository: no bug of this module.
    const other = messages.filter(
      (m) => !/^mp_connect on acme\/opening: code: '[^']*', message: "WS closed before initial sync"$/.test(m),
    );
    assert.deepStrictEqual(other, []);
  } finally {
    direct();
    for (const ws of wss.clients) ws.terminate();
    wss.close();
  }
});

test('a handshake the service refuses is its refusal, with the call, the repository and its answer', async () => {
  const fs = new TolvFileSystem(clientConfig(h));
  const cases = [
    [{ status: 503, body: 'sessions are resting' }, 'mp_connect on acme/opening: http 503: sessions are resting'],
    [{ status: 401, body: 'invalid session token' }, 'mp_connect on acme/opening: http 401: invalid session token'],
    // No body: the status's reason phrase says what the service answered.
    [{ status: 502, body: '' }, 'mp_connect on acme/opening: http 502: Bad Gateway'],
  ];
  for (const [fault, want] of cases) {
    await h.ctl('POST', '/faults', { method: 'MpConnect', ...fault });
    const e = await fs.editChange('opening', 'main', null, true).then(() => null, (err) => err);
    assert.ok(e, `${fault.status}: the join succeeded`);
    assert.strictEqual(e.message, want);
    // Neither the session's address nor its token is shown.
    assert.doesNotMatch(e.message, /\/v1\/mp|token=|internal tolv bug/);
  }
  // The service answers again: the same instance joins.
  await fs.editChange('opening', 'main', null, true);
  await fs.writeText('/acme/opening/after.txt', 'joined');
  assert.strictEqual(await fs.readText('/acme/opening/after.txt'), 'joined');
});
