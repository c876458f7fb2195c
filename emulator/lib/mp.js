'use strict';
// Multiplayer sessions: one shared Yjs document per repository change, served over WebSocket
// at /v1/mp/<session>?token=<token>. Binary frames carry messages of the Yjs synchronisation
// protocol (sync step 1, sync step 2, update) and awareness messages, any number of them back
// to back; updates are applied to the session's document and relayed to its other
// connections, awareness likewise. The document is seeded from the change's working tree when
// the session is created and is kept apart from the change afterwards: clients of a session
// snapshot it themselves and the service never sees those snapshots.

const crypto = require('node:crypto');
const http = require('node:http');
const { WebSocketServer } = require('ws');
const Y = require('yjs');
const syncProtocol = require('y-protocols/sync');
const awarenessProtocol = require('y-protocols/awareness');
const encoding = require('lib0/encoding');
const decoding = require('lib0/decoding');
const { Code, fail } = require('./store');
const objects = require('./objects');
const { sleep } = require('./control_state');

const MESSAGE_SYNC = 0;
const MESSAGE_AWARENESS = 1;
const MESSAGE_QUERY_AWARENESS = 3;

// The server-side peer's edits and the seed carry this origin, so that relaying sends them to
// every connection.
const CONTROL_ORIGIN = Symbol('control');

// "mode" is written as a 64-bit integer (the Yjs BigInt kind), as the file system writes it, or
// with mode_kind "float" as a Yjs Number, as other clients may. `content_kind` "string" stores
// the content as a string value and `omit` leaves keys out: shapes other clients may produce.
function fileMap({ content, mode, symlink_target: target, mode_kind: kind, content_kind: ckind, omit = [] }) {
  const m = new Y.Map();
  if (!omit.includes('content')) {
    m.set('content', ckind === 'string' ? Buffer.from(content).toString() : new Uint8Array(content));
  }
  if (!omit.includes('mode')) m.set('mode', kind === 'float' ? Number(mode) : BigInt(mode));
  if (target !== undefined && !omit.includes('symlink_target')) m.set('symlink_target', target);
  return m;
}

// An edit's file value: "text" or {content | content_base64, mode?, symlink?, mode_kind?,
// content_kind?, omit?}.
function fileFromSpec(v) {
  if (typeof v === 'string') return { content: Buffer.from(v), mode: objects.MODE_FILE };
  if (!v || typeof v !== 'object') fail(Code.INVALID_ARGUMENT, 'a file is text or an object');
  const shape = { mode_kind: v.mode_kind, content_kind: v.content_kind, omit: v.omit };
  if (typeof v.symlink === 'string') {
    return { content: Buffer.from(v.symlink), mode: objects.MODE_SYMLINK, symlink_target: v.symlink, ...shape };
  }
  return { content: contentOf(v) ?? Buffer.alloc(0), mode: v.mode ?? objects.MODE_FILE, ...shape };
}

function contentOf(v) {
  if (typeof v === 'string') return Buffer.from(v);
  if (v.content_base64 !== undefined) return Buffer.from(v.content_base64, 'base64');
  if (v.content !== undefined) return Buffer.from(v.content);
  return undefined;
}

// An awareness update announcing one client's state (what a peer's own awareness would send).
function awarenessUpdate(clientId, clock, state) {
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, 1);
  encoding.writeVarUint(e, clientId);
  encoding.writeVarUint(e, clock);
  encoding.writeVarString(e, JSON.stringify(state));
  return encoding.toUint8Array(e);
}

