'use strict';
// What the service hands out that the file system must not take as it comes: listings, blob
// streams and REST bodies that never end, headers too long to take, a tree that holds itself,
// session addresses with credentials or a fragment; and large writes through the emulator as the
// README starts it.
const test = require('node:test');
const assert = require('node:assert');
const { TolvFileSystem } = require('..');
const { setup, until, limit } = require('../emulator/testing');

let h;
test.before(async () => {
  h = await setup();
});
test.after(() => h.close());

const open = (logs, org = 'acme') =>
  new TolvFileSystem(
    {
      org,
      apiKey: `k-${org}`,
      repos: [],
      apiBaseUrl: h.emu.endpoints.api_base_url,
      vcsUrl: h.emu.endpoints.grpc_url,
      telemetry: { logLevel: 'debug' },
    },
    logs ? (r) => logs.push(r) : undefined,
  );

// `promise`, or a failure naming `what` once it has gone on for `seconds` (stretched as the
// machine runs slowly), or once this process holds `mib` MiB more than when it began (a stream
// gathered without end would otherwise fill the machine's memory before the time is up).
function ending(promise, what, seconds, mib = Infinity) {
  const l = limit(seconds * 1000);
  const held = process.memoryUsage.rss();
  let timer;
  const endless = new Promise((_, reject) => {
    timer = setInterval(() => {
      if (l.passed()) reject(new Error(`${what} did not end within ${l}`));
      if (process.memoryUsage.rss() - held > mib * 2 ** 20) reject(new Error(`${what} took more than ${mib} MiB`));
    }, 20);
  });
  return Promise.race([promise, endless]).finally(() => clearInterval(timer));
}

test('a listing that never ends fails with a clear error, and calls that need no part of it go on', async () => {
  // Pages as large as the emulator makes them: the bound is a million entries.
  await h.ctl('POST', '/config', { page_size: 10000 });
  try {
    const t = await h.ctl('POST', '/repos', { org: 'acme', name: 'endless', files: { 'a.txt': 'a' } });
    await h.ctl('POST', '/repos', { org: 'acme', name: 'plain', files: { 'b.txt': 'b' } });
    await h.ctl('POST', '/repos', { org: 'other', name: 'elsewhere', files: { 'c.txt': 'c' } });
    const fs = open();
    const other = open(null, 'other');
    // The organisations' listings are taken (and kept) before the service turns.
    await fs.readText('/acme/plain/b.txt');
    await other.readText('/other/elsewhere/c.txt');

    // A tree whose listing never ends.
    await h.ctl('POST', '/faults', { method: 'ListTree', endless_pages: true, persistent: true, tree: t.tree });
    const tree = fs.readdir('/acme/endless').then(
      () => assert.fail('the endless tree was listed'),
      (e) => e,
    );
    assert.strictEqual(await fs.readText('/acme/plain/b.txt'), 'b');
    await fs.writeText('/acme/plain/new.txt', 'n');
    const treeError = await tree;
    assert.match(treeError.message, /list_tree on [0-9a-f]{40}: .*listing goes on past 1000000 entries/);
    await h.ctl('DELETE', '/faults');

    // An organisation whose listing never ends (new instances: nothing of it is kept yet).
    await h.ctl('POST', '/faults', { method: 'ListRepos', endless_pages: true, persistent: true });
    const fresh = open();
    const org = fresh.readdir('/acme').then(
      () => assert.fail('the endless organisation was listed'),
      (e) => e,
    );
    const behind = fresh.exists('/acme/plain/b.txt');
    assert.strictEqual(await other.readText('/other/elsewhere/c.txt'), 'c');
    assert.strictEqual(await fs.readText('/acme/plain/b.txt'), 'b');
    const orgError = await org;
    assert.match(orgError.message, /repository listing goes on past 1000000 entries/);
    assert.strictEqual(await behind, false);
  } finally {
    await h.ctl('DELETE', '/faults');
    await h.ctl('POST', '/config', { page_size: 2 });
  }
});

