'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { status } = require('@grpc/grpc-js');
const { setup, chid } = require('../testing');

test('seeded changes, remote edits and bookmarks are visible over gRPC', async (t) => {
  const s = await setup();
  t.after(() => s.close());
  const repo = await s.ctl('POST', '/repos', { org: 'acme', name: 'r', files: { 'a.txt': 'a', 'd/b.txt': 'b' } });
  const ch = await s.ctl('POST', `/repos/${repo.id}/changes`, {
    files: { 'c.txt': { content_base64: Buffer.from([0, 1, 2]).toString('base64'), mode: 100755 }, 'l': { symlink: 'a.txt' } },
    delete: ['d/b.txt'],
    message: 'seeded',
    set_bookmark: 'topic',
  });
  assert.deepStrictEqual(Object.keys(ch.files).sort(), ['a.txt', 'c.txt', 'l']);
  assert.strictEqual(ch.files['c.txt'].mode, 100755);
  const ref = await s.call('ResolveRef', { repo_id: repo.id, ref_name: 'refs/heads/topic' });
  assert.strictEqual(Buffer.from(ref.ref.target_oid.id).toString('hex'), ch.commit);
  assert.deepStrictEqual(ref.ref.change_id, chid(ch.change_id));

  // Another writer edits the change: the bookmark follows and the operation id moves on.
  const edited = await s.ctl('POST', `/repos/${repo.id}/changes/${ch.change_id}/edit`, { files: { 'a.txt': 'A' } });
  assert.ok(edited.last_op_id > ch.last_op_id);
  assert.strictEqual(Buffer.from(edited.files['a.txt'].content_base64, 'base64').toString(), 'A');
  const after = await s.call('ResolveRef', { repo_id: repo.id, ref_name: 'refs/heads/topic' });
  assert.strictEqual(Buffer.from(after.ref.target_oid.id).toString('hex'), edited.commit);
  await assert.rejects(
    s.call('ApplyOps', { repo_id: repo.id, change_id: chid(ch.change_id), expected_last_op_id: ch.last_op_id, ops: [{ delete_path: { path: 'l' } }] }),
    (e) => e.code === status.ABORTED,
  );

  const bm = await s.ctl('POST', `/repos/${repo.id}/bookmarks`, { name: 'pinned', commit: repo.root_commit });
  assert.deepStrictEqual([bm.target, bm.change_id, bm.update_seq], [repo.root_commit, null, 1]);
  const summary = await s.ctl('GET', `/repos/${repo.id}`);
  assert.deepStrictEqual(summary.refs.map((r) => r.name).sort(), ['refs/heads/main', 'refs/heads/pinned', 'refs/heads/topic']);
  assert.strictEqual(summary.changes.length, 2);

  await s.ctl('POST', '/faults', { method: 'GetCommit', code: 'resource_exhausted' });
  await assert.rejects(s.call('GetCommit', { repo_id: repo.id, oid: ref.ref.target_oid }), (e) => e.code === status.RESOURCE_EXHAUSTED);
  await s.ctl('POST', '/reset');
  assert.deepStrictEqual(await s.ctl('GET', '/log'), []);
  await assert.rejects(s.call('GetCommit', { repo_id: repo.id, oid: ref.ref.target_oid }), (e) => e.code === status.UNAUTHENTICATED);
});