class Session {
  constructor(id, repo, change) {
    this.id = id;
    this.repo_id = repo.id;
    this.change_id = change.id;
    this.tokens = new Set();
    this.conns = new Set();
    this.connCounter = 0;
    this.frames = []; // frames received from clients: {conn, time_ms, binary, hex}
    this.simulated = new Set();
    this.doc = new Y.Doc();
    // As a stock y-protocols server keeps awareness: it is no peer of its own, ignores a new
    // client's entry at clock 0, and drops entries that are not renewed within 30 s (the
    // awareness state's own check). Simulated peers renew theirs as stock clients do.
    this.awareness = new awarenessProtocol.Awareness(this.doc);
    this.awareness.setLocalState(null);
    this.awareness._checkInterval.unref?.();
    this.renewal = setInterval(() => this.renewPeers(), 15000);
    this.renewal.unref();

    const fs = this.doc.getMap('fs');
    this.doc.transact(() => {
      for (const [p, f] of change.files) {
        const content = repo.objects.get(f.oid.toString('hex')).body;
        fs.set(p, fileMap({
          content,
          mode: f.mode,
          symlink_target: f.mode === objects.MODE_SYMLINK ? content.toString() : undefined,
        }));
      }
    }, CONTROL_ORIGIN);

    this.doc.on('update', (update, origin) => {
      const e = encoding.createEncoder();
      encoding.writeVarUint(e, MESSAGE_SYNC);
      syncProtocol.writeUpdate(e, update);
      const msg = encoding.toUint8Array(e);
      for (const c of this.conns) if (c !== origin) c.send(msg);
    });
    this.awareness.on('update', ({ added, updated, removed }, origin) => {
      const changed = [...added, ...updated, ...removed];
      if (origin instanceof Connection) {
        for (const id of [...added, ...updated]) origin.clients.add(id);
        for (const id of removed) origin.clients.delete(id);
      }
      const e = encoding.createEncoder();
      encoding.writeVarUint(e, MESSAGE_AWARENESS);
      encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(this.awareness, changed));
      const msg = encoding.toUint8Array(e);
      for (const c of this.conns) if (c !== origin) c.send(msg);
    });
  }

  // A server-side peer's edit of the document, all in one transaction:
  //   delete: [path]                      remove these keys
  //   files: {path: file}                 replace the key with a new file map
  //   update: {path: {content?, content_base64?, mode?, mode_kind?, symlink_target?}}
  //                                       set these keys of the existing file map
  //   raw: {path: value}                  a value that is no file map (string, number, ...)
  edit(body) {
    const fs = this.doc.getMap('fs');
    const files = Object.entries(body.files ?? {}).map(([p, v]) => [p, fileFromSpec(v)]);
    const updates = Object.entries(body.update ?? {});
    for (const [p] of updates) {
      if (!(fs.get(p) instanceof Y.Map)) fail(Code.NOT_FOUND, `no file map at ${JSON.stringify(p)}`);
    }
    this.doc.transact(() => {
      for (const p of body.delete ?? []) fs.delete(p);
      for (const [p, f] of files) fs.set(p, fileMap(f));
      for (const [p, u] of updates) {
        const m = fs.get(p);
        const content = contentOf(u);
        if (content !== undefined) m.set('content', new Uint8Array(content));
        if (u.mode !== undefined) m.set('mode', u.mode_kind === 'float' ? Number(u.mode) : BigInt(u.mode));
        if (u.symlink_target === null) m.delete('symlink_target');
        else if (u.symlink_target !== undefined) m.set('symlink_target', u.symlink_target);
      }
      for (const [p, v] of Object.entries(body.raw ?? {})) fs.set(p, v);
    }, CONTROL_ORIGIN);
  }

  addPeers(count, state) {
    const added = [];
    for (let i = 0; i < count; i++) {
      const id = crypto.randomInt(1, 2 ** 31);
      awarenessProtocol.applyAwarenessUpdate(
        this.awareness, awarenessUpdate(id, 1, state ?? { user: { name: `peer ${id}` } }), CONTROL_ORIGIN);
      this.simulated.add(id);
      added.push(id);
    }
    return added;
  }

  renewPeers() {
    for (const id of this.simulated) {
      const state = this.awareness.getStates().get(id);
      const meta = this.awareness.meta.get(id);
      if (state === undefined || meta === undefined) continue;
      awarenessProtocol.applyAwarenessUpdate(this.awareness, awarenessUpdate(id, meta.clock + 1, state), CONTROL_ORIGIN);
    }
  }

  // Stops the session's timers (the emulator is reset or closed).
  dispose() {
    clearInterval(this.renewal);
    this.awareness.destroy();
  }

  removePeers(ids) {
    const gone = (ids ?? [...this.simulated]).map(Number);
    for (const id of gone) this.simulated.delete(id);
    awarenessProtocol.removeAwarenessStates(this.awareness, gone, CONTROL_ORIGIN);
    return gone;
  }

  view() {
    const files = {};
    const other = {};
    for (const [p, v] of this.doc.getMap('fs')) {
      if (!(v instanceof Y.Map)) {
        other[p] = v instanceof Y.AbstractType ? v.toJSON() : v;
        continue;
      }
      const f = {};
      const content = v.get('content');
      if (content instanceof Uint8Array) f.content_base64 = Buffer.from(content).toString('base64');
      else if (content !== undefined) f.content = content;
      const mode = v.get('mode');
      if (typeof mode === 'bigint') [f.mode, f.mode_kind] = [Number(mode), 'int'];
      else if (mode !== undefined) [f.mode, f.mode_kind] = [mode, 'float'];
      if (v.has('symlink_target')) f.symlink_target = v.get('symlink_target');
      files[p] = f;
    }
    const peers = [];
    for (const [id, state] of this.awareness.getStates()) {
      peers.push({ client_id: id, state, simulated: this.simulated.has(id) });
    }
    return {
      session: this.id,
      repo_id: this.repo_id,
      change_id: objects.changeIdText(this.change_id),
      connections: this.conns.size,
      conns: [...this.conns].map((c) => ({ conn: c.id, clients: [...c.clients] })),
      peer_count: peers.length,
      peers,
      files,
      other,
    };
  }

  // Frames to every connection, as the server would send them: {sync_step1: true} the server's
  // state vector (clients answer with sync step 2), {hex} these bytes as a binary frame, {text}
  // a text frame. Connection faults do not hold these back.
  push({ sync_step1: step1, hex, text }) {
    const frames = [];
    if (step1) {
      const e = encoding.createEncoder();
      encoding.writeVarUint(e, MESSAGE_SYNC);
      syncProtocol.writeSyncStep1(e, this.doc);
      frames.push(encoding.toUint8Array(e));
    }
    if (typeof hex === 'string') frames.push(Buffer.from(hex, 'hex'));
    if (typeof text === 'string') frames.push(text);
    for (const c of this.conns) {
      for (const f of frames) if (c.ws.readyState === c.ws.OPEN) c.ws.send(f, { binary: typeof f !== 'string' });
    }
    return this.conns.size;
  }

  closeAll({ code = 1000, reason = '', terminate = false } = {}) {
    const n = this.conns.size;
    for (const c of [...this.conns]) {
      if (terminate) c.ws.terminate();
      else c.ws.close(code, reason);
    }
    return n;
  }
}