test('a blob stream that goes on past the size its tree lists fails, for the prefetch a listing starts and for a read', async () => {
  const content = 'thirteen byte';
  await h.ctl('POST', '/repos', { org: 'acme', name: 'endlessblob', files: { 'small.txt': content } });
  // Chunks of 1 MiB after the blob's 13 bytes, none with eof, for as long as the client reads.
  await h.ctl('POST', '/config', { chunk_size: 1 << 20 });
  await h.ctl('POST', '/faults', { method: 'GetBlob', endless_chunks: true, persistent: true });
  await h.ctl('DELETE', '/log');
  const past = /get_blob on [0-9a-f]{40}: .*blob stream goes on past its expected size of 13 bytes/;
  try {
    const logs = [];
    const fs = open(logs);
    assert.deepStrictEqual(await fs.readdir('/acme/endlessblob'), ['small.txt']);
    const skipped = await until(
      'a failed prefetch',
      () => logs.find((r) => r.message === 'prefetch blob failed (skipping)'),
      10000,
    );
    assert.match(skipped.fields.error, past);
    await assert.rejects(fs.readBytes('/acme/endlessblob/small.txt'), { message: past });
    // One attempt each: the same blob would bring the same bytes again.
    assert.strictEqual((await h.ctl('GET', '/log?method=GetBlob')).length, 2);
    await h.ctl('DELETE', '/faults');
    assert.strictEqual(await fs.readText('/acme/endlessblob/small.txt'), content);
  } finally {
    await h.ctl('DELETE', '/faults');
    await h.ctl('POST', '/config', { chunk_size: 64 * 1024 });
  }
});

test('reads of a whole blob that pass no range stop where its tree entry says it ends', async () => {
  const files = {
    '.gitignore': 'ign.txt\n',
    'tracked.txt': 'tracked',
    'ign.txt': 'ignored, committed',
    link: { symlink: 'tracked.txt' },
    'sub/.gitignore': '*.tmp\n',
    'sub/x.txt': 'x',
  };
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'endlesswhole', files });
  const { files: stored } = await h.ctl('GET', `/repos/${repo.id}/changes/${repo.head_change_id}`);
  const P = (p) => `/acme/endlesswhole/${p}`;
  const past = (p) =>
    new RegExp(`blob stream goes on past its expected size of ${Buffer.byteLength(files[p].symlink ?? files[p])} bytes`);
  const cases = [
    // The buffer of a first write starts as the stored bytes.
    ['tracked.txt', (fs) => fs.appendText(P('tracked.txt'), '+'), (fs) => fs.readText(P('tracked.txt')), 'tracked+'],
    // An ignored committed file is copied into this instance's store on its first change.
    ['ign.txt', (fs) => fs.appendText(P('ign.txt'), '+'), (fs) => fs.readText(P('ign.txt')), 'ignored, committed+'],
    ['link', (fs) => fs.readlink(P('link')), (fs) => fs.readlink(P('link')), 'tracked.txt'],
  ];
  try {
    for (const [p, change, read, after] of cases) {
      // Set before the instance starts: a prefetch must not bring the blob in whole first.
      await h.ctl('POST', '/faults', { method: 'GetBlob', endless_chunks: true, persistent: true, oid: stored[p].oid });
      const fs = open();
      await assert.rejects(ending(change(fs), p, 20, 512), { message: past(p) }, p);
      await h.ctl('DELETE', '/faults');
      await change(fs);
      assert.strictEqual(await read(fs), after, p);
    }
  } finally {
    await h.ctl('DELETE', '/faults');
  }
});

test('a conflict whose side streams without end fails once past the most a blob of untold size takes', async () => {
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'endlessside', files: { 'f.txt': 'base\n' } });
  const conflicted = await h.ctl('POST', `/repos/${repo.id}/changes`, {
    conflicts: { 'f.txt': { sides: ['left\n', 'right\n'], bases: ['base\n'] } },
  });
  // The second side, which no tree entry lists (the tree of the path holds the first).
  const side = conflicted.conflicts[0].adds[1];
  await h.ctl('POST', '/config', { chunk_size: 1 << 20 });
  await h.ctl('POST', '/faults', { method: 'GetBlob', endless_chunks: true, persistent: true, oid: side });
  try {
    const fs = open();
    await fs.editChange('endlessside', null, conflicted.change_id);
    await h.ctl('DELETE', '/log');
    await assert.rejects(ending(fs.readText('/acme/endlessside/f.txt'), 'the read', 60, 3 << 10), {
      message: /fetch failed.*blob stream goes on past 1073741824 bytes, the most taken for a blob of untold size/,
    });
    // Each stream of the side ended once past the bound, and was not asked for again.
    const streams = (await h.ctl('GET', '/log?method=GetBlob')).filter((e) => e.request.oid.id === side);
    assert.ok(streams.length <= 2, `${streams.length} streams of the side`);
    await h.ctl('DELETE', '/faults');
    assert.match(await fs.readText('/acme/endlessside/f.txt'), /^<{7} conflict 1 of 1\n/);
  } finally {
    await h.ctl('DELETE', '/faults');
    await h.ctl('POST', '/config', { chunk_size: 64 * 1024 });
  }
});

