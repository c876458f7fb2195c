'use strict';
// The public API from inside node with the service reached by a host name that only this test's
// DNS server knows: name resolution runs in the module's own gRPC and c-ares, which must not mix
// with node's copies of those libraries.
const test = require('node:test');
const assert = require('node:assert');
const dgram = require('node:dgram');
const { TolvFileSystem } = require('..');
const { setup } = require('../emulator/testing');

const NAME = 'emu.test';

// Answers A queries for NAME with 127.0.0.1 and every other query with NXDOMAIN (AAAA for NAME:
// no data). Counts the A queries for NAME it answered.
async function startDns() {
  const socket = dgram.createSocket('udp4');
  const server = { socket, answered: 0 };
  socket.on('message', (msg, peer) => {
    if (msg.length < 12) return;
    let at = 12;
    const labels = [];
    while (at < msg.length && msg[at] !== 0) {
      labels.push(msg.subarray(at + 1, at + 1 + msg[at]).toString('ascii'));
      at += 1 + msg[at];
    }
    const question = msg.subarray(12, at + 5);
    const qtype = msg.readUInt16BE(at + 1);
    const known = labels.join('.').toLowerCase() === NAME;
    const withAnswer = known && qtype === 1;
    const header = Buffer.alloc(12);
    msg.copy(header, 0, 0, 2); // id
    header.writeUInt16BE(0x8180 | (known ? 0 : 3), 2); // response, recursion available, rcode
    header.writeUInt16BE(1, 4);
    header.writeUInt16BE(withAnswer ? 1 : 0, 6);
    const parts = [header, question];
    if (withAnswer) {
      // Name by pointer to the question, type A, class IN, TTL 60, 4 bytes.
      parts.push(Buffer.from([0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1]));
      server.answered++;
    }
    socket.send(Buffer.concat(parts), peer.port, peer.address);
  });
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  server.port = socket.address().port;
  return server;
}

test('every kind of call works with the service behind a host name', async () => {
  const h = await setup();
  const dns = await startDns();
  try {
    await h.ctl('POST', '/repos', { org: 'acme', name: 'named', files: { 'hello.txt': 'hello' } });
    const grpcPort = new URL(h.emu.endpoints.grpc_url).port;
    const fs = new TolvFileSystem({
      org: 'acme',
      apiKey: 'k-acme',
      repos: [],
      apiBaseUrl: h.emu.endpoints.api_base_url,
      vcsUrl: `dns://127.0.0.1:${dns.port}/${NAME}:${grpcPort}`,
    });
    assert.deepStrictEqual(await fs.readdir('/acme/named'), ['hello.txt']);
    assert.strictEqual(await fs.readText('/acme/named/hello.txt'), 'hello');
    await fs.writeText('/acme/named/dir/new.txt', 'new');
    assert.strictEqual((await fs.stat('/acme/named/dir/new.txt')).size, 3);
    await fs.setMetadata('/acme/named/hello.txt', { k: 'v' });
    assert.strictEqual((await fs.getMetadata('/acme/named/hello.txt')).k, 'v');
    const { changeOid } = await fs.newChange('named', 'main', null, 'by name');
    assert.strictEqual((await fs.currentChange('named')).changeId, changeOid);
    await fs.createBookmark('named', 'by-name');
    assert.ok((await fs.listBookmarks('named')).includes('by-name'));
    assert.ok(dns.answered > 0, 'the host name was resolved through the test server');
  } finally {
    dns.socket.close();
    await h.close();
  }
});