// One client connection, with what a fault made of it:
//   sync_delay_ms        binary frames to the client wait this long after the handshake
//   drop_sync            the server's opening frames and its replies to the client's first
//                        frame are never sent
//   close_after_sync_ms  close the connection this long after the replies to the first frame
//   noise_ms             send a text frame and a ping every so often
//   latency_ms           every binary frame, either way, takes this long to arrive (order kept)
class Connection {
  constructor(session, ws, fault) {
    this.session = session;
    this.id = ++session.connCounter;
    this.ws = ws;
    this.clients = new Set();
    this.timers = new Set();
    this.held = null;
    this.dropping = !!fault?.drop_sync;
    this.closeAfter = fault?.close_after_sync_ms;
    this.latency = fault?.latency_ms ?? 0;
    this.firstFrame = true;
    if (fault?.sync_delay_ms) {
      this.held = [];
      this.timer(fault.sync_delay_ms, () => {
        const held = this.held;
        this.held = null;
        for (const m of held) this.send(m);
      });
    }
    if (fault?.noise_ms) {
      const t = setInterval(() => {
        if (ws.readyState !== ws.OPEN) return;
        ws.send('noise');
        ws.ping();
      }, fault.noise_ms);
      this.timers.add(t);
    }
  }

  timer(ms, fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    this.timers.add(t);
  }

  send(msg) {
    if (this.dropping) return;
    if (this.held) return void this.held.push(msg);
    const out = () => {
      if (this.ws.readyState === this.ws.OPEN) this.ws.send(msg, { binary: true });
    };
    if (this.latency) this.timer(this.latency, out);
    else out();
  }

  // A frame from the client, once it has arrived (after the connection's latency).
  arrive(fn) {
    if (this.latency) this.timer(this.latency, fn);
    else fn();
  }

