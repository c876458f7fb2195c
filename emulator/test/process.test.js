'use strict';
// The emulator as a child process: one JSON line of endpoints, TLS from a throw-away CA, and
// exit when its parent closes standard input.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const grpc = require('@grpc/grpc-js');
const { VCSService, json, makeCa } = require('../testing');

const MAIN = path.join(__dirname, '..', 'main.js');

function start(args = []) {
  const child = spawn(process.execPath, [MAIN, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', (l) => resolve(JSON.parse(l)));
    child.once('exit', (code) => reject(new Error(`emulator exited with ${code}`)));
  });
  return { child, line };
}

test('prints its endpoints and exits when standard input closes', async () => {
  const { child, line } = start();
  const ep = await line;
  assert.match(ep.grpc, /^127\.0\.0\.1:\d+$/);
  assert.match(ep.rest, /^http:\/\/127\.0\.0\.1:\d+\/v1$/);
  assert.strictEqual(ep.api_base_url + '/v1', ep.rest);
  assert.strictEqual((await json(`${ep.control}/health`)).body.ok, true);
  const exited = new Promise((r) => child.once('exit', r));
  child.stdin.end();
  assert.strictEqual(await exited, 0);
});

test('serves gRPC and REST over TLS from the given certificate', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-emu-tls-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  makeCa(dir);
  const { child, line } = start(['--tls-cert', path.join(dir, 'server.pem'), '--tls-key', path.join(dir, 'server.key')]);
  t.after(() => child.stdin.end());
  const ep = await line;
  assert.strictEqual(ep.tls, true);
  assert.match(ep.rest, /^https:/);
  await json(`${ep.control}/orgs`, 'POST', { name: 'acme', keys: ['k'] });
  const repo = (await json(`${ep.control}/repos`, 'POST', { org: 'acme', name: 'r' })).body;
  const ca = fs.readFileSync(path.join(dir, 'ca.pem'));

  const client = new VCSService(ep.grpc, grpc.credentials.createSsl(ca));
  t.after(() => client.close());
  const md = new grpc.Metadata();
  md.set('authorization', 'Bearer k');
  const ref = await new Promise((resolve, reject) =>
    client.ResolveRef({ repo_id: repo.id, ref_name: 'refs/heads/main' }, md, (e, r) => (e ? reject(e) : resolve(r))));
  assert.strictEqual(Buffer.from(ref.ref.target_oid.id).toString('hex'), repo.commit);

  const body = await new Promise((resolve, reject) => {
    https.get(`${ep.rest}/acme/r`, { ca, headers: { authorization: 'Bearer k' } }, (res) => {
      let b = '';
      res.on('data', (c) => (b += c));
      res.on('end', () => resolve(JSON.parse(b)));
    }).on('error', reject);
  });
  assert.strictEqual(body.id, repo.id);
});
