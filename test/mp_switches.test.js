'use strict';
// Multiplayer switches between the sessions of two changes: every write that resolved stays,
// whether the connection it went to died, stalled, or was still being replaced.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const { TolvFileSystem } = require('..');
const { setup, until, clientConfig, tcpProxy, runNode } = require('../emulator/testing');

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let h;
const instances = [];
const open = () => {
  const fs = new TolvFileSystem(clientConfig(h));
  instances.push(fs);
  return fs;
};

// A repository with a second change beside its head change: [repo record, A, B].
async function twoChanges(name) {
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name, files: { 'seed.txt': 'seed', 'd0/keep.txt': 'keep' } });
  const B = (await h.ctl('POST', `/repos/${repo.id}/changes`, { files: { 'b.txt': 'b' } })).change_id;
  return [repo, repo.head_change_id, B];
}

// The files of the session document of `change` at the service, as path -> text.
async function sessionFiles(repo, change) {
  const s = (await h.ctl('GET', '/mp')).find((x) => x.repo_id === repo.id && x.change_id === change);
  if (!s) return {};
  const out = {};
  for (const [p, f] of Object.entries((await h.ctl('GET', `/mp/${s.session}`)).files)) {
    out[p] = Buffer.from(f.content_base64, 'base64').toString();
  }
  return out;
}

test.before(async () => {
  h = await setup();
});
test.after(async () => {
  instances.length = 0;
  gc();
  await sleep(100);
  await h.close();
});

test('A to B to A in multiplayer keeps the writes A\'s dead or stalled connection never delivered', async (t) => {
  const wrong = [];
  for (const how of ['cut', 'stall']) {
    const [repo, A, B] = await twoChanges(`abba-${how}`);
    const proxy = await tcpProxy(new URL(h.emu.endpoints.mp.ws));
    const direct = h.sessionsThrough(proxy.base);
    try {
      const fs = open();
      await fs.editChange(repo.name, null, A, true);
      await fs.writeText(`/acme/${repo.name}/first.txt`, 'first');
      await until(`${how}: the first write in A's session`, async () => (await sessionFiles(repo, A))['first.txt'] === 'first', 20000);
      proxy.stall();
      const written = Array.from({ length: 20 }, (_, i) => [`d${i % 3}/w${i}.txt`, `${how} write ${i}`]);
      for (const [p, text] of written) await fs.writeText(`/acme/${repo.name}/${p}`, text);
      if (how === 'cut') proxy.cut();

      await fs.editChange(repo.name, null, B, true);
      await fs.writeText(`/acme/${repo.name}/in-b.txt`, 'b');
      await fs.editChange(repo.name, null, A, true);

      const lacking = async () => {
        const files = await sessionFiles(repo, A);
        return written.filter(([p, text]) => files[p] !== text).map(([p]) => p);
      };
      let lost = [];
      await until(`${how}: every write in A's session`, async () => (lost = await lacking()).length === 0, 20000).catch(() => {});
      const unseen = [];
      for (const [p, text] of written) {
        if ((await fs.readText(`/acme/${repo.name}/${p}`).catch(() => null)) !== text) unseen.push(p);
      }
      t.diagnostic(`${how}: ${lost.length} of ${written.length} writes missing in A's session, ${unseen.length} in the view`);
      if (lost.length) wrong.push(`${how}: missing in A's session: ${lost.join(' ')}`);
      if (unseen.length) wrong.push(`${how}: missing in the view: ${unseen.join(' ')}`);
      // B's connection is left after the switch returns: its last write arrives meanwhile.
      await until(`${how}: the write in B's session`, async () => (await sessionFiles(repo, B))['in-b.txt'] === 'b', 20000);
    } finally {
      direct();
      proxy.close();
    }
  }
  assert.deepStrictEqual(wrong, []);
});

test('writes racing a multiplayer switch whose handshake is held back are all kept, none rejected', async (t) => {
  const wrong = [];
  for (const delay of [100, 300, 1000]) {
    const [repo, A, B] = await twoChanges(`racing-${delay}`);
    const fs = open();
    await fs.editChange(repo.name, null, A, true);
    const resolved = [];
    const rejected = [];
    let stop = false;
    let switched = false;
    let n = 0;
    const writer = async () => {
      while (!stop) {
        const i = n++;
        const p = `d${i % 4}/s${i % 3}/w${i}.txt`;
        const late = switched;
        try {
          await fs.writeText(`/acme/${repo.name}/${p}`, `write ${i}`);
          resolved.push([p, `write ${i}`, late]);
        } catch (e) {
          rejected.push(`${p}: ${e.message}`);
        }
      }
    };
    const writers = Array.from({ length: 6 }, writer);
    await until('writes under way', () => resolved.length >= 20, 20000);
    await h.ctl('POST', '/faults', { method: 'MpConnect', delay_ms: delay });
    await fs.editChange(repo.name, null, B, true);
    switched = true;
    const after = resolved.length;
    await until('writes after the switch', () => resolved.length >= after + 20, 20000);
    stop = true;
    await Promise.all(writers);

    // Each resolved write is in A's session (made before the switch) or in B's session and the
    // instance's view of it; one started once the switch had resolved is in B's.
    const missing = async () => {
      const [inA, inB] = [await sessionFiles(repo, A), await sessionFiles(repo, B)];
      const out = [];
      for (const [p, text, late] of resolved) {
        if (inA[p] === text && !late) continue;
        if (inB[p] === text && (await fs.readText(`/acme/${repo.name}/${p}`).catch(() => null)) === text) continue;
        out.push(p);
      }
      return out;
    };
    let lost = [];
    await until(`${delay} ms: every resolved write kept`, async () => (lost = await missing()).length === 0, 20000).catch(() => {});
    t.diagnostic(`${delay} ms handshake delay: ${resolved.length} resolved, ${lost.length} missing, ${rejected.length} rejected`);
    if (lost.length) wrong.push(`${delay} ms: missing ${lost.join(' ')}`);
    for (const r of rejected) wrong.push(`${delay} ms: rejected ${r}`);
  }
  assert.deepStrictEqual(wrong, []);
});

