'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { status } = require('@grpc/grpc-js');
const { setup, hex, cid, chid } = require('../testing');

const FILES = { 'README.md': 'hello\n', 'src/a.txt': 'a', 'src/b.txt': 'bb', 'src/c.txt': 'ccc', 'src/d.txt': 'dddd', 'src/e.txt': 'eeeee' };

async function withRepo(t, opts = {}) {
  const s = await setup(opts);
  t.after(() => s.close());
  const repo = await s.ctl('POST', '/repos', { org: 'acme', name: 'site', files: FILES });
  return { ...s, repo };
}

const rejectsWith = (p, code) =>
  assert.rejects(p, (e) => {
    assert.strictEqual(e.code, code, `expected ${code}, got ${e.code}: ${e.details}`);
    return true;
  });

test('object ids are git content addresses', async (t) => {
  const s = await withRepo(t);
  const head = await s.call('ResolveRef', { repo_id: s.repo.id, ref_name: 'refs/heads/main' });
  const commit = await s.call('GetCommit', { repo_id: s.repo.id, oid: head.ref.target_oid });
  const root = await s.call('ListTree', { repo_id: s.repo.id, tree_oid: commit.commit.tree_oid, include_sizes: true, page: {} });
  const readme = root.entries.find((e) => e.name === 'README.md');
  // `git hash-object` of "hello\n".
  assert.strictEqual(Buffer.from(readme.target_oid.id).toString('hex'), 'ce013625030ba8dba906f756967f9e9ca394464a');
  assert.strictEqual(readme.size_bytes, 6);
  assert.strictEqual(readme.mode, 100644);
  const src = root.entries.find((e) => e.name === 'src');
  assert.deepStrictEqual([src.kind, src.mode], [2, 40000]);
  // A change on the empty root starts from git's empty tree.
  const created = await s.call('CreateChange', { repo_id: s.repo.id, parent_oids: [{ id: Buffer.alloc(20) }] });
  assert.strictEqual(Buffer.from(created.change.current_commit.tree_oid.id).toString('hex'),
    '4b825dc642cb6eb9a060e54bf8d69288fbee4904');
  assert.strictEqual(created.change.current_commit.parent_oids, undefined);
});

test('authentication and unknown ids are refused with their codes', async (t) => {
  const s = await withRepo(t);
  const req = { repo_id: s.repo.id, ref_name: 'refs/heads/main' };
  await rejectsWith(s.call('ResolveRef', req, null), status.UNAUTHENTICATED);
  await rejectsWith(s.call('ResolveRef', req, 'nope'), status.UNAUTHENTICATED);
  await rejectsWith(s.call('ResolveRef', req, ''), status.UNAUTHENTICATED);
  await rejectsWith(s.call('ResolveRef', req, 'k-other'), status.PERMISSION_DENIED);
  await rejectsWith(s.call('ResolveRef', { ...req, repo_id: 'missing' }), status.NOT_FOUND);
  await rejectsWith(s.call('ResolveRef', { ...req, ref_name: 'refs/heads/none' }), status.NOT_FOUND);
  await rejectsWith(s.call('GetChange', { repo_id: s.repo.id, change_id: { id: Buffer.alloc(16, 1) } }), status.NOT_FOUND);
  await rejectsWith(s.call('GetCommit', { repo_id: s.repo.id, oid: { id: Buffer.alloc(20, 1) } }), status.NOT_FOUND);
  await rejectsWith(s.call('GetCommit', { repo_id: s.repo.id, oid: { id: Buffer.alloc(19) } }), status.INVALID_ARGUMENT);
});

