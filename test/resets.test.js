'use strict';
// Repository resets under running operations, through TolvFileSystem: in a multiplayer session
// every update of the shared document resets the repository's inodes (this instance's own
// updates too), and in single-player newChange and editChange do. Calls that are running when
// that happens must neither fail nor lose what they acknowledged. Each campaign counts the calls
// it made, the ones that failed, and the acknowledged writes missing afterwards.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const { TolvFileSystem } = require('..');
const { setup, until, limited } = require('../emulator/testing');
const { YjsPeer } = require('../scripts/lib/yjs_peer');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Counts attempts and failures of calls; a failure keeps its message.
class Tally {
  constructor() {
    this.attempted = 0;
    this.failures = [];
  }
  async call(what, fn) {
    this.attempted++;
    try {
      await fn();
      return true;
    } catch (e) {
      this.failures.push(`${what}: ${e.message}`);
      return false;
    }
  }
}

let h;
let fs;
const config = () => ({
  org: 'acme',
  apiKey: 'k-acme',
  repos: [],
  apiBaseUrl: h.emu.endpoints.api_base_url,
  vcsUrl: h.emu.endpoints.grpc_url,
});

const repos = {};
test.before(async () => {
  h = await setup();
  const seeded = { 'ex.txt': 'seed' };
  for (let i = 0; i < 5; i++) seeded[`keep/r${i}.txt`] = `kept ${i}`;
  repos.camp = await h.ctl('POST', '/repos', { org: 'acme', name: 'camp', files: seeded });
  repos.solo = await h.ctl('POST', '/repos', { org: 'acme', name: 'solo', files: { 'base.txt': 'b' } });
  fs = new TolvFileSystem(config());
});
test.after(async () => {
  fs = null;
  gc();
  await sleep(100);
  await h.close();
});

test('a multiplayer session: writes, reads and append bursts while a peer keeps editing', limited(60_000, async (t) => {
  const repo = repos.camp;
  const { changeOid } = await fs.editChange('camp', 'main', null, true);
  const session = (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id).session;
  const { token, session_uri: uri } = (await h.rest('POST', `/acme/camp/changes/${changeOid}/mp`)).body;
  const peer = new YjsPeer(`${uri}?token=${token}`);
  t.after(() => peer.close());
  await peer.opened;

  // The peer writes its own files all along: every one of its updates resets this instance.
  let edits = 0;
  const editing = setInterval(() => peer.write(`peer/p${edits % 16}.txt`, `peer edit ${edits++}`), 10);
  const tally = new Tally();
  const acked = new Map(); // path -> content this instance was told is stored
  const appended = new Map(); // path -> lines acknowledged
  const generations = [];
  const sub = fs.mpSubscribe('camp', (e) => e.type === 'remote-change' && generations.push(e.generation));

  const writer = async () => {
    for (let i = 0; i < 300; i++) {
      const p = i % 2 ? `w/d${i % 7}/sub${i % 3}/n${i}.txt` : 'ex.txt';
      const text = `write ${i}`;
      if (await tally.call(`writeText ${p}`, () => fs.writeText(`/acme/camp/${p}`, text))) acked.set(p, text);
    }
  };
  const reader = async () => {
    for (let i = 0; i < 200; i++) {
      const p = `keep/r${i % 5}.txt`;
      await tally.call(`readText ${p}`, async () => {
        const got = await fs.readText(`/acme/camp/${p}`);
        if (got !== `kept ${i % 5}`) throw new Error(`read ${JSON.stringify(got)}`);
      });
    }
  };
  // Bursts of concurrent appends: to a file that exists, and to one that does not yet, so the
  // appenders race its creation.
  for (let b = 0; b < 3; b++) await fs.writeText(`/acme/camp/log/b${b}.txt`, '');
  const bursts = async () => {
    for (let b = 0; b < 20; b++) {
      const p = b % 2 ? `log/b${b % 3}.txt` : `log/new${b}/a.txt`;
      await Promise.all(Array.from({ length: 6 }, async (_, k) => {
        const line = `line ${b}-${k}\n`;
        if (await tally.call(`appendText ${p}`, () => fs.appendText(`/acme/camp/${p}`, line))) {
          if (!appended.has(p)) appended.set(p, []);
          appended.get(p).push(line);
        }
      }));
    }
  };
  const started = Date.now();
  await Promise.all([writer(), reader(), bursts()]);
  const took = Date.now() - started;
  clearInterval(editing);
  sub.unsubscribe();

  // What was acknowledged is in the file system, in the shared document and at the peer.
  const doc = async () => (await h.ctl('GET', `/mp/${session}`)).files;
  const text = (files, p) => files[p] && Buffer.from(files[p].content_base64, 'base64').toString();
  const missing = [];
  await until('the peer to have every acknowledged write', () =>
    [...acked].every(([p, v]) => peer.text(p) === v) &&
    [...appended].every(([p, lines]) => lines.every((l) => (peer.text(p) ?? '').includes(l))),
    10_000,
  ).catch(() => {});
  const files = await doc();
  for (const [p, v] of acked) {
    const local = await fs.readText(`/acme/camp/${p}`).catch((e) => e.message);
    for (const [where, got] of [['file system', local], ['document', text(files, p)], ['peer', peer.text(p)]]) {
      if (got !== v) missing.push(`${p} in the ${where}: ${JSON.stringify(got)}, acknowledged ${JSON.stringify(v)}`);
    }
  }
  for (const [p, lines] of appended) {
    const got = text(files, p) ?? '';
    for (const l of lines) {
      const times = got.split(l).length - 1;
      if (times !== 1) missing.push(`${p}: ${JSON.stringify(l)} appears ${times} times`);
    }
  }
  t.diagnostic(`multiplayer: ${tally.attempted} calls attempted, ${tally.failures.length} failed, ` +
    `${missing.length} acknowledged but missing; ${edits} peer edits, ${generations.length} remote-change events, ${took} ms`);
  assert.deepStrictEqual(missing, [], 'no acknowledged write is missing');
  assert.ok(tally.attempted >= 600, `${tally.attempted} calls`);
  assert.ok(generations.length >= 20, `${generations.length} resets`);
  assert.deepStrictEqual(tally.failures, [], 'no call fails');
}));

