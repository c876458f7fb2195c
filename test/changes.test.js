'use strict';
// Change, bookmark and peer-count methods of repositories of the instance's organisation.
const test = require('node:test');
const assert = require('node:assert');
const { TolvFileSystem } = require('..');
const { setup, until } = require('../emulator/testing');

let h;
let fs;
const repos = {};
const CHANGE_ID = /^[k-z]{32}$/;
const COMMIT = /^[0-9a-f]{40}$/;
const requests = async (method) => (await h.ctl('GET', `/log?method=${method}`)).map((e) => e.request);
const refs = async (repo) => (await h.ctl('GET', `/repos/${repos[repo].id}`)).refs;

test.before(async () => {
  h = await setup();
  for (const name of ['ch', 'bm', 'chain', 'ro', 'untouched']) {
    repos[name] = await h.ctl('POST', '/repos', { org: 'acme', name, files: { 'a.txt': name } });
  }
  for (const name of ['cf1', 'cf2', 'cf3', 'cfstart']) {
    repos[name] = await h.ctl('POST', '/repos', { org: 'acme', name, files: { 'f.txt': 'plain f\n' } });
  }
  fs = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [{ name: 'ro', readOnly: true }],
    apiBaseUrl: h.emu.endpoints.api_base_url,
    vcsUrl: h.emu.endpoints.grpc_url,
  });
});
test.after(() => h.close());

test('newChange makes a change on a revision the active one; editChange switches to one', async () => {
  const { changeOid } = await fs.newChange('ch', 'main', undefined, 'first');
  assert.match(changeOid, CHANGE_ID);
  const [created] = await requests('CreateChange');
  assert.strictEqual(created.message, 'first');
  const current = await fs.currentChange('ch');
  assert.deepStrictEqual(Object.keys(current), ['changeId', 'commitOid']);
  assert.strictEqual(current.changeId, changeOid);
  assert.match(current.commitOid, COMMIT);

  // Writes go into the active change; its commit moves with every snapshot.
  await fs.writeText('/acme/ch/new.txt', 'in the new change');
  const afterWrite = await fs.currentChange('ch');
  assert.strictEqual(afterWrite.changeId, changeOid);
  assert.notStrictEqual(afterWrite.commitOid, current.commitOid);
  const stored = await h.ctl('GET', `/repos/${repos.ch.id}/changes/${changeOid}`);
  assert.strictEqual(Buffer.from(stored.files['new.txt'].content_base64, 'base64').toString(), 'in the new change');

  // A change on top of that change (a null bookmark is no bookmark), then back to the first.
  const second = await fs.newChange('ch', null, changeOid);
  assert.notStrictEqual(second.changeOid, changeOid);
  assert.strictEqual(await fs.readText('/acme/ch/new.txt'), 'in the new change');
  const edited = await fs.editChange('ch', undefined, changeOid, false);
  assert.deepStrictEqual(edited, { changeOid });
  assert.strictEqual((await fs.currentChange('ch')).changeId, changeOid);

  // A bookmark names the change its ref records: the seeded head change.
  const head = await fs.editChange('ch', 'main', null, null);
  assert.strictEqual(head.changeOid, repos.ch.head_change_id);
  assert.strictEqual(await fs.exists('/acme/ch/new.txt'), false, 'the paths follow the switch');
  assert.deepStrictEqual(await requests('CreateMpSession'), [], 'no multiplayer without multiplayer: true');
});

test("a new change shows its own conflicts, not those of the change it leaves", async () => {
  // On the bookmark, and on top of the conflicted change itself: neither new change holds a
  // conflict at the service (the emulator's tree of a conflicted path holds its first side), so
  // neither shows one, and what is read and written is the new change's file.
  for (const [name, onChange, text] of [['cf1', false, 'plain f\n'], ['cf2', true, 'left\n']]) {
    const repo = repos[name];
    const conflicted = await h.ctl('POST', `/repos/${repo.id}/changes`, {
      conflicts: { 'f.txt': { sides: ['left\n', 'right\n'], bases: ['base\n'] } },
    });
    const stored = async (changeId, p) => {
      const files = (await h.ctl('GET', `/repos/${repo.id}/changes/${changeId}`)).files;
      return files[p] && Buffer.from(files[p].content_base64, 'base64').toString();
    };
    const f = `/acme/${name}/f.txt`;
    await fs.editChange(name, null, conflicted.change_id);
    assert.match(await fs.readText(f), /^<{7} conflict 1 of 1\n/);
    const { changeOid } = onChange
      ? await fs.newChange(name, null, conflicted.change_id)
      : await fs.newChange(name, 'main');
    assert.strictEqual(await stored(changeOid, 'f.txt'), text, name);
    assert.strictEqual(await fs.readText(f), text, name);
    assert.strictEqual((await fs.stat(f)).size, text.length, name);
    await fs.cp(f, `/acme/${name}/copy.txt`);
    await fs.appendText(f, 'appended\n');
    assert.strictEqual(await stored(changeOid, 'copy.txt'), text, name);
    assert.strictEqual(await stored(changeOid, 'f.txt'), `${text}appended\n`, name);
  }
});