test('listings page with opaque tokens until an empty token', async (t) => {
  const s = await withRepo(t);
  const head = await s.call('ResolveRef', { repo_id: s.repo.id, ref_name: 'refs/heads/main' });
  const commit = await s.call('GetCommit', { repo_id: s.repo.id, oid: head.ref.target_oid });
  const root = await s.call('ListTree', { repo_id: s.repo.id, tree_oid: commit.commit.tree_oid, include_sizes: true, page: {} });
  const src = root.entries.find((e) => e.name === 'src');
  const names = [];
  let token;
  let pages = 0;
  do {
    const r = await s.call('ListTree', { repo_id: s.repo.id, tree_oid: src.target_oid, include_sizes: true, page: token ? { page_token: token } : {} });
    assert.ok(r.entries.length <= 2);
    names.push(...r.entries.map((e) => e.name));
    token = r.next_page_token;
    pages++;
  } while (token && token.length);
  assert.deepStrictEqual(names, ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'e.txt']);
  assert.strictEqual(pages, 3);
  // An explicit page size is honoured; a forged token is refused.
  const big = await s.call('ListTree', { repo_id: s.repo.id, tree_oid: src.target_oid, page: { page_size: 10 } });
  assert.strictEqual(big.entries.length, 5);
  assert.ok(!big.next_page_token || big.next_page_token.length === 0);
  await rejectsWith(s.call('ListTree', { repo_id: s.repo.id, tree_oid: src.target_oid, page: { page_token: Buffer.from('forged') } }), status.INVALID_ARGUMENT);

  // Refs by prefix, in name order.
  for (const name of ['b', 'a', 'c']) {
    await s.call('CreateBookmark', { repo_id: s.repo.id, bookmark_name: name, commit_oid: head.ref.target_oid });
  }
  await s.ctl('POST', '/config', { page_size: 3 });
  const first = await s.call('ListRefs', { repo_id: s.repo.id, prefix: 'refs/heads/', page: {} });
  assert.deepStrictEqual(first.refs.map((r) => r.ref_name), ['refs/heads/a', 'refs/heads/b', 'refs/heads/c']);
  const second = await s.call('ListRefs', { repo_id: s.repo.id, prefix: 'refs/heads/', page: { page_token: first.next_page_token } });
  assert.deepStrictEqual(second.refs.map((r) => r.ref_name), ['refs/heads/main']);
  assert.ok(!second.next_page_token || second.next_page_token.length === 0);
});

test('operation ids guard ApplyOps and SnapshotChange; 0 or absent means no check', async (t) => {
  const s = await withRepo(t);
  const head = await s.call('ResolveRef', { repo_id: s.repo.id, ref_name: 'refs/heads/main' });
  const { change } = await s.call('CreateChange', { repo_id: s.repo.id, parent_oids: [head.ref.target_oid], message: 'work' });
  const L = change.last_op_id;
  assert.ok(L > 0);
  const op = (path, text) => ({ create_file: { path, content: Buffer.from(text), mode: 100644 } });
  const r1 = await s.call('ApplyOps', { repo_id: s.repo.id, change_id: change.id, expected_last_op_id: L, ops: [op('x.txt', '1'), op('y.txt', '2')] });
  assert.deepStrictEqual([r1.previous_last_op_id, r1.applied_ops_count], [L, 2]);
  assert.ok(r1.last_op_id > L);
  await rejectsWith(s.call('ApplyOps', { repo_id: s.repo.id, change_id: change.id, expected_last_op_id: L, ops: [op('z.txt', '3')] }), status.ABORTED);
  await rejectsWith(s.call('SnapshotChange', { repo_id: s.repo.id, change_id: change.id, expected_last_op_id: L }), status.ABORTED);
  const r2 = await s.call('ApplyOps', { repo_id: s.repo.id, change_id: change.id, expected_last_op_id: 0, ops: [op('z.txt', '3')] });
  const r3 = await s.call('ApplyOps', { repo_id: s.repo.id, change_id: change.id, ops: [{ delete_path: { path: 'z.txt' } }] });
  assert.strictEqual(r3.previous_last_op_id, r2.last_op_id);
  // A failing operation applies none of the list and keeps the operation id.
  await rejectsWith(s.call('ApplyOps', { repo_id: s.repo.id, change_id: change.id, ops: [op('w.txt', 'w'), { modify_file: { path: 'absent', content: Buffer.alloc(0) } }] }), status.NOT_FOUND);
  const snap = await s.call('SnapshotChange', { repo_id: s.repo.id, change_id: change.id, expected_last_op_id: r3.last_op_id });
  assert.strictEqual(snap.compacted_through_op_id, r3.last_op_id);
  const got = await s.call('GetChange', { repo_id: s.repo.id, change_id: change.id });
  assert.strictEqual(got.change.last_op_id, r3.last_op_id, 'a snapshot takes no operation id');
  assert.deepStrictEqual(got.files, ['x.txt', 'y.txt']);
});

