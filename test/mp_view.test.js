'use strict';
// The view of a multiplayer repository across leaving, rejoining, refused writes and a switch
// whose session request is refused: reads, listings and namespace calls always stand on the
// change (and the document) the repository is on, and a refused write leaves no trace.
const test = require('node:test');
const assert = require('node:assert');
const v8 = require('node:v8');
const vm = require('node:vm');
const { TolvFileSystem } = require('..');
const { setup, until, clientConfig } = require('../emulator/testing');
const { YjsPeer } = require('../scripts/lib/yjs_peer');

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
const sessionOf = async (repo, change) =>
  (await h.ctl('GET', '/mp')).find((s) => s.repo_id === repo.id && s.change_id === change)?.session;
const docFiles = async (session) => (await h.ctl('GET', `/mp/${session}`)).files;
const docText = (files, p) => files[p] && Buffer.from(files[p].content_base64, 'base64').toString();

// A repository whose change A and change B hold other bytes at the same deep paths.
async function twoChanges(name) {
  const files = { 'd/e/f.txt': 'A of f', 'd/e/g.txt': 'A of g', 'top.txt': 'A top' };
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name, files });
  const B = (
    await h.ctl('POST', `/repos/${repo.id}/changes`, {
      files: { 'd/e/f.txt': 'B of f', 'd/e/g.txt': 'B of g', 'top.txt': 'B top' },
    })
  ).change_id;
  return { repo, A: repo.head_change_id, B };
}

// Reads of the repository's deep paths, each answering one of the versions `allowed` names (a
// read may land before or after a switch), recorded as failures otherwise.
function reader(fs, name, failures) {
  const at = (p) => `/acme/${name}/${p}`;
  const texts = new Set(['A of f', 'B of f']);
  const check = async (what, call, ok) => {
    try {
      const got = await call();
      if (!ok(got)) failures.push(`${what}: unexpected ${JSON.stringify(got)}`);
    } catch (e) {
      failures.push(`${what}: ${e.message}`);
    }
  };
  return [
    check('readText', () => fs.readText(at('d/e/f.txt')), (t) => texts.has(t)),
    check('readdir', () => fs.readdir(at('d/e')), (l) => [...l].sort().join() === 'f.txt,g.txt'),
    check('stat', () => fs.stat(at('d/e/g.txt')), (s) => s.size === 6),
    check('readdir root', () => fs.readdir(at('')), (l) => l.includes('d') && l.includes('top.txt')),
    check('exists', () => fs.exists(at('d/e/f.txt')), (e) => e === true),
  ];
}