test('a repository configured on a conflicted change shows its conflicts from the first call', async () => {
  const repo = repos.cfstart;
  const conflicted = await h.ctl('POST', `/repos/${repo.id}/changes`, {
    conflicts: { 'f.txt': { sides: ['left\n', 'right\n'], bases: ['base\n'] } },
    set_bookmark: 'conflicted',
  });
  // What a switch to the change shows.
  await fs.editChange('cfstart', null, conflicted.change_id);
  const rendered = await fs.readText('/acme/cfstart/f.txt');
  assert.match(rendered, /^<{7} conflict 1 of 1\n/);
  const f = '/acme/cfstart/f.txt';
  const firsts = {
    readText: async (vfs) => assert.strictEqual(await vfs.readText(f), rendered),
    stat: async (vfs) => assert.strictEqual((await vfs.stat(f)).size, Buffer.byteLength(rendered)),
    readdir: async (vfs) => assert.deepStrictEqual(await vfs.readdir('/acme/cfstart'), ['f.txt']),
    currentChange: async (vfs) => assert.strictEqual((await vfs.currentChange('cfstart')).changeId, conflicted.change_id),
  };
  for (const start of [{ bookmark: 'conflicted' }, { changeId: conflicted.change_id }]) {
    for (const [first, call] of Object.entries(firsts)) {
      const what = `${JSON.stringify(start)}, first ${first}`;
      const vfs = new TolvFileSystem({
        org: 'acme',
        apiKey: 'k-acme',
        repos: [{ name: 'cfstart', ...start }],
        apiBaseUrl: h.emu.endpoints.api_base_url,
        vcsUrl: h.emu.endpoints.grpc_url,
      });
      await call(vfs);
      assert.strictEqual(await vfs.readText(f), rendered, what);
      assert.strictEqual((await vfs.stat(f)).size, Buffer.byteLength(rendered), what);
    }
  }
});

test('a new change whose conflicts cannot be learnt fails, and shows none of the old ones', async () => {
  const conflicted = await h.ctl('POST', `/repos/${repos.cf3.id}/changes`, {
    conflicts: { 'f.txt': { sides: ['left\n', 'right\n'], bases: ['base\n'] } },
  });
  await fs.editChange('cf3', null, conflicted.change_id);
  assert.match(await fs.readText('/acme/cf3/f.txt'), /^<{7} conflict 1 of 1\n/);
  await h.ctl('POST', '/faults', { method: 'GetChange', code: 'FAILED_PRECONDITION', message: 'refused' });
  await assert.rejects(fs.newChange('cf3', 'main'), { code: 'GenericFailure', message: /^get_change on .*refused/ });
  // The change was made, and the repository stands on it.
  const { changeId } = await fs.currentChange('cf3');
  assert.notStrictEqual(changeId, conflicted.change_id);
  assert.ok((await fs.listChanges('cf3', 0)).some((c) => c.changeId === changeId));
  assert.strictEqual(await fs.readText('/acme/cf3/f.txt'), 'plain f\n');
});

test('change method failures', async () => {
  const bad = (id, why) => `invalid reverse-hex change ID '${id}': ${why}`;
  const short = 'z'.repeat(31);
  const withA = `a${'z'.repeat(31)}`;
  // [call, code, message]
  const cases = [
    [() => fs.newChange('ch'), 'GenericFailure', 'specify either bookmark or changeId'],
    [() => fs.newChange('ch', null, null, 'only a message'), 'GenericFailure', 'specify either bookmark or changeId'],
    [() => fs.editChange('ch'), 'GenericFailure', 'specify either bookmark or changeId'],
    // Both given: refused before the id is looked at.
    [() => fs.newChange('ch', 'main', 'not an id'), 'InvalidArg', 'bookmark and change_id are mutually exclusive'],
    [() => fs.editChange('ch', 'main', 'z'.repeat(32)), 'InvalidArg', 'bookmark and change_id are mutually exclusive'],
    [() => fs.newChange('ch', null, short), 'InvalidArg', bad(short, 'expected 16 bytes, got 15')],
    [() => fs.editChange('ch', undefined, withA), 'InvalidArg', bad(withA, 'invalid character: a')],
    [() => fs.listChanges('ch', -1), 'InvalidArg', 'limit must be a non-negative finite number, got -1'],
    [() => fs.listChanges('ch', NaN), 'InvalidArg', 'limit must be a non-negative finite number, got NaN'],
    [() => fs.listChanges('ch', -Infinity), 'InvalidArg', 'limit must be a non-negative finite number, got -inf'],
    [() => fs.newChange('ro', 'main'), 'GenericFailure', 'repo is read-only'],
    [() => fs.editChange('ch', 'no-such-bookmark'), 'GenericFailure'],
  ];
  for (const [call, code, message] of cases) {
    const e = await call().then(() => assert.fail('resolved'), (x) => x);
    assert.ok(e instanceof Error);
    assert.strictEqual(e.code, code, String(call));
    if (message) assert.strictEqual(e.message, message, String(call));
  }
  // A repository the organisation does not have rejects every method; none throws.
  for (const call of [
    () => fs.newChange('nope', 'main'),
    () => fs.editChange('nope', 'main'),
    () => fs.currentChange('nope'),
    () => fs.listChanges('nope'),
  ]) {
    await assert.rejects(call(), { code: 'GenericFailure' });
  }
});

