'use strict';
// Appends racing the creation of their file in a multiplayer session, on a machine loaded on
// purpose. Bursts of concurrent appends go to files that do not exist yet, while a stock Yjs peer
// edits other files every few milliseconds (each of its updates resets this instance's view).
// The file is visible from the moment its creator made it: appenders that find it then store
// their lines and let their inode go, and the creator must not stand for the empty file it made
// once it gets to its own bytes, or its store drops theirs. The window is the creator's thread
// being held off for a moment, so several instances run at once, each in a process of its own.
const test = require('node:test');
const assert = require('node:assert');
const os = require('node:os');
const path = require('node:path');
const { setup, clientConfig, runNode, limited } = require('../emulator/testing');

const ROOT = path.join(__dirname, '..');

let h;
test.before(async () => {
  h = await setup();
});
test.after(() => h.close());

// One instance's campaign, run in a child process: answers the lines acknowledged and those
// missing from the session's document.
function campaign({ repo, bursts, width }) {
  const config = clientConfig(h);
  return `
    const { TolvFileSystem } = require(${JSON.stringify(ROOT)});
    const { YjsPeer } = require(${JSON.stringify(path.join(ROOT, 'scripts/lib/yjs_peer'))});
    const { limit } = require(${JSON.stringify(path.join(ROOT, 'scripts/lib/slowness'))});
    const control = ${JSON.stringify(h.emu.endpoints.control)};
    const rest = ${JSON.stringify(h.emu.endpoints.rest)};
    const repo = ${JSON.stringify(repo)};
    const ctl = async (p) => (await fetch(control + p)).json();
    (async () => {
      const fs = new TolvFileSystem(${JSON.stringify(config)});
      const { changeOid } = await fs.editChange(repo.name, 'main', null, true);
      const session = (await ctl('/mp')).find((s) => s.repo_id === repo.id).session;
      const res = await fetch(rest + '/acme/' + repo.name + '/changes/' + changeOid + '/mp',
        { method: 'POST', headers: { authorization: 'Bearer k-acme' } });
      const { token, session_uri: uri } = await res.json();
      const peer = new YjsPeer(uri + '?token=' + token);
      await peer.opened;
      let edits = 0;
      const editing = setInterval(() => peer.write('peer/p' + (edits % 16) + '.txt', 'edit ' + edits++), 2);
      const acked = new Map();
      let failed = 0;
      for (let b = 0; b < ${bursts}; b++) {
        const p = 'log/new' + b + '/a.txt';
        await Promise.all(Array.from({ length: ${width} }, async (_, k) => {
          const line = 'line ' + b + '-' + k + '\\n';
          try {
            await fs.appendText('/acme/' + repo.name + '/' + p, line);
            if (!acked.has(p)) acked.set(p, []);
            acked.get(p).push(line);
          } catch (e) {
            failed++;
          }
        }));
      }
      clearInterval(editing);
      // Acknowledged once applied here; the server has the lines once the session sent them.
      const text = (files, p) => (files[p] ? Buffer.from(files[p].content_base64, 'base64').toString() : '');
      let files;
      for (const within = limit(15000); ;) {
        files = (await ctl('/mp/' + session)).files;
        if ([...acked].every(([p, ls]) => ls.every((l) => text(files, p).includes(l)))) break;
        if (within.passed()) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      let lines = 0;
      const missing = [];
      for (const [p, ls] of acked) {
        const got = text(files, p);
        for (const l of ls) {
          lines++;
          const times = got.split(l).length - 1;
          if (times !== 1) missing.push(p + ': ' + JSON.stringify(l) + ' appears ' + times + ' times');
        }
      }
      peer.close();
      console.log('RESULT ' + JSON.stringify({ lines, failed, missing }));
      process.exit(0);
    })().catch((e) => { console.log('RESULT ' + JSON.stringify({ error: String(e && e.stack || e) })); process.exit(1); });
  `;
}

test('appends racing their file\'s creation beside a peer\'s edits: every acknowledged line is kept', limited(180_000, async (t) => {
  // Twice as many instances as cores, so that threads are held off as on a busy machine.
  const instances = Math.max(4, 2 * os.availableParallelism());
  const repos = [];
  for (let i = 0; i < instances; i++) {
    repos.push(await h.ctl('POST', '/repos', { org: 'acme', name: `race${i}`, files: { 'seed.txt': 'seed' } }));
  }
  const runs = await Promise.all(repos.map((repo) =>
    runNode(campaign({ repo: { id: repo.id, name: repo.name }, bursts: 150, width: 8 }), { tmpPrefix: 'tolv-append-race-', timeoutMs: 150_000 })));
  let lines = 0;
  let failed = 0;
  const missing = [];
  for (const r of runs) {
    const line = r.out.split('\n').find((l) => l.startsWith('RESULT '));
    assert.ok(line, `a campaign ended without a result (code ${r.code}, signal ${r.signal}):\n${r.out.slice(-2000)}`);
    const got = JSON.parse(line.slice(7));
    assert.ok(!got.error, got.error);
    lines += got.lines;
    failed += got.failed;
    missing.push(...got.missing);
  }
  t.diagnostic(`${instances} instances: ${lines} lines acknowledged, ${failed} appends failed, ${missing.length} missing`);
  assert.deepStrictEqual(missing, [], 'no acknowledged line is missing');
  assert.strictEqual(failed, 0, 'no append failed');
}));