// Returns once the instance refuses writes of a session whose connection the server closed:
// writes to `probe`-named files until one is refused (those before it were taken, and are kept).
async function refusedOnceClosed(fs, probe) {
  let n = 0;
  await until('a write refused by the closed session', async () => {
    try {
      await fs.writeText(`${probe}-${n++}.txt`, 'probe');
      return false;
    } catch (e) {
      return /multiplayer session closed/.test(e.message);
    }
  });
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

test('reads fired with switches from a session to single-player stand on one change', async () => {
  const { A, B } = await twoChanges('leaving');
  const fs = open();
  const failures = [];
  let calls = 0;
  for (let round = 0; round < 4; round++) {
    await fs.editChange('leaving', null, A, true);
    // Warm the view of the session, so that its ids are what the inodes hold.
    assert.strictEqual(await fs.readText('/acme/leaving/d/e/f.txt'), 'A of f');
    const to = round % 2 ? A : B;
    const switched = fs.editChange('leaving', null, to, false);
    // Reads started with the switch and at moments along it.
    const reads = [];
    for (const ms of [0, 1, 3, 6, 10]) {
      if (ms) await sleep(ms);
      reads.push(...reader(fs, 'leaving', failures));
    }
    calls += reads.length;
    await Promise.all([switched, ...reads]);
    assert.strictEqual(await fs.readText('/acme/leaving/d/e/f.txt'), to === A ? 'A of f' : 'B of f');
  }
  assert.ok(calls >= 25);
  assert.deepStrictEqual(failures, [], `${failures.length} of ${calls} calls failed`);
});

test('after a write refused by a closed session, calls fired with the rejoin succeed', async () => {
  const { repo, A } = await twoChanges('rejoining');
  const fs = open();
  const failures = [];
  let calls = 0;
  for (let round = 0; round < 3; round++) {
    await fs.editChange('rejoining', 'main', null, true);
    assert.strictEqual(await fs.readText('/acme/rejoining/d/e/f.txt'), 'A of f');
    const session = await sessionOf(repo, A);
    await h.ctl('POST', `/mp/${session}/close`, {});
    await refusedOnceClosed(fs, `/acme/rejoining/probe-${round}`);
    const refused = `/acme/rejoining/refused-${round}.txt`;
    await assert.rejects(fs.writeText(refused, 'refused bytes'), /multiplayer session closed/);
    const reads = [...reader(fs, 'rejoining', failures), ...reader(fs, 'rejoining', failures)];
    const ns = async (what, call) => {
      try {
        await call();
      } catch (e) {
        failures.push(`${what}: ${e.message}`);
      }
    };
    const dir = `/acme/rejoining/made-${round}`;
    const namespace = [
      ns('mkdir', () => fs.mkdir(`${dir}/x`, true)),
      ns('readdir', () => fs.readdir('/acme/rejoining/d')),
      ns('stat', () => fs.stat('/acme/rejoining/top.txt')),
    ];
    calls += reads.length + namespace.length;
    await Promise.all([fs.editChange('rejoining', 'main', null, true), ...reads, ...namespace]);
    // After the rejoin, writes, moves and removals of the session's files go through.
    const p = `/acme/rejoining/w-${round}.txt`;
    await fs.writeText(p, `round ${round}`);
    await fs.mv(p, `${p}.moved`);
    await fs.rm(`${p}.moved`);
    // What the refused write carried was never anywhere.
    assert.strictEqual(await fs.exists(refused), false);
  }
  assert.deepStrictEqual(failures, [], `${failures.length} of ${calls} calls failed`);
});

test('a refused write leaves no trace in reads or in the document', async (t) => {
  const repo = await h.ctl('POST', '/repos', {
    org: 'acme',
    name: 'refusing',
    files: { 'kept.txt': 'k', 'small.txt': 'document bytes' },
  });
  const change = repo.head_change_id;
  const fs = open();
  await fs.editChange('refusing', null, change, true);
  const session = await sessionOf(repo, change);
  const { token, session_uri: uri } = (await h.rest('POST', `/acme/refusing/changes/${change}/mp`)).body;
  const peer = new YjsPeer(`${uri}?token=${token}`);
  t.after(() => peer.close());
  await peer.opened;
  const huge = Buffer.alloc(101 * 1024 * 1024, 0x41);

  await t.test('over the frame limit, an existing file', async () => {
    await assert.rejects(fs.writeBytes('/acme/refusing/kept.txt', huge), /frame limit/);
    const read = await fs.readText('/acme/refusing/kept.txt');
    assert.ok(read === 'k', `read ${read.length} bytes`);
    assert.strictEqual((await fs.stat('/acme/refusing/kept.txt')).size, 1);
    assert.strictEqual(peer.text('kept.txt'), 'k');
  });

  await t.test('over the frame limit, a new file', async () => {
    await assert.rejects(fs.writeBytes('/acme/refusing/new.bin', huge), /frame limit/);
    assert.strictEqual(await fs.exists('/acme/refusing/new.bin'), false);
    // A marker write after it: once the peer has it, anything the refused write sent is there.
    await fs.writeText('/acme/refusing/marker.txt', 'after');
    await until('the marker at the peer', () => peer.text('marker.txt') === 'after');
    assert.ok(!('new.bin' in (await docFiles(session))), 'the refused new file reached the document');
    assert.strictEqual(peer.text('new.bin'), undefined);
  });

  await t.test('by a closed session', async () => {
    await h.ctl('POST', `/mp/${session}/close`, {});
    await refusedOnceClosed(fs, '/acme/refusing/probe');
    await assert.rejects(fs.writeText('/acme/refusing/small.txt', 'refused bytes'), /multiplayer session closed/);
    assert.strictEqual(await fs.readText('/acme/refusing/small.txt'), 'document bytes');
    await assert.rejects(fs.writeText('/acme/refusing/fresh.txt', 'refused'), /multiplayer session closed/);
    assert.strictEqual(await fs.exists('/acme/refusing/fresh.txt'), false);
    // Rejoined, the document is what the server holds: the refused bytes were never sent.
    await fs.editChange('refusing', null, change, true);
    assert.strictEqual(await fs.readText('/acme/refusing/small.txt'), 'document bytes');
    assert.strictEqual(docText(await docFiles(session), 'small.txt'), 'document bytes');
  });
});

test('a switch whose session request is refused leaves the repository on one change', async () => {
  const { repo, A, B } = await twoChanges('refused-join');
  const fs = open();
  await fs.editChange('refused-join', null, A, false);
  assert.strictEqual(await fs.readText('/acme/refused-join/d/e/f.txt'), 'A of f');
  await h.ctl('POST', '/faults', { method: 'CreateMpSession', status: 500, message: 'sessions are down' });
  const refused = await fs.editChange('refused-join', null, B, true).then(
    () => null,
    (e) => e,
  );
  assert.ok(refused, 'the switch resolved');
  assert.doesNotMatch(refused.message, /internal tolv bug/);
  assert.match(refused.message, /sessions are down/);
  assert.match(refused.message, /500/);
  // One change for everything: the one currentChange names.
  const { changeId } = await fs.currentChange('refused-join');
  const expected = changeId === A ? 'A of f' : 'B of f';
  assert.ok(changeId === A || changeId === B, changeId);
  assert.strictEqual(await fs.readText('/acme/refused-join/d/e/f.txt'), expected);
  // Read, edit, write back: the change named keeps its own bytes plus the edit.
  const text = await fs.readText('/acme/refused-join/top.txt');
  await fs.writeText('/acme/refused-join/top.txt', `${text} edited`);
  const stored = await h.ctl('GET', `/repos/${repo.id}/changes/${changeId}`);
  assert.strictEqual(Buffer.from(stored.files['top.txt'].content_base64, 'base64').toString(),
    `${changeId === A ? 'A' : 'B'} top edited`);
  assert.strictEqual(Buffer.from(stored.files['d/e/f.txt'].content_base64, 'base64').toString(), expected);
});

test('mv and rm -r of a directory leave the document keys no path names alike', async () => {
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'unnamed', files: { 'x/y.txt': 'y' } });
  const change = repo.head_change_id;
  const fs = open();
  await fs.editChange('unnamed', null, change, true);
  const session = await sessionOf(repo, change);
  const keys = async () => Object.keys(await docFiles(session)).sort();
  // A peer's keys that name no path of their own (a `.` component, a doubled slash): no file
  // of the view, so path operations leave them to whoever wrote them.
  const unnamed = ['x/./z.txt', 'x//w.txt'];
  await h.ctl('POST', `/mp/${session}/edit`, { files: { 'x/./z.txt': 'dot', 'x//w.txt': 'slashes', 'x/v.txt': 'v' } });
  await until('the peer\'s file in the view', async () => (await fs.exists('/acme/unnamed/x/v.txt')));
  await fs.mv('/acme/unnamed/x', '/acme/unnamed/moved');
  await until('the move in the document', async () => !(await keys()).includes('x/y.txt'));
  assert.deepStrictEqual(await keys(), ['moved/v.txt', 'moved/y.txt', ...unnamed].sort());
  await fs.rm('/acme/unnamed/moved', true);
  await until('the removal in the document', async () => !(await keys()).includes('moved/y.txt'));
  assert.deepStrictEqual(await keys(), [...unnamed].sort());
  assert.deepStrictEqual(await fs.readdir('/acme/unnamed'), []);
});

