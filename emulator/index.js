'use strict';
// The local service emulator: gRPC tolv.vcs.VCSService, the REST API under /v1 and a control
// API for tests, over one in-memory store. `startEmulator` runs it inside the calling process;
// main.js runs it as a child process that prints its endpoints as one JSON line.

const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const grpc = require('@grpc/grpc-js');
const { Store } = require('./lib/store');
const { ControlState } = require('./lib/control_state');
const { loadService, makeImplementation } = require('./lib/grpc_service');
const { RestApi, handleControl } = require('./lib/http_api');
const { MpSessions } = require('./lib/mp');

// The largest gRPC request the emulator takes: as much as a multiplayer session carries in one
// frame, so that what a client may write there it may also upload.
const DEFAULT_MAX_MESSAGE_BYTES = 100 * 1024 * 1024;

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    // Off again once listening: a server listens anew after every outage.
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

// Keeps the sockets of `server`'s connections in `set` while they are open. With TLS the TCP
// socket under each TLS one too, so that a connection still in its TLS handshake can be cut.
function trackSockets(server, set, tls) {
  for (const event of tls ? ['connection', 'secureConnection'] : ['connection']) {
    server.on(event, (socket) => {
      set.add(socket);
      socket.once('close', () => set.delete(socket));
    });
  }
}

