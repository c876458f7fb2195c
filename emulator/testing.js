'use strict';
// Helpers for JavaScript tests: an in-process emulator, a gRPC client of it built from the same .proto, and
// small calls of its control and REST APIs.

const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const net = require('node:net');
const { execFileSync, spawn } = require('node:child_process');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const { startEmulator } = require('.');
const { limit, stretch, limited, slowness } = require('../scripts/lib/slowness');

const PROTO_ROOT = path.join(__dirname, '..', 'proto');

function loadClientCtor() {
  const def = protoLoader.loadSync('tolv/vcs/vcs.proto', {
    includeDirs: [PROTO_ROOT],
    keepCase: true,
    longs: Number,
    enums: Number,
    defaults: false,
    oneofs: true,
  });
  return grpc.loadPackageDefinition(def).tolv.vcs.VCSService;
}
const VCSService = loadClientCtor();

async function json(url, method = 'GET', body, headers = {}) {
  const res = await fetch(url, {
    method,
    headers: { 'content-type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  }).catch((e) => {
    // fetch says only "fetch failed"; why is in its cause.
    throw new Error(`${method} ${url}: ${e.message}: ${e.cause?.code ?? ''} ${e.cause?.message ?? e.cause ?? ''}`);
  });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null };
}

// Starts an emulator with one organisation "acme" (key "k-acme"), one more ("other", key
// "k-other") and returns helpers bound to it.
async function setup(options = {}) {
  const emu = await startEmulator(options);
  const ctl = async (method, p, body) => {
    const r = await json(emu.endpoints.control + p, method, body);
    if (r.status !== 200) throw new Error(`control ${method} ${p}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  await ctl('POST', '/orgs', { name: 'acme', keys: ['k-acme'] });
  await ctl('POST', '/orgs', { name: 'other', keys: ['k-other'] });
  const client = new VCSService(emu.endpoints.grpc, grpc.credentials.createInsecure());
  const md = (key = 'k-acme') => {
    const m = new grpc.Metadata();
    if (key !== null) m.set('authorization', `Bearer ${key}`);
    return m;
  };
  // Unary call as a promise: resolves with the answer, rejects with the status error.
  const call = (method, req, key) =>
    new Promise((resolve, reject) => {
      client[method](req, md(key), (err, res) => (err ? reject(err) : resolve(res)));
    });
  const blob = (req, key) =>
    new Promise((resolve, reject) => {
      const chunks = [];
      const s = client.GetBlob(req, md(key));
      s.on('data', (c) => chunks.push(c));
      s.on('error', (e) => reject(Object.assign(e, { chunks })));
      s.on('end', () => resolve(chunks));
    });
  const rest = (method, p, key = 'k-acme') =>
    json(emu.endpoints.rest + p, method, undefined, key === null ? {} : { authorization: `Bearer ${key}` });
  // Resolves once the request log has not grown for `ms`: an instance learns the ids of what it
  // stored just after the write answers, and a test that then counts requests waits for that.
  const quiet = async (ms = 100) => {
    const last = async () => (await ctl('GET', '/log')).at(-1)?.seq ?? 0;
    for (let seen = await last(), since = Date.now(); Date.now() - since < ms; ) {
      await new Promise((r) => setTimeout(r, 10));
      const now = await last();
      if (now !== seen) [seen, since] = [now, Date.now()];
    }
  };
  // Session addresses the service hands out lead to `base` (a proxy's "ws://host:port") until
  // the returned function is called.
  const sessionsThrough = (base) => {
    const { mp, control } = emu;
    const scheme = control.config.mp_scheme;
    mp.bases.through = base;
    control.config.mp_scheme = 'through';
    return () => {
      control.config.mp_scheme = scheme;
      delete mp.bases.through;
    };
  };
  return {
    emu,
    ctl,
    call,
    blob,
    rest,
    quiet,
    sessionsThrough,
    close: async () => {
      client.close();
      emu.closeNow();
    },
  };
}

// Polls `pred` every `every` ms until it answers something truthy, which it returns; throws
// "timed out waiting for {what}" after `ms`, stretched as the machine runs slowly
// (scripts/lib/slowness.js). A poll that costs this process much (a view of a session holding
// MiBs, made and read here) is made seldom, so as not to hold up the rest of its work.
async function until(what, pred, ms = 5000, { every = 10 } = {}) {
  const l = limit(ms);
  for (;;) {
    const got = await pred();
    if (got) return got;
    if (l.passed()) throw new Error(`timed out waiting for ${what} (${l})`);
    await new Promise((r) => setTimeout(r, every));
  }
}

const hex = (s) => Buffer.from(s, 'hex');
const cid = (h) => ({ id: hex(h) });
const chid = (text) => {
  const out = Buffer.alloc(16);
  for (let i = 0; i < 16; i++) out[i] = ((122 - text.charCodeAt(2 * i)) << 4) | (122 - text.charCodeAt(2 * i + 1));
  return { id: out };
};

// A throw-away CA in `dir` (ca.pem) and a server certificate for localhost and 127.0.0.1 signed
// by it (server.pem, server.key).
function makeCa(dir) {
  const run = (...a) => execFileSync('openssl', a, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '1', '-subj', '/CN=tolv test CA');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost');
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '1', '-extfile', 'ext.cnf');
}

// The configuration of an instance of organisation "acme" against the emulator of `h`.
function clientConfig(h) {
  return {
    org: 'acme',
    apiKey: 'k-acme',
    repos: [],
    apiBaseUrl: h.emu.endpoints.api_base_url,
    vcsUrl: h.emu.endpoints.grpc_url,
  };
}

// Runs `src` in a child node (an abort or a crash must not take the test runner with it) with a
// TMPDIR of its own, removed afterwards; answers how it ended and what it printed. A child still
// running after `timeoutMs` (what it needs on an idle machine, stretched as the machine runs
// slowly: scripts/lib/slowness.js) is killed, and its output ends saying so.
function runNode(src, { env = {}, tmpPrefix = 'tolv-child-', timeoutMs = 120000 } = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), tmpPrefix));
  return new Promise((resolve) => {
    const p = spawn(process.execPath, ['-e', src], {
      env: { ...process.env, TMPDIR: tmp, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.stderr.on('data', (d) => (out += d));
    const l = limit(timeoutMs);
    let killed = null;
    const timer = setInterval(() => {
      if (!l.passed()) return;
      clearInterval(timer);
      killed = String(l);
      p.kill('SIGKILL');
    }, 1000);
    // 'close', not 'exit': the child's output may still be in the pipes when it has exited.
    p.on('close', (code, signal) => {
      clearInterval(timer);
      if (killed) out += `\nrunNode: killed after ${killed}\n`;
      fs.rmSync(tmp, { recursive: true, force: true });
      resolve({ code, signal, out });
    });
  });
}

// Ends `socket` with a reset, losing what is in flight. One whose end (FIN) is under way is
// destroyed instead: Node refuses a reset while a shutdown is pending ("reset" EINVAL) and then
// never closes the socket, which holds the process at exit for good.
function reset(socket) {
  if (socket.writableEnded) socket.destroy();
  else socket.resetAndDestroy();
}

// A TCP proxy in front of `target` (a URL), for tests of what crosses a network. Every chunk
// takes `delay` ms to cross, either way, in order; with `upRate` (bytes a second) what the
// client sends crosses no faster than that (a slow uplink), with `downRate` what it receives (a
// slow downlink). `stall()` stops forwarding on the connections
// open now, either way, without closing them (a network gone quiet: what is sent into it is
// lost); `holdUpstream(held)` stops (and starts again) taking what the client sends, the other
// way still crossing; `cut()` resets every connection at once, losing what is in flight.
// Connections opened later cross as usual.
async function tcpProxy(target, { delay = 0, upRate = 0, downRate = 0 } = {}) {
  const pairs = new Set();
  const later = (fn) => (delay ? setTimeout(fn, delay) : fn());
  const server = net.createServer((client) => {
    const upstream = net.connect(target.port, target.hostname);
    const pair = { client, upstream, stalled: false, held: false };
    pairs.add(pair);
    const drop = () => {
      pairs.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    for (const [from, to] of [[client, upstream], [upstream, client]]) {
      // Reading pauses while the far side has not taken what was read (as any proxy's buffers
      // are bounded), while the upstream is held, and while the rate limit waits.
      const waits = { drain: false, rate: false };
      const flow = () => {
        if (waits.drain || waits.rate || (from === client && pair.held)) from.pause();
        else from.resume();
      };
      if (from === client) pair.flowUp = flow;
      to.on('drain', () => {
        waits.drain = false;
        flow();
      });
      from.on('data', (chunk) => {
        if (pair.stalled) return;
        later(() => {
          if (to.destroyed || to.write(chunk)) return;
          waits.drain = true;
          flow();
        });
        const rate = from === client ? upRate : downRate;
        if (rate) {
          waits.rate = true;
          flow();
          setTimeout(() => {
            waits.rate = false;
            flow();
          }, (chunk.length / rate) * 1000).unref();
        }
      });
      from.on('end', () => pair.stalled || later(() => to.destroyed || to.end()));
      from.on('error', () => pair.stalled || drop());
      from.on('close', () => pair.stalled || later(drop));
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `ws://127.0.0.1:${server.address().port}`,
    stall() {
      for (const pair of pairs) pair.stalled = true;
    },
    holdUpstream(held) {
      for (const pair of pairs) {
        pair.held = held;
        pair.flowUp();
      }
    },
    cut() {
      for (const pair of pairs) {
        pairs.delete(pair);
        reset(pair.client);
        reset(pair.upstream);
      }
    },
    close() {
      this.cut();
      server.close();
    },
  };
}

module.exports = {
  setup,
  until,
  tcpProxy,
  json,
  hex,
  cid,
  chid,
  makeCa,
  clientConfig,
  runNode,
  limit,
  stretch,
  limited,
  slowness,
  VCSService,
  PROTO_ROOT,
};