test('a REST answer whose body never ends, or whose header is too long, fails with a text naming the limit', async () => {
  await h.ctl('POST', '/repos', { org: 'acme', name: 'restlimits', files: { 'a.txt': 'a' } });
  const cases = [
    [{ endless_body: true }, /response body exceeds the limit of 33554432 bytes \(32 MiB\)/],
    [{ header_bytes: 1 << 20 }, /response header too large: a header line is over 102400 bytes \(100 KiB\)/],
  ];
  try {
    for (const [fault, text] of cases) {
      // A new instance, which has not looked the repository up yet.
      const fs = open();
      await h.ctl('POST', '/faults', { method: 'GetRepo', persistent: true, ...fault });
      await assert.rejects(fs.readText('/acme/restlimits/a.txt'), { message: text }, JSON.stringify(fault));
      await h.ctl('DELETE', '/faults');
      assert.strictEqual(await fs.readText('/acme/restlimits/a.txt'), 'a');
    }
  } finally {
    await h.ctl('DELETE', '/faults');
  }
});

test('a copy of a directory whose tree holds itself is refused before anything is written', async () => {
  const t = await h.ctl('POST', '/repos', { org: 'acme', name: 'loop', files: { 'd/e/f.txt': 'f' } });
  await h.ctl('POST', '/repos', { org: 'acme', name: 'copies', files: { 'keep.txt': 'k' } });
  const id = (hex) => ({ id: Buffer.from(hex, 'hex') });
  const list = async (tree) =>
    (await h.call('ListTree', { repo_id: t.id, tree_oid: id(tree), include_sizes: true, page: { page_size: 100 } }))
      .entries;
  const d = (await list(t.tree)).find((e) => e.name === 'd').target_oid.id.toString('hex');
  const e = (await list(d)).find((x) => x.name === 'e').target_oid.id.toString('hex');
  // "d/e/again" is the tree of "d" once more.
  await h.ctl('POST', '/faults', {
    method: 'ListTree',
    persistent: true,
    tree: e,
    extra_entries: [{ name: 'again', kind: 2, target: d }],
  });
  try {
    const fs = open();
    assert.deepStrictEqual((await fs.readdir('/acme/loop/d/e/again')).sort(), ['e']);
    await h.ctl('DELETE', '/log');
    for (const [from, to] of [
      ['/acme/loop/d', '/acme/copies/d'],
      ['/acme/loop', '/acme/copies/all'],
    ]) {
      // A copy that never ends fails the test instead of holding it.
      await assert.rejects(ending(fs.cp(from, to, true), 'the copy', 20), {
        message:
          `invalid argument: cannot copy '${from}': its directory '/acme/loop/d/e/again' is the tree ${d} of ` +
          "'/acme/loop/d' above it again (the service's tree holds itself), so the copy would never end",
      });
      assert.strictEqual(await fs.exists(to), false, `${to} is not made`);
    }
    assert.deepStrictEqual(await h.ctl('GET', '/log?method=ApplyOps'), [], 'nothing is written');
    // A copy of what holds no loop goes on.
    await fs.cp('/acme/loop/d/e/f.txt', '/acme/copies/f.txt');
    assert.strictEqual(await fs.readText('/acme/copies/f.txt'), 'f');
  } finally {
    await h.ctl('DELETE', '/faults');
  }
});