  // Opening frames: the server's state vector and the awareness states it knows.
  greet() {
    const e = encoding.createEncoder();
    encoding.writeVarUint(e, MESSAGE_SYNC);
    syncProtocol.writeSyncStep1(e, this.session.doc);
    this.send(encoding.toUint8Array(e));
    this.sendAwareness();
  }

  sendAwareness() {
    const states = this.session.awareness.getStates();
    if (states.size === 0) return;
    const e = encoding.createEncoder();
    encoding.writeVarUint(e, MESSAGE_AWARENESS);
    encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(this.session.awareness, [...states.keys()]));
    this.send(encoding.toUint8Array(e));
  }

  // Every message of one binary frame, in order; the replies go out one frame each. A frame
  // that does not decode closes the connection (protocol error).
  receive(data) {
    const decoder = decoding.createDecoder(new Uint8Array(data));
    const { doc, awareness } = this.session;
    try {
      while (decoding.hasContent(decoder)) {
        const type = decoding.readVarUint(decoder);
        switch (type) {
          case MESSAGE_SYNC: {
            const e = encoding.createEncoder();
            encoding.writeVarUint(e, MESSAGE_SYNC);
            syncProtocol.readSyncMessage(decoder, e, doc, this, (err) => { throw err; });
            if (encoding.length(e) > 1) this.send(encoding.toUint8Array(e));
            break;
          }
          case MESSAGE_AWARENESS:
            awarenessProtocol.applyAwarenessUpdate(awareness, decoding.readVarUint8Array(decoder), this);
            break;
          case MESSAGE_QUERY_AWARENESS:
            this.sendAwareness();
            break;
          default:
            throw new Error(`unknown message type ${type}`);
        }
      }
    } catch (err) {
      this.ws.close(1002, `protocol error: ${err.message}`.slice(0, 120));
      return;
    }
    if (this.firstFrame) {
      this.firstFrame = false;
      this.dropping = false;
      if (this.closeAfter !== undefined) this.timer(this.closeAfter, () => this.ws.close(1000));
    }
  }

  closed() {
    for (const t of this.timers) clearTimeout(t);
    this.session.conns.delete(this);
    if (this.clients.size) awarenessProtocol.removeAwarenessStates(this.session.awareness, [...this.clients], this);
  }
}

// A frame a connection received, as the control API lists it. Its hex is made only when asked
// for: a large update would otherwise cost the server time before it answers anything else.
class FrameRecord {
  constructor(conn, binary, bytes) {
    this.conn = conn;
    this.time_ms = Date.now();
    this.binary = binary;
    this.bytes = bytes;
  }

  get hex() {
    return this.bytes.toString('hex');
  }

  toJSON() {
    return { conn: this.conn, time_ms: this.time_ms, binary: this.binary, hex: this.hex };
  }
}

// `body`: text, bytes, or a value sent as its JSON.
function refuse(socket, status, body) {
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  socket.end(
    Buffer.concat([
      Buffer.from(
        `HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? 'Unknown'}\r\n` +
          'Content-Type: text/plain\r\n' +
          `Content-Length: ${bytes.length}\r\n` +
          'Connection: close\r\n\r\n',
      ),
      bytes,
    ]),
  );
}

// The body of a scripted refusal of the handshake `req`: `body` (text, or a value sent as its
// JSON) or `body_hex` (bytes), in which "{request}" stands for the request's head as it came
// (request line and header lines), "{url}" for its target and "{token}" for its token, decoded;
// then `pad` bytes of "x".
function refusalBody(fault, req, url) {
  const given = fault.body_hex !== undefined ? Buffer.from(fault.body_hex, 'hex') : fault.body ?? 'scripted refusal';
  let text = Buffer.isBuffer(given)
    ? given.toString('latin1')
    : Buffer.from(typeof given === 'string' ? given : JSON.stringify(given)).toString('latin1');
  const head = [`${req.method} ${req.url} HTTP/${req.httpVersion}`];
  for (let i = 0; i < req.rawHeaders.length; i += 2) head.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
  const stand = {
    '{request}': Buffer.from(head.join('\r\n') + '\r\n', 'latin1'),
    '{url}': Buffer.from(req.url, 'latin1'),
    '{token}': Buffer.from(url.searchParams.get('token') ?? ''),
  };
  for (const [name, bytes] of Object.entries(stand)) text = text.split(name).join(bytes.toString('latin1'));
  return Buffer.concat([Buffer.from(text, 'latin1'), Buffer.alloc(fault.pad ?? 0, 'x')]);
}