// Changes of a repository visited in turn, each written in its multiplayer session: a session
// left behind keeps only what no server has confirmed (its own writes), not its document and
// index, so memory grows with the writes and not with the changes visited; each write is there
// when its change is joined again. In a process of its own, whose memory is the instance's.
test('sessions left behind keep their unconfirmed writes, not their documents', async (t) => {
  // The sanitizer's quarantine keeps freed memory: there only the writes are checked, on fewer
  // changes.
  const asan = /libasan/.test(process.env.LD_PRELOAD ?? '');
  const count = asan ? 8 : 30;
  const files = {};
  // 4 MiB of content.
  for (let i = 0; i < 16; i++) files[`data/f${i}.bin`] = require('node:crypto').randomBytes(192 << 10).toString('base64');
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'visited', files });
  const changes = [repo.head_change_id];
  while (changes.length < count) changes.push((await h.ctl('POST', `/repos/${repo.id}/changes`, {})).change_id);
  const src = `
    const v8 = require('node:v8');
    const vm = require('node:vm');
    const { readFileSync } = require('node:fs');
    v8.setFlagsFromString('--expose-gc');
    const gc = vm.runInNewContext('gc');
    const rss = () => Number(/VmRSS:\\s+(\\d+)/.exec(readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
    const changes = ${JSON.stringify(changes)};
    (async () => {
      const { TolvFileSystem } = require(${JSON.stringify(require('node:path').join(__dirname, '..'))});
      const fs = new TolvFileSystem(${JSON.stringify(clientConfig(h))});
      const rssAfter = [];
      for (let i = 0; i < changes.length; i++) {
        await fs.editChange('visited', null, changes[i], true);
        await fs.writeText('/acme/visited/w' + i + '.txt', 'written in change ' + i);
        gc();
        rssAfter.push(rss());
      }
      const shown = [];
      for (let i = 0; i < changes.length; i++) {
        await fs.editChange('visited', null, changes[i], true);
        shown.push(await fs.readText('/acme/visited/w' + i + '.txt').catch((e) => e.message));
      }
      console.log('result ' + JSON.stringify({ rssAfter, shown }));
      process.exit(0);
    })().catch((e) => { console.log('failed ' + e.stack); process.exit(1); });`;
  // Few malloc arenas, and large blocks (a file's content) always mapped on their own: what the
  // process holds then follows what the instance holds, not where the allocator's heap has grown.
  const env = { MALLOC_ARENA_MAX: '2', MALLOC_MMAP_THRESHOLD_: String(128 << 10) };
  const r = await runNode(src, { env, tmpPrefix: 'tolv-visited-', timeoutMs: 180000 });
  assert.strictEqual(r.code, 0, r.out);
  const line = r.out.match(/^result (.*)$/m);
  assert.ok(line, r.out);
  const { rssAfter, shown } = JSON.parse(line[1]);
  assert.deepStrictEqual(shown, changes.map((_, i) => `written in change ${i}`));
  for (const [i, change] of changes.entries()) {
    assert.strictEqual((await sessionFiles(repo, change))[`w${i}.txt`], `written in change ${i}`);
  }
  // The growth a change (a least-squares line through the measures, which one garbage
  // collection or heap trim more or less moves by megabytes), from the tenth change on, once
  // what every process keeps anyway is in place.
  const from = Math.min(9, count - 2);
  const xs = rssAfter.slice(from).map((_, i) => i);
  const ys = rssAfter.slice(from);
  const mean = (a) => a.reduce((x, y) => x + y, 0) / a.length;
  const [mx, my] = [mean(xs), mean(ys)];
  const perChange = xs.reduce((acc, x, i) => acc + (x - mx) * (ys[i] - my), 0) / xs.reduce((acc, x) => acc + (x - mx) ** 2, 0);
  t.diagnostic(`RSS ${(rssAfter[from] / 2 ** 20).toFixed(1)} MiB after change ${from + 1}, ${(rssAfter[count - 1] / 2 ** 20).toFixed(1)} MiB after change ${count}: ${(perChange / 2 ** 20).toFixed(2)} MiB a change`);
  if (!asan) assert.ok(perChange <= 1e6, `${(perChange / 2 ** 20).toFixed(2)} MiB a change visited`);
});
