'use strict';
// A nearly full disk under the working directories (TMPDIR on a small tmpfs, as in a container
// with a small /tmp): writes that find no room are refused with the file system's own words,
// never kill the process; what was acknowledged stays, here and at the service; and the same
// instance stores again once room is back.
//
// Each case runs a child node in a mount namespace of its own with a fresh tmpfs as its TMPDIR:
// the mount goes with the namespace when the child ends, however it ends (also when a test fails
// or the child is killed), and the host never sees it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { TolvFileSystem } = require('..');
const { setup, clientConfig, limited } = require('../emulator/testing');

const ROOT = path.join(__dirname, '..');
const MiB = 1 << 20;
const NO_SPACE = /^system error: .*No space left on device \(os error 28\)$/;

const probeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-full-probe-'));
const probe = spawnSync('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', 'mount -t tmpfs -o size=1m tmpfs "$0"', probeDir], { encoding: 'utf8' });
fs.rmSync(probeDir, { recursive: true, force: true });
const cannotMount = probe.status !== 0 &&
  `cannot mount a tmpfs here (needs root, unshare and mount): ${(probe.stderr || probe.error?.message || '').trim()}`;

let h;
test.before(async () => {
  h = await setup();
  await h.ctl('POST', '/repos', {
    org: 'acme',
    name: 'site',
    files: { 'a.txt': 'seed', 'blob.bin': 'b'.repeat(4 * MiB) },
  });
});
test.after(() => h?.close());