test('a read-only repository is switched to a change that takes no writes', async () => {
  const { changeOid } = await fs.editChange('ro', 'main');
  assert.strictEqual(changeOid, repos.ro.head_change_id);
  assert.strictEqual((await fs.currentChange('ro')).changeId, changeOid);
  await assert.rejects(fs.writeText('/acme/ro/a.txt', 'no'), { message: 'repo is read-only' });
});

test('listChanges lists from the current commit, at most limit, 0 meaning all', async () => {
  // A line of 60 changes, each on the one before.
  let base = repos.chain.commit;
  let last;
  for (let i = 0; i < 60; i++) {
    last = await h.ctl('POST', `/repos/${repos.chain.id}/changes`, { base, files: { [`f${i}`]: String(i) } });
    base = last.commit;
  }
  await fs.editChange('chain', null, last.change_id);
  const all = await fs.listChanges('chain', 0);
  assert.ok(all.length > 60, `${all.length} changes`);
  assert.deepStrictEqual(all[0], { changeId: last.change_id, commitOid: last.commit });
  for (const c of all) {
    assert.deepStrictEqual(Object.keys(c), ['changeId', 'commitOid']);
    assert.match(c.changeId, CHANGE_ID);
    assert.match(c.commitOid, COMMIT);
  }
  // [limit, how many]
  const cases = [
    [undefined, 50],
    [null, 50],
    [1, 1],
    [2.9, 2],
    [60, 60],
    [1e30, all.length],
    [Infinity, null],
  ];
  for (const [limit, want] of cases) {
    if (want === null) {
      await assert.rejects(fs.listChanges('chain', limit), {
        code: 'InvalidArg',
        message: 'limit must be a non-negative finite number, got inf',
      });
      continue;
    }
    assert.deepStrictEqual(await fs.listChanges('chain', limit), all.slice(0, want), `limit ${limit}`);
  }
});

test('bookmarks are created on the current change, moved, and listed', async () => {
  const { changeOid } = await fs.newChange('bm', 'main');
  await fs.writeText('/acme/bm/b.txt', 'b');
  const { commitOid } = await fs.currentChange('bm');
  await fs.createBookmark('bm', 'feature/x');
  const byName = async () => Object.fromEntries((await refs('bm')).map((r) => [r.name, r]));
  assert.strictEqual((await byName())['refs/heads/feature/x'].target, commitOid);
  // Names keep their own slashes; only the "refs/heads/" prefix goes.
  assert.deepStrictEqual((await fs.listBookmarks('bm')).sort(), ['feature/x', 'main']);

  const other = await fs.newChange('bm', 'main');
  await fs.writeText('/acme/bm/c.txt', 'c');
  const otherCommit = (await fs.currentChange('bm')).commitOid;
  await h.ctl('DELETE', '/log');
  await fs.moveBookmark('bm', 'feature/x', other.changeOid);
  const moved = (await byName())['refs/heads/feature/x'];
  assert.strictEqual(moved.target, otherCommit);
  // The move names the update sequence it read just before.
  const [move] = await requests('MoveBookmark');
  assert.strictEqual(Number(move.expected_update_seq), moved.update_seq - 1);
  await fs.moveBookmark('bm', 'feature/x', changeOid);
  assert.strictEqual((await byName())['refs/heads/feature/x'].target, commitOid);
});