test('a snapshot is a new commit whose tree holds the applied operations', async (t) => {
  const s = await withRepo(t, { chunkSize: 3 });
  const head = await s.call('ResolveRef', { repo_id: s.repo.id, ref_name: 'refs/heads/main' });
  const changeId = head.ref.change_id;
  const before = head.ref.target_oid;
  await s.call('ApplyOps', {
    repo_id: s.repo.id,
    change_id: changeId,
    expected_last_op_id: 0,
    ops: [
      { modify_file: { path: 'README.md', content: Buffer.from('new readme') } },
      { create_file: { path: 'docs/empty.txt', content: Buffer.alloc(0) } },
      { move_path: { from_path: 'src', to_path: 'lib' } },
      { set_symlink: { path: 'link', target: 'lib/a.txt' } },
      { set_mode: { path: 'lib/b.txt', mode: 100755 } },
      { delete_path: { path: 'lib/c.txt' } },
    ],
  });
  const snap = await s.call('SnapshotChange', { repo_id: s.repo.id, change_id: changeId, message: 'edit' });
  assert.notDeepStrictEqual(Buffer.from(snap.commit_oid.id), Buffer.from(before.id));
  const { commit } = await s.call('GetCommit', { repo_id: s.repo.id, oid: snap.commit_oid });
  assert.strictEqual(commit.message, 'edit');
  const base = await s.call('GetCommit', { repo_id: s.repo.id, oid: before });
  assert.deepStrictEqual(commit.parent_oids, base.commit.parent_oids, 'a snapshot keeps the change on its base');
  const list = async (tree) => (await s.call('ListTree', { repo_id: s.repo.id, tree_oid: tree, include_sizes: true, page: { page_size: 100 } })).entries;
  const root = await list(commit.tree_oid);
  assert.deepStrictEqual(root.map((e) => [e.name, e.kind, e.mode]), [
    ['README.md', 1, 100644], ['docs', 2, 40000], ['lib', 2, 40000], ['link', 4, 120000],
  ]);
  assert.strictEqual(root[3].symlink_target, 'lib/a.txt');
  const lib = await list(root[2].target_oid);
  assert.deepStrictEqual(lib.map((e) => [e.name, e.mode]), [['a.txt', 100644], ['b.txt', 100755], ['d.txt', 100644], ['e.txt', 100644]]);
  const docs = await list(root[1].target_oid);
  const chunks = await s.blob({ repo_id: s.repo.id, oid: docs[0].target_oid, range: {} });
  assert.deepStrictEqual(chunks.map((c) => [Buffer.from(c.data ?? []).length, !!c.eof]), [[0, true]]);
  const readme = await s.blob({ repo_id: s.repo.id, oid: root[0].target_oid, range: {} });
  assert.strictEqual(Buffer.concat(readme.map((c) => Buffer.from(c.data))).toString(), 'new readme');
  assert.deepStrictEqual(readme.map((c) => !!c.eof), [false, false, false, true]);
  const part = await s.blob({ repo_id: s.repo.id, oid: root[0].target_oid, range: { offset: 4, length: 3 } });
  assert.strictEqual(Buffer.concat(part.map((c) => Buffer.from(c.data))).toString(), 'rea');
  // The bookmark follows its active change; the change lists under its commit.
  const after = await s.call('ResolveRef', { repo_id: s.repo.id, ref_name: 'refs/heads/main' });
  assert.deepStrictEqual(after.ref.target_oid, snap.commit_oid);
  assert.strictEqual(after.ref.update_seq, head.ref.update_seq + 1);
  const changes = await s.call('ListChanges', { repo_id: s.repo.id, from_oid: snap.commit_oid, page: {} });
  assert.deepStrictEqual(changes.changes[0].id, changeId);
});