// Runs `body` (the inside of an async function, with `vfs`, `fill`, `free`, `P`, `refusal` and
// `out` at hand) in a child whose TMPDIR is a tmpfs of `sizeMiB`; answers `out` as it printed it.
async function onSmallDisk(sizeMiB, body, config = clientConfig(h)) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tolv-full-'));
  try {
    const src = `
      const fs = require('node:fs');
      const { TolvFileSystem } = require(${JSON.stringify(ROOT)});
      const tmp = process.env.TMPDIR;
      const filler = tmp + '/filler';
      // Leaves about \`leftMiB\` free on the tmpfs.
      const fill = (leftMiB) => {
        const { bavail, bsize } = fs.statfsSync(tmp);
        let n = bavail * bsize - leftMiB * ${MiB};
        const piece = Buffer.alloc(${MiB}, 1);
        const fd = fs.openSync(filler, 'a');
        for (; n > 0; n -= piece.length) fs.writeSync(fd, piece, 0, Math.min(n, piece.length));
        fs.closeSync(fd);
      };
      const free = () => fs.rmSync(filler);
      const P = (name) => '/acme/site/' + name;
      const refusal = (e) => e.code + ': ' + e.message;
      const out = {};
      (async () => {
        const config = ${JSON.stringify(config)};
        for (const c of [config.cache?.diskCache]) if (c) c.path = tmp + '/' + c.path;
        const vfs = new TolvFileSystem(config);
        ${body}
        out.change = (await vfs.currentChange('site'))?.changeId ?? null;
        console.log('result ' + JSON.stringify(out));
      })().catch((e) => { console.log('failed ' + e.stack); process.exit(1); });`;
    const script = 'mount -t tmpfs -o size="$0"m tmpfs "$TMPDIR" && exec "$@"';
    const p = spawn('unshare', ['--mount', '--propagation', 'private', 'sh', '-c', script, String(sizeMiB), process.execPath, '-e', src], {
      env: { ...process.env, TMPDIR: tmp },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let text = '';
    p.stdout.on('data', (d) => (text += d));
    p.stderr.on('data', (d) => (text += d));
    const timer = setTimeout(() => p.kill('SIGKILL'), 240_000);
    const { code, signal } = await new Promise((r) => p.on('exit', (code, signal) => r({ code, signal })));
    clearTimeout(timer);
    assert.strictEqual(signal, null, `the child was killed by ${signal}:\n${text}`);
    assert.strictEqual(code, 0, text);
    const line = text.match(/^result (.*)$/m);
    assert.ok(line, text);
    return JSON.parse(line[1]);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// The repository as the service holds it in `change`, read by an instance of this process.
function atService(change) {
  return new TolvFileSystem({ ...clientConfig(h), repos: [{ name: 'site', changeId: change }] });
}

const piece = (i, n) => Buffer.alloc(n, 0x41 + (i % 26));

test('a nearly full disk refuses writes clearly and keeps what was acknowledged', { skip: cannotMount }, limited(180_000, async (t) => {
  await t.test('a large write', async () => {
    const out = await onSmallDisk(160, `
      await vfs.writeText(P('big.txt'), 'before');
      fill(8);
      out.tracked = await vfs.writeBytes(P('big.txt'), Buffer.alloc(100 << 20, 7)).then(() => 'ok', refusal);
      out.fresh = await vfs.writeBytes(P('fresh.bin'), Buffer.alloc(100 << 20, 7)).then(() => 'ok', refusal);
      out.kept = await vfs.readText(P('big.txt'));
      // Long enough for the write log's sweeper to have stored whatever it held dirty.
      await new Promise((r) => setTimeout(r, 1500));
      free();
      // As large as one upload to the service may be.
      await vfs.writeBytes(P('after.bin'), Buffer.alloc(64 << 20, 9));
      const back = await vfs.readBytes(P('after.bin'));
      out.after = [back.length, back[0], back[back.length - 1]];`);
    assert.match(out.tracked, /^GenericFailure: /);
    assert.match(out.tracked.slice(16), NO_SPACE);
    assert.match(out.fresh.slice(16), NO_SPACE);
    assert.strictEqual(out.kept, 'before');
    assert.deepStrictEqual(out.after, [64 << 20, 9, 9]);
    const service = atService(out.change);
    assert.strictEqual(await service.readText('/acme/site/big.txt'), 'before');
    const after = await service.readBytes('/acme/site/after.bin');
    assert.ok(after.equals(Buffer.alloc(64 << 20, 9)));
  });

  await t.test('appends crossing a growth of the file\'s buffer', async () => {
    const out = await onSmallDisk(64, `
      fill(8);
      out.results = [];
      for (let i = 0; i < 64; i++) {
        const r = await vfs.appendBytes(P('log.bin'), Buffer.alloc(256 << 10, 0x41 + (i % 26))).then(() => 'ok', refusal);
        out.results.push(r);
        if (r !== 'ok') break;
      }
      out.kept = (await vfs.readBytes(P('log.bin'))).toString('base64');
      free();
      await vfs.appendBytes(P('log.bin'), Buffer.alloc(256 << 10, 0x41 + (out.results.length % 26)));
      out.after = (await vfs.readBytes(P('log.bin'))).length;`);
    const acknowledged = out.results.filter((r) => r === 'ok').length;
    // Refused when the buffer grows past 4 MiB (the pieces stored before it fill the rest).
    assert.ok(acknowledged >= 8 && acknowledged < 64, JSON.stringify(out.results));
    assert.match(out.results.at(-1).slice(16), NO_SPACE);
    const expected = Buffer.concat(out.results.slice(0, acknowledged).map((_, i) => piece(i, 256 << 10)));
    assert.ok(Buffer.from(out.kept, 'base64').equals(expected));
    assert.strictEqual(out.after, (acknowledged + 1) * (256 << 10));
    const stored = await atService(out.change).readBytes('/acme/site/log.bin');
    assert.ok(stored.equals(Buffer.concat([expected, piece(out.results.length, 256 << 10)])));
  });

  await t.test('an ignored path (the ephemeral store)', async () => {
    const out = await onSmallDisk(160, `
      await vfs.writeText(P('notes.swp'), 'before');
      fill(8);
      out.write = await vfs.writeBytes(P('notes.swp'), Buffer.alloc(100 << 20, 7)).then(() => 'ok', refusal);
      out.append = await vfs.appendBytes(P('notes.swp'), Buffer.alloc(100 << 20, 7)).then(() => 'ok', refusal);
      out.fresh = await vfs.writeBytes(P('fresh.swp'), Buffer.alloc(100 << 20, 7)).then(() => 'ok', refusal);
      out.kept = await vfs.readText(P('notes.swp'));
      free();
      await vfs.writeBytes(P('notes.swp'), Buffer.alloc(100 << 20, 9));
      const back = await vfs.readBytes(P('notes.swp'));
      out.after = [back.length, back[0], back[back.length - 1]];`);
    for (const r of [out.write, out.append, out.fresh]) assert.match(r.slice(16), NO_SPACE);
    assert.strictEqual(out.kept, 'before');
    assert.deepStrictEqual(out.after, [100 << 20, 9, 9]);
  });

  await t.test('many small files', async () => {
    // 7.5 MiB of files through 1 MiB of room: the write log reuses the storage of what it stored.
    const FILES = 120;
    const name = (i) => `small/${i % 12}/${i}.bin`;
    const out = await onSmallDisk(64, `
      const name = ${name.toString()};
      fill(1);
      out.results = [];
      for (let i = 0; i < ${FILES}; i++) {
        out.results.push(await vfs.writeBytes(P(name(i)), Buffer.alloc(64 << 10, i % 251)).then(() => 'ok', refusal));
      }
      out.readBack = [];
      for (let i = 0; i < ${FILES}; i++) {
        if (out.results[i] !== 'ok') continue;
        const b = await vfs.readBytes(P(name(i)));
        if (!b.equals(Buffer.alloc(64 << 10, i % 251))) out.readBack.push(i);
      }
      free();
      for (let i = 0; i < ${FILES}; i++) {
        if (out.results[i] !== 'ok') await vfs.writeBytes(P(name(i)), Buffer.alloc(64 << 10, i % 251));
      }`);
    for (const r of out.results) if (r !== 'ok') assert.match(r.slice(16), NO_SPACE);
    assert.deepStrictEqual(out.readBack, []);
    t.diagnostic(`small files acknowledged on the nearly full disk: ${out.results.filter((r) => r === 'ok').length} of ${FILES}`);
    const service = atService(out.change);
    for (let i = 0; i < FILES; i++) {
      const b = await service.readBytes(`/acme/site/${name(i)}`);
      assert.ok(b.equals(Buffer.alloc(64 << 10, i % 251)), name(i));
    }
  });

  await t.test('a disk cache that cannot grow serves reads from memory and the service', async () => {
    const config = { ...clientConfig(h), cache: { diskCache: { path: 'cache', maxSizeBytes: 64 * MiB } } };
    const out = await onSmallDisk(64, `
      fill(0.25);
      out.reads = [];
      for (let i = 0; i < 3; i++) out.reads.push((await vfs.readText(P('blob.bin'))).length);
      out.write = await vfs.writeText(P('c.txt'), 'written').then(() => 'ok', refusal);
      out.back = await vfs.readText(P('c.txt'));`, config);
    assert.deepStrictEqual(out.reads, [4 * MiB, 4 * MiB, 4 * MiB]);
    assert.strictEqual(out.write, 'ok');
    assert.strictEqual(out.back, 'written');
  });
}));