test('a recursive removal of a directory whose tree holds itself is refused after a few calls', async () => {
  // The repository's root lists "loop", which is the root tree once more.
  const t = await h.ctl('POST', '/repos', { org: 'acme', name: 'rmloop', files: { 'a.txt': 'a', 'd/e.txt': 'e' } });
  await h.ctl('POST', '/faults', {
    method: 'ListTree',
    persistent: true,
    tree: t.tree,
    extra_entries: [{ name: 'loop', kind: 2, target: t.tree }],
  });
  try {
    const fs = open();
    assert.deepStrictEqual((await fs.readdir('/acme/rmloop/loop/loop')).sort(), ['a.txt', 'd', 'loop']);
    await h.ctl('DELETE', '/log');
    // A removal that never ends fails the test instead of holding it.
    await assert.rejects(ending(fs.rm('/acme/rmloop/loop', true), 'the removal', 20), {
      message:
        "invalid argument: cannot remove '/acme/rmloop/loop': its directory '/acme/rmloop/loop/loop' is the tree " +
        `${t.tree} of '/acme/rmloop/loop' above it again (the service's tree holds itself), so the removal would ` +
        'never end',
    });
    // Only the file listed beside the repeated tree was asked for.
    const sent = (await h.ctl('GET', '/log?method=ApplyOps')).flatMap((e) => e.request.ops.map((o) => o[o.op].path));
    assert.deepStrictEqual(sent, ['loop/a.txt']);
    assert.strictEqual(await fs.readText('/acme/rmloop/d/e.txt'), 'e');
  } finally {
    await h.ctl('DELETE', '/faults');
  }
});

test('session addresses: user information is never shown, and the token goes into the query', async () => {
  const repo = await h.ctl('POST', '/repos', { org: 'acme', name: 'shared', files: { 'a.txt': 'a' } });
  const session = (await h.rest('POST', `/acme/shared/changes/${repo.head_change_id}/mp`)).body;
  const [, authority, rest] = /^ws:\/\/([^/]+)(\/.*)$/.exec(session.session_uri);

  // With credentials in the address.
  const logs = [];
  const fs = open(logs);
  const withUser = `ws://alice:s3cret@${authority}${rest}`;
  await h.ctl('POST', '/faults', {
    method: 'CreateMpSession',
    status: 200,
    body: { session_uri: withUser, token: session.token },
  });
  await assert.rejects(fs.editChange('shared', 'main', null, true), (e) => {
    assert.match(e.message, new RegExp(`WS connect to ws://${authority}${rest} failed`));
    return true;
  });
  const shown = JSON.stringify(logs);
  for (const secret of ['alice', 's3cret']) assert.ok(!shown.includes(secret), `${secret} in ${shown}`);

  // With a fragment: the token still reaches the service, and the session opens.
  await h.ctl('POST', '/faults', {
    method: 'CreateMpSession',
    status: 200,
    body: { session_uri: `${session.session_uri}#part`, token: session.token },
  });
  const joined = open();
  await joined.editChange('shared', 'main', null, true);
  assert.strictEqual(await joined.readText('/acme/shared/a.txt'), 'a');
  const connects = await h.ctl('GET', '/log?method=MpConnect');
  assert.match(connects.at(-1).path, /\?token=[^#]+$/);
  await joined.editChange('shared', 'main', null, false);
});

test('writes larger than 4 MiB reach the emulator, whose request log keeps their size only', async () => {
  await h.ctl('POST', '/repos', { org: 'acme', name: 'big', files: { 'small.txt': 's' } });
  const fs = open();
  await h.ctl('DELETE', '/log');
  const data = Buffer.alloc(5 * 1024 * 1024 + 3);
  for (let i = 0; i < data.length; i += 4096) data[i] = i & 0xff;
  await fs.writeBytes('/acme/big/five.bin', data);
  assert.ok((await fs.readBytes('/acme/big/five.bin')).equals(data));
  const uploads = (await h.ctl('GET', '/log?method=ApplyOps')).flatMap((e) =>
    e.request.ops.map((o) => o[o.op].content),
  );
  assert.ok(uploads.includes(`<${data.length} bytes>`), JSON.stringify(uploads));
  const small = (await h.ctl('GET', '/log?method=ApplyOps')).find((e) => e.raw_hex.length > 0);
  assert.ok(small, 'a small request is still logged as hex');
});