test('bookmarks: existing names, invalid names and stale sequences are refused', async (t) => {
  const s = await withRepo(t);
  const head = await s.call('ResolveRef', { repo_id: s.repo.id, ref_name: 'refs/heads/main' });
  const req = { repo_id: s.repo.id, commit_oid: head.ref.target_oid };
  await rejectsWith(s.call('CreateBookmark', { ...req, bookmark_name: 'main' }), status.ALREADY_EXISTS);
  for (const bad of ['', 'a..b', 'a b', '/a', 'a/', 'x.lock', '.hidden', 'a:b']) {
    await rejectsWith(s.call('CreateBookmark', { ...req, bookmark_name: bad }), status.INVALID_ARGUMENT);
  }
  const created = await s.call('CreateBookmark', { ...req, bookmark_name: 'feature/x' });
  assert.strictEqual(created.bookmark.update_seq, 1);
  await rejectsWith(s.call('MoveBookmark', { ...req, bookmark_name: 'feature/x', expected_update_seq: 7 }), status.ABORTED);
  const moved = await s.call('MoveBookmark', { ...req, bookmark_name: 'feature/x', expected_update_seq: 1 });
  assert.strictEqual(moved.bookmark.update_seq, 2);
  const unchecked = await s.call('MoveBookmark', { ...req, bookmark_name: 'feature/x' });
  assert.strictEqual(unchecked.bookmark.update_seq, 3);
  await rejectsWith(s.call('MoveBookmark', { ...req, bookmark_name: 'none' }), status.NOT_FOUND);
  const ref = await s.call('ResolveRef', { repo_id: s.repo.id, ref_name: 'refs/heads/feature/x' });
  assert.deepStrictEqual(ref.ref.change_id, head.ref.change_id, 'a bookmark on a change commit names the change');
});

test('extended attributes: set, remove, clear; values must be UTF-8', async (t) => {
  const s = await withRepo(t);
  const base = { repo_id: s.repo.id, path: 'README.md' };
  assert.deepStrictEqual((await s.call('GetXattrs', base)).xattrs ?? {}, {});
  await s.call('SetXattrs', { ...base, entries: [{ key: 'a', value: Buffer.from('1') }, { key: 'b', value: Buffer.alloc(0) }] });
  const got = (await s.call('GetXattrs', base)).xattrs;
  assert.deepStrictEqual(Object.fromEntries(Object.entries(got).map(([k, v]) => [k, Buffer.from(v).toString()])), { a: '1', b: '' });
  const removed = await s.call('SetXattrs', { ...base, entries: [{ key: 'a' }, { key: 'zz' }] });
  assert.deepStrictEqual(removed.removed, ['a']);
  await rejectsWith(s.call('SetXattrs', { ...base, entries: [{ key: 'c', value: Buffer.from([0xc3, 0x28]) }] }), status.INVALID_ARGUMENT);
  assert.strictEqual((await s.call('ClearXattrs', base)).cleared, true);
  assert.ok(!(await s.call('ClearXattrs', base)).cleared);
});

test('conflicted changes carry their sides and bases per path', async (t) => {
  const s = await withRepo(t);
  const seeded = await s.ctl('POST', `/repos/${s.repo.id}/changes`, {
    conflicts: { 'src/a.txt': { sides: ['left\n', 'right\n'], bases: ['base\n'] } },
  });
  const got = await s.call('GetChange', { repo_id: s.repo.id, change_id: chid(seeded.change_id) });
  assert.strictEqual(got.change.is_conflicted, true);
  assert.strictEqual(got.change.current_commit.has_conflicts, true);
  assert.strictEqual(got.conflicts.length, 1);
  const c = got.conflicts[0];
  assert.strictEqual(c.path, 'src/a.txt');
  assert.deepStrictEqual([c.adds.length, c.removes.length], [2, 1]);
  const side = await s.blob({ repo_id: s.repo.id, oid: c.adds[1], range: {} });
  assert.strictEqual(Buffer.from(side[0].data).toString(), 'right\n');
  // Writing the path resolves it.
  await s.call('ApplyOps', { repo_id: s.repo.id, change_id: chid(seeded.change_id), ops: [{ modify_file: { path: 'src/a.txt', content: Buffer.from('merged\n') } }] });
  const after = await s.call('GetChange', { repo_id: s.repo.id, change_id: chid(seeded.change_id) });
  assert.ok(!after.change.is_conflicted);
});