test('single-player: writes racing newChange and editChange', limited(60_000, async (t) => {
  const repo = repos.solo;
  await fs.readText('/acme/solo/base.txt');
  // Writes and switches start on an active change. With none active, the first write makes a
  // change of its own, on which a switch that read the current change just before (and so names
  // the one the repository was opened on) does not stand: a switch waits for the writes under
  // way, so that write is stored there and not in the change the switch makes.
  await fs.editChange('solo', null, (await fs.currentChange('solo')).changeId, false);
  const tally = new Tally();
  const acked = new Map();
  let writing = true;
  let switches = 0;
  const writer = async (lane) => {
    // At least 50 writes each, and on until ten switches have raced them.
    for (let i = 0; i < 400 && (i < 50 || switches < 10); i++) {
      const p = i % 2 ? `s${lane}/f${i % 5}.txt` : `n${lane}/d${i % 3}/g${i}.txt`;
      const text = `lane ${lane} write ${i}`;
      if (await tally.call(`writeText ${p}`, () => fs.writeText(`/acme/solo/${p}`, text))) acked.set(p, text);
    }
  };
  // Each new change stands on the current one, so the last change holds everything stored.
  const switcher = async () => {
    while (writing) {
      await tally.call(switches % 2 ? 'editChange' : 'newChange', async () => {
        const { changeId } = await fs.currentChange('solo');
        if (switches % 2) await fs.editChange('solo', null, changeId, false);
        else await fs.newChange('solo', null, changeId, `switch ${switches}`);
      });
      switches++;
      await sleep(5);
    }
  };
  const switching = switcher();
  await Promise.all([writer(0), writer(1)]);
  writing = false;
  await switching;

  const { changeId } = await fs.currentChange('solo');
  const files = (await h.ctl('GET', `/repos/${repo.id}/changes/${changeId}?committed=1`)).files;
  const missing = [];
  for (const [p, v] of acked) {
    const got = files[p] && Buffer.from(files[p].content_base64, 'base64').toString();
    if (got !== v) missing.push(`${p}: ${JSON.stringify(got)}, acknowledged ${JSON.stringify(v)}`);
  }
  t.diagnostic(`single-player: ${tally.attempted} calls attempted (${switches} switches), ` +
    `${tally.failures.length} failed, ${missing.length} acknowledged but missing`);
  assert.deepStrictEqual(missing, [], 'no acknowledged write is missing from the last change');
  assert.ok(switches >= 10, `${switches} switches`);
  assert.deepStrictEqual(tally.failures, [], 'no call fails');
}));
