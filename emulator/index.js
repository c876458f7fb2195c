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

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}

// options: {host='127.0.0.1', grpcPort=0, restPort=0, controlPort=0, tlsCert, tlsKey (PEM file
// paths; TLS for gRPC and REST when both are given), pageSize, chunkSize}
async function startEmulator(options = {}) {
  const host = options.host ?? '127.0.0.1';
  const store = new Store();
  const config = {};
  if (options.pageSize) config.page_size = Number(options.pageSize);
  if (options.chunkSize) config.chunk_size = Number(options.chunkSize);
  const control = new ControlState(config);
  const mp = new MpSessions(control);
  const tls = options.tlsCert && options.tlsKey
    ? { cert: fs.readFileSync(options.tlsCert), key: fs.readFileSync(options.tlsKey) }
    : null;

  const grpcServer = new grpc.Server();
  grpcServer.addService(loadService(), makeImplementation(store, control));
  const creds = tls
    ? grpc.ServerCredentials.createSsl(null, [{ cert_chain: tls.cert, private_key: tls.key }], false)
    : grpc.ServerCredentials.createInsecure();
  const grpcPort = await new Promise((resolve, reject) => {
    grpcServer.bindAsync(`${host}:${options.grpcPort ?? 0}`, creds, (err, port) =>
      err ? reject(err) : resolve(port));
  });

  const rest = new RestApi(store, control, mp);
  const restHandler = (req, res) => {
    rest.handle(req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(500);
      res.end(String(e));
    });
  };
  const restServer = tls ? https.createServer(tls, restHandler) : http.createServer(restHandler);
  const restPort = await listen(restServer, options.restPort ?? 0, host);

  const controlServer = http.createServer((req, res) => {
    handleControl(store, control, mp, req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(500);
      res.end(String(e));
    });
  });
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

  let closed = false;
  async function close() {
    if (closed) return;
    closed = true;
    mp.reset();
    await Promise.all([
      new Promise((r) => grpcServer.tryShutdown(() => r())),
      new Promise((r) => restServer.close(() => r())),
      new Promise((r) => controlServer.close(() => r())),
      plainServer && new Promise((r) => plainServer.close(() => r())),
    ]);
  }
  // Keep-alive connections would hold close() open; a test harness wants a prompt stop.
  function closeNow() {
    closed = true;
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
