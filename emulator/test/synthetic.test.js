'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const { setup } = require('../testing');
const synthetic = require('../lib/synthetic');

test('generated blobs are served in chunks from their seed, with git ids and sizes', async (t) => {
  const s = await setup();
  t.after(() => s.close());
  // Sizes around the chunk and cipher-block edges; two seeds of one size differ.
  const sizes = [0, 1, 17, 65536, 65537, 200003];
  const files = {};
  for (const n of sizes) files[`g/${n}.bin`] = { synthetic: { seed: `s${n}`, size: n } };
  files['g/other.bin'] = { synthetic: { seed: 'other', size: 65537 } };
  const repo = await s.ctl('POST', '/repos', { org: 'acme', name: 'gen', files });
  const tree = await s.call('ListTree', { repo_id: repo.id, tree_oid: { id: Buffer.from(repo.tree, 'hex') }, page: {} });
  const g = (await s.call('ListTree', { repo_id: repo.id, tree_oid: tree.entries[0].target_oid, include_sizes: true, page: { page_size: 100 } })).entries;
  for (const n of sizes) {
    const want = synthetic.content(`s${n}`, n);
    const e = g.find((x) => x.name === `${n}.bin`);
    assert.strictEqual(e.size_bytes, n);
    const sha = crypto.createHash('sha1').update(`blob ${n}\0`).update(want).digest('hex');
    assert.strictEqual(Buffer.from(e.target_oid.id).toString('hex'), sha);
    const chunks = await s.blob({ repo_id: repo.id, oid: e.target_oid });
    assert.ok(chunks.every((c) => c.data.length <= 65536));
    assert.ok(Buffer.concat(chunks.map((c) => c.data)).equals(want), `content of ${n}`);
    if (n > 20) {
      const part = await s.blob({ repo_id: repo.id, oid: e.target_oid, range: { offset: 3, length: n - 10 } });
      assert.ok(Buffer.concat(part.map((c) => c.data)).equals(want.subarray(3, n - 7)), `range of ${n}`);
    }
  }
  assert.ok(!synthetic.content('other', 65537).equals(synthetic.content('s65537', 65537)));
});