test('a move or create whose answer was lost resolves; one the bookmark\'s place refuses rejects', async () => {
  const repo = repos.bm;
  const target = await h.ctl('POST', `/repos/${repo.id}/changes`, { files: { 'lost.txt': 'lost' } });
  const ref = async (name) => (await refs('bm')).find((r) => r.name === `refs/heads/${name}`);
  await h.ctl('POST', `/repos/${repo.id}/bookmarks`, { name: 'lost', commit: repos.bm.commit });
  const before = await ref('lost');
  const { commitOid: current } = await fs.currentChange('bm');
  assert.notStrictEqual(current, target.commit);

  // Carried out, the answer lost: the retry is refused, for the sequence the move itself passed
  // or for the bookmark the create itself made, and the call resolves.
  const lost = [
    ['MoveBookmark', () => fs.moveBookmark('bm', 'lost', target.change_id), 'lost', target.commit, 10],
    ['CreateBookmark', () => fs.createBookmark('bm', 'made'), 'made', current, 6],
  ];
  for (const [method, call, name, where, refusal] of lost) {
    await h.ctl('DELETE', '/log');
    await h.ctl('POST', '/faults', { method, code: 'UNAVAILABLE', after: true });
    await call();
    assert.strictEqual((await ref(name)).target, where, method);
    const sent = await h.ctl('GET', `/log?method=${method}`);
    assert.deepStrictEqual(sent.map((m) => m.status), [14, refusal], `${method}: lost, then refused`);
  }
  assert.strictEqual((await ref('lost')).update_seq, before.update_seq + 1);

  // A create of a bookmark that stands at another commit: the refusal stands, in the service's words.
  await assert.rejects(fs.createBookmark('bm', 'lost'), { code: 'GenericFailure', message: /bookmark lost already exists/ });
  assert.strictEqual((await ref('lost')).target, target.commit, 'where the move put it');

  // Moved by someone else between the read of its sequence and the move: the refusal stands.
  const third = await h.ctl('POST', `/repos/${repo.id}/changes`, { files: { 'third.txt': 'third' } });
  await h.ctl('DELETE', '/log');
  await h.ctl('POST', '/faults', { method: 'MoveBookmark', delay_ms: 3000 });
  const moving = fs.moveBookmark('bm', 'lost', repos.bm.head_change_id);
  await until('the move to arrive', async () => (await h.ctl('GET', '/log?method=MoveBookmark')).length > 0, 10000);
  await h.ctl('POST', `/repos/${repo.id}/bookmarks`, { name: 'lost', commit: third.commit });
  await assert.rejects(moving, { code: 'GenericFailure', message: /stale expected_update_seq/ });
  assert.strictEqual((await ref('lost')).target, third.commit, 'where the other writer put it');
});

test('bookmark failures', async () => {
  const short = 'z'.repeat(31);
  const zero = `0${'z'.repeat(31)}`;
  const cases = [
    [() => fs.moveBookmark('bm', 'main', short), 'InvalidArg', `invalid reverse-hex change ID '${short}': expected 16 bytes, got 15`],
    [() => fs.moveBookmark('bm', 'main', zero), 'InvalidArg', `invalid reverse-hex change ID '${zero}': invalid character: 0`],
    [() => fs.createBookmark('ro', 'mine'), 'GenericFailure', 'repo is read-only'],
    [() => fs.moveBookmark('ro', 'main', repos.ro.head_change_id), 'GenericFailure', 'repo is read-only'],
    [() => fs.createBookmark('bm', 'main'), 'GenericFailure'],
    [() => fs.moveBookmark('bm', 'no-such', repos.bm.head_change_id), 'GenericFailure'],
    [() => fs.createBookmark('nope', 'x'), 'GenericFailure'],
    [() => fs.moveBookmark('nope', 'x', repos.bm.head_change_id), 'GenericFailure'],
    [() => fs.listBookmarks('nope'), 'GenericFailure'],
  ];
  for (const [call, code, message] of cases) {
    const e = await call().then(() => assert.fail('resolved'), (x) => x);
    assert.strictEqual(e.code, code, String(call));
    if (message) assert.strictEqual(e.message, message, String(call));
  }
});

test('mpPeerCount never rejects and opens nothing', async () => {
  await h.quiet();
  await h.ctl('DELETE', '/log');
  assert.strictEqual(await fs.mpPeerCount('untouched'), 0);
  assert.strictEqual(await fs.mpPeerCount('nope'), 0);
  assert.strictEqual(await fs.mpPeerCount(''), 0);
  assert.deepStrictEqual(await h.ctl('GET', '/log'), [], 'no request for a repository not opened');
  // Single-player: no peers.
  await fs.readdir('/acme/untouched');
  assert.strictEqual(await fs.mpPeerCount('untouched'), 0);
  // With the service gone, still an answer.
  const cut = new TolvFileSystem({ org: 'acme', apiKey: 'k-acme', repos: [], apiBaseUrl: 'http://127.0.0.1:1', vcsUrl: 'http://127.0.0.1:1' });
  assert.strictEqual(await cut.mpPeerCount('ch'), 0);
});