class MpSessions {
  constructor(control) {
    this.control = control;
    this.sessions = new Map(); // session id -> Session
    this.byChange = new Map(); // "<repo id>/<change hex>" -> Session
    this.bases = {}; // scheme -> "ws://host:port"
    this.wss = new WebSocketServer({ noServer: true });
    this.handshakes = new Set(); // sockets whose handshake is under way (a fault may hold it)
  }

  // Every session connection is lost, and every handshake under way with it (on every listener);
  // the sessions stay.
  cut() {
    for (const socket of this.handshakes) socket.destroy();
    for (const s of this.sessions.values()) s.closeAll({ terminate: true });
  }

  // The session of a change (made and seeded on first request) and a new token for it.
  open(repo, change) {
    const key = `${repo.id}/${change.id.toString('hex')}`;
    let s = this.byChange.get(key);
    if (!s) {
      s = new Session(crypto.randomBytes(8).toString('hex'), repo, change);
      this.sessions.set(s.id, s);
      this.byChange.set(key, s);
    }
    const token = this.control.config.mp_token ?? crypto.randomBytes(16).toString('hex');
    s.tokens.add(token);
    const scheme = this.control.config.mp_scheme && this.bases[this.control.config.mp_scheme]
      ? this.control.config.mp_scheme
      : this.bases.wss ? 'wss' : 'ws';
    return { session_uri: `${this.bases[scheme]}/v1/mp/${s.id}`, token };
  }

  session(id) {
    const s = this.sessions.get(id);
    if (!s) fail(Code.NOT_FOUND, `session ${JSON.stringify(id)} not found`);
    return s;
  }

  // Serves session WebSockets on `server` (an HTTP or HTTPS server) at `base`.
  attach(server, scheme, base) {
    this.bases[scheme] = base;
    server.on('upgrade', (req, socket, head) => {
      this.handshakes.add(socket);
      this.upgrade(req, socket, head)
        .catch(() => socket.destroy())
        .finally(() => this.handshakes.delete(socket));
    });
  }

  async upgrade(req, socket, head) {
    socket.on('error', () => {});
    const url = new URL(req.url, 'http://x');
    const entry = this.control.record({
      transport: 'ws',
      method: 'MpConnect',
      http_method: req.method,
      path: req.url,
      metadata: { ...req.headers },
      request: null,
      raw_hex: '',
    });
    const fault = this.control.takeFault('MpConnect');
    if (fault?.delay_ms) await sleep(fault.delay_ms);
    // Cut meanwhile (an outage): the handshake is never answered.
    if (socket.destroyed) return;
    const refusal = (status, body) => {
      entry.status = status;
      refuse(socket, status, body);
    };
    if (fault?.status !== undefined) return refusal(fault.status, refusalBody(fault, req, url));
    const m = /^\/v1\/mp\/([^/]+)$/.exec(url.pathname);
    const s = m ? this.sessions.get(m[1]) : undefined;
    if (!s) return refusal(404, 'no such session');
    if (!s.tokens.has(url.searchParams.get('token'))) return refusal(401, 'invalid session token');
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      entry.status = 101;
      const c = new Connection(s, ws, fault);
      s.conns.add(c);
      ws.on('message', (data, isBinary) => {
        const bytes = Buffer.isBuffer(data) ? data : Buffer.concat([].concat(data));
        c.arrive(() => {
          s.frames.push(new FrameRecord(c.id, isBinary, bytes));
          if (isBinary && s.conns.has(c)) c.receive(bytes);
        });
      });
      ws.on('close', () => c.closed());
      ws.on('error', () => {});
      c.greet();
    });
  }

  reset() {
    for (const s of this.sessions.values()) {
      s.closeAll({ terminate: true });
      s.dispose();
    }
    this.sessions.clear();
    this.byChange.clear();
  }

  list() {
    return [...this.sessions.values()].map((s) => ({
      session: s.id,
      repo_id: s.repo_id,
      change_id: objects.changeIdText(s.change_id),
      connections: s.conns.size,
      peer_count: s.awareness.getStates().size,
    }));
  }
}

module.exports = { MpSessions, CONTROL_ORIGIN };