// options: {host='127.0.0.1', grpcPort=0, restPort=0, controlPort=0, tlsCert, tlsKey (PEM file
// paths; TLS for gRPC and REST when both are given), pageSize, chunkSize, maxMessageBytes (the
// largest gRPC request taken, default 100 MiB: what a session client sends at most)}
async function startEmulator(options = {}) {
  const host = options.host ?? '127.0.0.1';
  const store = new Store();
  const config = {};
  if (options.pageSize) config.page_size = Number(options.pageSize);
  if (options.chunkSize) config.chunk_size = Number(options.chunkSize);
  const control = new ControlState(config);
  const maxMessageBytes = Number(options.maxMessageBytes ?? DEFAULT_MAX_MESSAGE_BYTES);
  const mp = new MpSessions(control);
  const tls = options.tlsCert && options.tlsKey
    ? { cert: fs.readFileSync(options.tlsCert), key: fs.readFileSync(options.tlsKey) }
    : null;

  // One implementation for every server of the emulator's life, so that page tokens stay valid
  // across an outage.
  const service = loadService();
  const implementation = makeImplementation(store, control);
  const creds = tls
    ? grpc.ServerCredentials.createSsl(null, [{ cert_chain: tls.cert, private_key: tls.key }], false)
    : grpc.ServerCredentials.createInsecure();
  // The gRPC connections, so that an outage can drop them the way a vanished process does: the
  // sockets close with no HTTP/2 frame (grpc-js's own shutdown resets each stream first, which
  // clients see as a cancellation rather than a lost connection).
  const grpcSockets = new Set();
  const bindGrpc = async (port) => {
    const server = new grpc.Server({ 'grpc.max_receive_message_length': maxMessageBytes });
    server.addService(service, implementation);
    const bound = await new Promise((resolve, reject) => {
      server.bindAsync(`${host}:${port}`, creds, (err, p) => (err ? reject(err) : resolve(p)));
    });
    for (const listener of server.http2Servers?.keys?.() ?? []) trackSockets(listener, grpcSockets, tls);
    return { server, port: bound };
  };
  let { server: grpcServer, port: grpcPort } = await bindGrpc(options.grpcPort ?? 0);

  const rest = new RestApi(store, control, mp);
  const restHandler = (req, res) => {
    rest.handle(req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(500);
      res.end(String(e));
    });
  };
  const restServer = tls ? https.createServer(tls, restHandler) : http.createServer(restHandler);
  // Every connection of the REST port, so that an outage cuts each one, whatever it waits for:
  // the server's own closeAllConnections knows neither the WebSocket handshakes it handed over
  // (one a fault holds among them) nor, with TLS, connections still in their TLS handshake.
  const restSockets = new Set();
  trackSockets(restServer, restSockets, tls);
  const restPort = await listen(restServer, options.restPort ?? 0, host);

  const controlServer = http.createServer((req, res) => {
    handleControl(store, control, mp, req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(500);
      res.end(String(e));
    });
  });
  // A test's fetch reuses idle connections: on a loaded machine its event loop can stall past the
  // default 5 s keep-alive, and the server then closes a connection just as the test sends on it
  // ("fetch failed").
  controlServer.keepAliveTimeout = 60_000;
  const controlPort = await listen(controlServer, options.controlPort ?? 0, host);

  const scheme = tls ? 'https' : 'http';
  // Sessions are served on the REST port; with TLS a plain listener is added, so that tests can
  // have the service answer "ws" session addresses too (control config `mp_scheme`).
  mp.attach(restServer, tls ? 'wss' : 'ws', `${tls ? 'wss' : 'ws'}://${host}:${restPort}`);
  let plainServer = null;
  if (tls) {
    plainServer = http.createServer((req, res) => {
      res.writeHead(404);
      res.end();
    });
    const plainPort = await listen(plainServer, 0, host);
    mp.attach(plainServer, 'ws', `ws://${host}:${plainPort}`);
  }
  const endpoints = {
    grpc: `${host}:${grpcPort}`,
    grpc_url: `${scheme}://${host}:${grpcPort}`,
    api_base_url: `${scheme}://${host}:${restPort}`,
    rest: `${scheme}://${host}:${restPort}/v1`,
    control: `http://${host}:${controlPort}`,
    mp: { ...mp.bases },
    tls: !!tls,
    pid: process.pid,
  };

  // An outage: the gRPC and REST listeners close (connections are refused, open ones are cut)
  // and later listen again on the same ports; the store, faults and log stay. The control API
  // stays up throughout.
  let closed = false;
  let outageTimer = null;
  let outageChange = Promise.resolve();
  // Steps of outages run one after another, each whether or not the one before failed.
  const nextStep = (step) => (outageChange = outageChange.then(step, step));
  const outage = {
    down: false,
    since: null,
    begin(ms) {
      clearTimeout(outageTimer);
      outageTimer = null;
      if (!outage.down) {
        outage.down = true;
        outage.since = Date.now();
        // Nothing here waits for a client: every connection is cut at once, the listeners
        // stop taking new ones, and the outage ends in its time whatever was held.
        nextStep(() => {
          for (const socket of grpcSockets) socket.destroy();
          grpcServer.forceShutdown();
          // Sessions stay; their connections are cut like every other.
          mp.cut();
          restServer.close();
          for (const socket of restSockets) socket.destroy();
        });
      }
      if (ms !== undefined) {
        outageTimer = setTimeout(() => {
          outage.end().catch((e) => process.stderr.write(`tolv emulator: outage end: ${e}\n`));
        }, ms);
        outageTimer.unref?.();
      }
      return outageChange;
    },
    end() {
      clearTimeout(outageTimer);
      outageTimer = null;
      if (!outage.down || closed) return outageChange;
      outage.down = false;
      outage.since = null;
      nextStep(async () => {
        const { server } = await bindGrpc(grpcPort);
        if (closed) return server.forceShutdown();
        grpcServer = server;
        await listen(restServer, restPort, host);
        if (closed) restServer.close();
      });
      return outageChange;
    },
  };
  control.outage = outage;

  async function close() {
    if (closed) return;
    closed = true;
    clearTimeout(outageTimer);
    await outageChange.catch(() => {});
    mp.reset();
    const down = outage.down;
    await Promise.all([
      !down && new Promise((r) => grpcServer.tryShutdown(() => r())),
      !down && new Promise((r) => restServer.close(() => r())),
      new Promise((r) => controlServer.close(() => r())),
      plainServer && new Promise((r) => plainServer.close(() => r())),
    ]);
  }
  // Keep-alive connections would hold close() open; a test harness wants a prompt stop.
  function closeNow() {
    closed = true;
    clearTimeout(outageTimer);
    mp.reset();
    grpcServer.forceShutdown();
    restServer.closeAllConnections?.();
    restServer.close();
    controlServer.closeAllConnections?.();
    controlServer.close();
    plainServer?.close();
  }

  return { endpoints, store, control, mp, sessions: mp.sessions, close, closeNow };
}

module.exports = { startEmulator };