test('scripted faults and the request log', async (t) => {
  const s = await withRepo(t, { chunkSize: 2 });
  const req = { repo_id: s.repo.id, ref_name: 'refs/heads/main' };
  await s.ctl('POST', '/faults', { method: 'ResolveRef', code: status.UNAVAILABLE, message: 'down', times: 2 });
  await rejectsWith(s.call('ResolveRef', req), status.UNAVAILABLE);
  await rejectsWith(s.call('ResolveRef', req), status.UNAVAILABLE);
  const head = await s.call('ResolveRef', req);

  await s.ctl('POST', '/faults', [
    { method: 'ResolveRef', omit: ['ref.change_id'] },
    { method: 'GetChange', id_length: { change: 15 } },
    { method: 'GetXattrs', non_utf8_xattr: true },
    { method: 'GetCommit', raw_hex: '0a03' },
  ]);
  assert.strictEqual((await s.call('ResolveRef', req)).ref.change_id, undefined);
  const bad = await s.call('GetChange', { repo_id: s.repo.id, change_id: head.ref.change_id });
  assert.strictEqual(bad.change.id.id.length, 15);
  assert.deepStrictEqual([...(await s.call('GetXattrs', { repo_id: s.repo.id, path: 'x' })).xattrs['non-utf8']], [0xc3, 0x28]);
  await rejectsWith(s.call('GetCommit', { repo_id: s.repo.id, oid: head.ref.target_oid }), status.INTERNAL);

  const tree = (await s.call('GetCommit', { repo_id: s.repo.id, oid: head.ref.target_oid })).commit.tree_oid;
  await s.ctl('POST', '/faults', { method: 'ListTree', repeat_page_token: true, times: 2 });
  const p1 = await s.call('ListTree', { repo_id: s.repo.id, tree_oid: tree, page: {} });
  const p2 = await s.call('ListTree', { repo_id: s.repo.id, tree_oid: tree, page: { page_token: p1.next_page_token } });
  assert.deepStrictEqual(p2.next_page_token, p1.next_page_token);

  const readme = (await s.call('ListTree', { repo_id: s.repo.id, tree_oid: tree, page: { page_size: 10 } })).entries[0];
  await s.ctl('POST', '/faults', { method: 'GetBlob', cut_after_chunks: 2, code: status.UNAVAILABLE });
  await assert.rejects(s.blob({ repo_id: s.repo.id, oid: readme.target_oid, range: {} }), (e) => {
    assert.strictEqual(e.code, status.UNAVAILABLE);
    assert.strictEqual(e.chunks.length, 2);
    return true;
  });
  await s.ctl('POST', '/faults', { method: 'GetBlob', drop_eof: true });
  const noEof = await s.blob({ repo_id: s.repo.id, oid: readme.target_oid, range: {} });
  assert.deepStrictEqual(noEof.map((c) => !!c.eof), [false, false, false]);

  const log = await s.ctl('GET', '/log?method=GetChange');
  assert.strictEqual(log.length, 1);
  assert.strictEqual(log[0].metadata.authorization, 'Bearer k-acme');
  assert.strictEqual(log[0].request.change_id.id, Buffer.from(head.ref.change_id.id).toString('hex'));
  // The raw request: repo id (field 1), then the change id message written whole (field 2).
  const repoId = Buffer.from(s.repo.id);
  const expected = Buffer.concat([Buffer.from([0x0a, repoId.length]), repoId, Buffer.from([0x12, 0x12, 0x0a, 0x10]), Buffer.from(head.ref.change_id.id)]);
  assert.strictEqual(log[0].raw_hex, expected.toString('hex'));
  assert.strictEqual(log[0].status, 0);
  const failed = await s.ctl('GET', '/log?method=GetCommit');
  assert.strictEqual(failed[0].status, 0, 'a raw answer is sent with status OK');
});

test('a delay fault holds the answer back', async (t) => {
  const s = await withRepo(t);
  await s.ctl('POST', '/faults', { method: 'ResolveRef', delay_ms: 300 });
  const deadline = new Date(Date.now() + 100);
  await assert.rejects(
    new Promise((resolve, reject) => {
      const { VCSService } = require('../testing');
      const grpc = require('@grpc/grpc-js');
      const c = new VCSService(s.emu.endpoints.grpc, grpc.credentials.createInsecure());
      const md = new grpc.Metadata();
      md.set('authorization', 'Bearer k-acme');
      c.ResolveRef({ repo_id: s.repo.id, ref_name: 'refs/heads/main' }, md, { deadline }, (e, r) => {
        c.close();
        return e ? reject(e) : resolve(r);
      });
    }),
    (e) => e.code === status.DEADLINE_EXCEEDED,
  );
});