test('chmod of a file in a session stores its mode in the document', async () => {
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'modes', files: { 'top.sh': 'a', 'd/e/deep.sh': 'b' } });
  const change = repo.head_change_id;
  const fs = open();
  await fs.editChange('modes', null, change, true);
  const session = await sessionOf(repo, change);
  for (const p of ['top.sh', 'd/e/deep.sh']) {
    await fs.chmod(`/acme/modes/${p}`, 0o755);
    await until(`the mode of ${p} in the document`, async () => (await docFiles(session))[p]?.mode === 100755);
    await until(`the mode of ${p} in the view`, async () => ((await fs.stat(`/acme/modes/${p}`)).mode & 0o777) === 0o755);
  }
});

test('a refused write raced by another write of the file never reaches a rejoin', async (t) => {
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'racing', files: { 'seed.txt': 's' } });
  const change = repo.head_change_id;
  const fs = open();
  const huge = Buffer.alloc(101 * 1024 * 1024, 0x42);
  const failures = [];
  const count = { joins: 0, joinsFailed: 0, acknowledged: 0, missing: 0 };
  // Each race fires an over-the-frame write and a small one of the same file, on a file of the
  // document and on a new one, either first, the second `gap` ms after the first: they meet in
  // whichever step of each other's buffering and store the machine's load puts them. Several
  // races a round, as one in a few lands the bytes of the two writes in the order that counts.
  const races = [];
  for (const existing of [true, false]) {
    for (const bigFirst of [true, false]) {
      for (const gap of [0, 0, 2]) races.push({ existing, bigFirst, gap });
    }
  }
  for (let round = 0; round < 3; round++) {
    count.joins++;
    try {
      await fs.editChange('racing', null, change, true);
    } catch (e) {
      count.joinsFailed++;
      failures.push(`round ${round}: join failed: ${e.message}`);
      continue;
    }
    const session = await sessionOf(repo, change);
    const acknowledged = new Map();
    for (const [i, { existing, bigFirst, gap }] of races.entries()) {
      const name = `r${round}-${i}.txt`;
      const p = `/acme/racing/${name}`;
      if (existing) {
        await fs.writeText(p, 'before');
        acknowledged.set(name, 'before');
      }
      const small = `small ${round}-${i}`;
      const big = () => fs.writeBytes(p, huge);
      const little = () => fs.writeText(p, small);
      const first = (bigFirst ? big : little)();
      first.catch(() => {}); // settled below
      if (gap) await sleep(gap);
      const second = (bigFirst ? little : big)();
      const [b, s] = await Promise.allSettled(bigFirst ? [first, second] : [second, first]);
      if (b.status !== 'rejected' || !/frame limit/.test(b.reason.message)) {
        failures.push(`${name}: the big write ${b.status === 'rejected' ? b.reason.message : 'succeeded'}`);
      }
      if (s.status === 'fulfilled') {
        acknowledged.set(name, small);
      } else {
        failures.push(`${name}: the small write failed: ${s.reason.message}`);
      }
      // Reads show what was acknowledged, never the refused bytes.
      const expected = acknowledged.get(name);
      const read = await fs.readText(p).then(
        (t) => t,
        (e) => (/not found/.test(e.message) ? undefined : `(${e.message})`),
      );
      if (read !== expected) {
        failures.push(`${name}: read ${read?.length > 200 ? `${read.length} bytes` : JSON.stringify(read)}`);
      }
    }
    // The server ends the session; the caller joins again and goes on writing.
    await h.ctl('POST', `/mp/${session}/close`, {});
    await refusedOnceClosed(fs, `/acme/racing/probe-${round}`);
    count.joins++;
    try {
      await fs.editChange('racing', null, change, true);
    } catch (e) {
      count.joinsFailed++;
      failures.push(`round ${round}: rejoin failed: ${e.message}`);
    }
    for (let i = 0; i < 3; i++) {
      const name = `after-${round}-${i}.txt`;
      try {
        await fs.writeText(`/acme/racing/${name}`, `after ${round}`);
        acknowledged.set(name, `after ${round}`);
      } catch (e) {
        failures.push(`${name}: ${e.message}`);
      }
    }
    const missing = async () => {
      const files = await docFiles(await sessionOf(repo, change));
      return [...acknowledged].filter(([n, text]) => docText(files, n) !== text).map(([n]) => n);
    };
    count.acknowledged += acknowledged.size;
    await until('the acknowledged writes in the document', async () => (await missing()).length === 0).catch(
      async () => {
        const gone = await missing();
        count.missing += gone.length;
        failures.push(`round ${round}: missing from the document: ${gone.join(', ')}`);
      },
    );
  }
  t.diagnostic(`joins failed ${count.joinsFailed} of ${count.joins}; acknowledged writes missing ` +
    `from the document ${count.missing} of ${count.acknowledged}`);
  assert.deepStrictEqual(failures, []);
});
