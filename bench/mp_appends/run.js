#!/usr/bin/env node
// Appends in a multiplayer session when the service or the link is slower than the writer: the
// memory an instance holds meanwhile, how far behind the service's document falls, and whether
// appends that follow a peer's deletion of their file reach it. Each instance runs in a process
// of its own (its RSS is its own), a new emulator for every measurement; the builds take turns
// at going first; --load N CPU spinners (timeout-bounded, ended with the measurement) keep the
// machine busy meanwhile.
//
//   stall          writes a file of 400 KiB, then appends 100-byte lines one after another while
//                  the emulator's process is stopped (SIGSTOP, then SIGCONT after --stall-ms):
//                  appends made, RSS before, at the end of the stall, and once the service's
//                  document holds the last line (plus a settle); whether the service's file then
//                  equals the instance's, byte for byte.
//   sequential     10 000 appends one after another to one file (~230 KB): RSS before, right
//                  after, once the service holds the last line (plus a settle), and the peak.
//   lag            a session of 10 000 files; three instances (three processes) append at full
//                  speed to a file each for --lag-ms beside two stock Yjs peers editing other
//                  files every few ms: per instance, the time from its last append resolving to
//                  that line reaching a stock peer that watches the session.
//   delete_append  --rounds rounds, each a session of its own: an instance appends numbered
//                  lines to r0..r3/log.txt while a stock peer deletes them at random moments
//                  (one time in four with r<j>/other.txt, written again in the same update, as a
//                  directory's removal beside a new sibling); half-way the service closes the
//                  session's connections and the instance joins again. Then the peer deletes
//                  each file a last time; once the service holds that and the instance sees it,
//                  the instance waits 1 s and appends 20 lines to each file: rounds where one of
//                  those is missing from the service's document.
//
// The instance's growth past --rss-cap MiB ends its appending early ("capped"), so that a build
// that keeps every version cannot exhaust the machine's memory.
//
//   node bench/mp_appends/run.js [build-dir] [--runs N] [--peer OTHER/build/tolv.node]
//        [--shapes stall,sequential,lag,delete_append] [--load N] [--rounds N] [--stall-ms MS]
//        [--lag-ms MS] [--rss-cap MIB]
'use strict';
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { parseArgs, startEmulator, option, seededRandom, memoryStatus, runMainOrChild } = require('../driver');
const shape = require('../mpscale/shape');

const ROOT = path.join(__dirname, '..', '..');
const MiB = 1 << 20;
const SETTLE_MS = 3000;
const CATCH_UP_MS = 180000; // how long the service may take to hold the last line
const NEVER = `>${CATCH_UP_MS / 1000}`; // shown for a line the service did not hold in that time
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rss = () => process.memoryUsage.rss();
// A line of exactly `width` bytes, the last one a newline.
const line = (text, width) => text.padEnd(width - 1, '.') + '\n';

// Polls `probe` every `every` ms until it answers something truthy, which it returns, or
// answers undefined once `ms` have passed.
async function until(probe, ms, every = 100) {
  for (const deadline = Date.now() + ms; ;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) return undefined;
    await sleep(every);
  }
}

// The bytes of `p` in the service's document of `session`, or undefined.
async function serviceFile(ctl, session, p) {
  const f = (await ctl('GET', `/mp/${session}`)).files[p];
  return f && Buffer.from(f.content_base64, 'base64');
}

// Whether the service's `p` ends with `last`.
const holds = async (ctl, session, p, last) => (await serviceFile(ctl, session, p))?.toString().endsWith(last);
const sha256 = (bytes) => require('node:crypto').createHash('sha256').update(bytes).digest('hex');

async function sessionOf(ctl, changeId) {
  const all = await ctl('GET', '/mp');
  return (all.find((s) => s.change_id === changeId) ?? all[0]).session;
}

// A stock Yjs peer of the session of `repo`'s change `change`, with the document synced.
async function stockPeer(endpoints, repo, change) {
  const { YjsPeer } = require(path.join(ROOT, 'scripts', 'lib', 'yjs_peer'));
  const res = await fetch(`${endpoints.rest}/acme/${repo}/changes/${change}/mp`, {
    method: 'POST',
    headers: { authorization: 'Bearer k-acme' },
  });
  const { token, session_uri: uri } = await res.json();
  const peer = new YjsPeer(`${uri}?token=${token}`);
  await peer.opened;
  if (!(await until(() => peer.doc.getMap('fs').has('seed.txt'), 60000, 20))) throw new Error('the stock peer never synced');
  return peer;
}

// ---- measured processes -------------------------------------------------------------------
// Each answers JSON lines on standard output and takes commands as JSON lines on standard input;
// it ends when its input does.

function commands() {
  const queue = [];
  const waiting = [];
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', (l) => (waiting.length ? waiting.shift()(JSON.parse(l)) : queue.push(JSON.parse(l))));
  rl.on('close', () => process.exit(0));
  return () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
}
const say = (m) => process.stdout.write(JSON.stringify(m) + '\n');

const roles = {
  // A ~400 KiB file, then appends while the emulator's process is stopped. The driver says
  // when the service holds the seed and when it holds the last line.
  async stall(job, tfs) {
    const next = commands();
    const at = `/acme/${job.repo}/log.txt`;
    const seed = Array.from({ length: 4096 }, (_, i) => line(`seed ${i}`, 100)).join('');
    await tfs.writeText(at, seed);
    const errors = [];
    tfs.mpSubscribe(job.repo, (e) => e.type === 'session-error' && errors.push(e.message));
    say({ last: seed.slice(-100) });
    await next();
    await sleep(2000);
    const before = rss();
    let appends = 0;
    let last;
    let capped = false;
    let endOfStall;
    process.kill(job.emulatorPid, 'SIGSTOP');
    const stopped = Date.now();
    try {
      while (Date.now() - stopped < job.stallMs) {
        last = line(`stall ${appends}`, 100);
        await tfs.appendText(at, last);
        appends++;
        if (rss() - before > job.cap) {
          capped = true;
          break;
        }
      }
      await sleep(job.stallMs - (Date.now() - stopped));
      endOfStall = rss();
    } finally {
      process.kill(job.emulatorPid, 'SIGCONT');
    }
    say({ appends, last, capped, before, endOfStall, resumedAt: Date.now() });
    await next();
    await sleep(SETTLE_MS);
    const settled = rss();
    say({ settled, sha: sha256(await tfs.readBytes(at)), errors: errors.length });
    await next();
  },

  // 10 000 appends of 23 bytes one after another; the driver says when the service holds the
  // file and when it holds the last line.
  async sequential(job, tfs) {
    const next = commands();
    const at = `/acme/${job.repo}/seq.txt`;
    await tfs.writeText(at, '');
    say({ written: true });
    await next();
    await sleep(2000);
    const before = rss();
    const started = Date.now();
    let appends = 0;
    let last;
    let capped = false;
    while (appends < job.appends) {
      last = line(`seq ${String(appends).padStart(5, '0')}`, 23);
      await tfs.appendText(at, last);
      if (++appends % 100 === 0 && rss() - before > job.cap) {
        capped = true;
        break;
      }
    }
    say({ appends, last, capped, ms: Date.now() - started, before, after: rss(), endedAt: Date.now() });
    await next();
    await sleep(SETTLE_MS);
    say({ settled: rss(), peak: memoryStatus().VmHWM });
    await next();
  },

  // Appends at full speed to `job.file` for `job.ms` once told to go.
  async writer(job, tfs) {
    const next = commands();
    const at = `/acme/${job.repo}/${job.file}`;
    await tfs.readText(at);
    say({ joined: true });
    await next();
    const before = rss();
    let appends = 0;
    let last;
    let lastAt;
    let capped = false;
    for (const end = Date.now() + job.ms; Date.now() < end;) {
      last = line(`${job.file} ${appends}`, 100);
      await tfs.appendText(at, last);
      lastAt = Date.now();
      if (++appends % 20 === 0 && rss() - before > job.cap) {
        capped = true;
        break;
      }
    }
    say({ appends, last, lastAt, capped, grew: rss() - before });
    await next(); // kept in the session until the driver has seen the last line
  },

  // Two stock peers, each rewriting a file of its own leaf directory every `job.everyMs` ms.
  async peers(job) {
    const next = commands();
    const peers = await Promise.all([0, 1].map(() => stockPeer(job.endpoints, job.repo, job.change)));
    say({ joined: true });
    await next();
    let edits = 0;
    const timers = peers.map((peer, k) =>
      setInterval(() => peer.write(shape.filePath(k * 100 + (edits % 100)), line(`peer ${k} edit ${edits++}`, 80)), job.everyMs),
    );
    await next();
    timers.forEach(clearInterval);
    say({ edits });
    await next();
  },

  // Appends numbered lines to r0..r3/log.txt until told to stop, joining again whenever the
  // session was closed; then, once the files are gone for it too, 20 lines to each.
  async appender(job, tfs) {
    const next = commands();
    const files = [0, 1, 2, 3].map((j) => `r${j}/log.txt`);
    const at = (p) => `/acme/${job.repo}/${p}`;
    say({ joined: true });
    await next();
    let stop = false;
    const stopping = next().then(() => (stop = true));
    let appends = 0;
    let rejoins = 0;
    const errors = [];
    // Runs `call`, joining the session again first whenever the service closed it.
    const rejoining = async (call) => {
      for (let tries = 1; ; tries++) {
        try {
          return await call();
        } catch (e) {
          if (!/multiplayer session closed/.test(e.message) || tries === 5) throw e;
          await tfs.editChange(job.repo, null, job.change, true);
          rejoins++;
        }
      }
    };
    for (let n = 0; !stop; n++) {
      const p = files[n % files.length];
      try {
        await rejoining(() => tfs.appendText(at(p), line(`line ${n} of ${p}`, 40)));
        appends++;
      } catch (e) {
        errors.push(e.message);
      }
    }
    await stopping;
    // Everything appended went out before this marker.
    await rejoining(() => tfs.writeText(at('marker.txt'), `stopped after ${appends}`));
    say({ appends, rejoins, errors: errors.length, sample: errors.slice(0, 2), marker: `stopped after ${appends}` });
    await next();
    const gone = await until(async () => {
      for (const p of files) if (await tfs.exists(at(p))) return false;
      return true;
    }, 20000, 20);
    await sleep(1000);
    const lines = {};
    for (const p of files) {
      lines[p] = [];
      for (let k = 0; k < 20; k++) {
        const l = line(`after the delete ${k} of ${p}`, 40);
        try {
          await rejoining(() => tfs.appendText(at(p), l));
          lines[p].push(l);
        } catch (e) {
          errors.push(e.message);
        }
      }
    }
    say({ unseen: !gone, lines, failed: errors.length });
    await next();
  },
};

async function child(job) {
  if (job.role === 'peers') return roles.peers(job);
  process.env.TOLV_ADDON = job.addon;
  const { TolvFileSystem } = require(ROOT);
  const tfs = new TolvFileSystem({
    org: 'acme',
    apiKey: 'k-acme',
    repos: [],
    apiBaseUrl: job.endpoints.api_base_url,
    vcsUrl: job.endpoints.grpc_url,
  });
  await tfs.editChange(job.repo, null, job.change, true);
  return roles[job.role](job, tfs);
}

// ---- driver -------------------------------------------------------------------------------

// Starts a measured process; `next()` answers its next message (rejects once it has exited or
// after `ms`), `send` writes a command, `end` closes its input and answers its exit.
function startChild(job) {
  const p = spawn(process.execPath, [__filename, '--child', JSON.stringify(job)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const queue = [];
  const waiting = [];
  let exited = null;
  const exit = new Promise((r) => p.once('exit', (code, signal) => r((exited = { code, signal }))));
  exit.then(() => waiting.splice(0).forEach((w) => w.reject(new Error(`${job.role} exited (${exited.code ?? exited.signal})`))));
  readline.createInterface({ input: p.stdout }).on('line', (l) => {
    const m = JSON.parse(l);
    if (waiting.length) waiting.shift().resolve(m);
    else queue.push(m);
  });
  p.stdin.on('error', () => {});
  return {
    next: (ms = 600000) => {
      if (queue.length) return Promise.resolve(queue.shift());
      if (exited) return Promise.reject(new Error(`${job.role} exited (${exited.code ?? exited.signal})`));
      return new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error(`${job.role}: no answer within ${ms} ms`)), ms);
        waiting.push({ resolve: (m) => (clearTimeout(t), resolve(m)), reject: (e) => (clearTimeout(t), reject(e)) });
      });
    },
    send: (m = {}) => p.stdin.write(JSON.stringify(m) + '\n'),
    end: () => {
      p.stdin.end();
      const t = setTimeout(() => p.kill('SIGKILL'), 30000);
      return exit.finally(() => clearTimeout(t));
    },
  };
}

// Runs `fn` with `n` CPU spinners beside it, each bounded by `timeout` and ended by its pid
// (also when the driver exits early).
const spinners = new Set();
const endSpinners = () => {
  for (const s of spinners) if (s.exitCode === null && s.signalCode === null) process.kill(s.pid, 'SIGTERM');
  spinners.clear();
};
async function withLoad(n, fn) {
  for (let i = 0; i < n; i++) spinners.add(spawn('timeout', ['1800', 'sh', '-c', 'while :; do :; done'], { stdio: 'ignore' }));
  try {
    return await fn();
  } finally {
    endSpinners();
  }
}

// A new emulator with the repository `repo` seeded with `files`, and the session of its head
// change made.
async function withEmulator(repo, files, fn) {
  const emu = await startEmulator();
  try {
    const r = await emu.ctl('POST', '/repos', { org: 'acme', name: repo, files: { 'seed.txt': 'seed', ...files } });
    return await fn(emu, r);
  } finally {
    process.kill(emu.endpoints.pid, 'SIGCONT'); // in case a stall's process died mid-way
    emu.stop();
  }
}

const shapes = {
  stall: {
    columns: ['appends', 'before MiB', 'end of stall +MiB', 'caught up +MiB', 'caught up after s', 'equal', 'capped', 'session errors'],
    targets: (o) => `end of stall <= +64 MiB, caught up <= +32 MiB, equal (a stall of ${o.stallMs / 1000} s)`,
    measure: (o, addon) =>
      withEmulator('stall', {}, async (emu, r) => {
        const c = startChild({ role: 'stall', addon, endpoints: emu.endpoints, repo: 'stall', change: r.head_change_id, emulatorPid: emu.endpoints.pid, stallMs: o.stallMs, cap: o.cap });
        try {
          const seeded = await c.next(120000);
          const session = await sessionOf(emu.ctl, r.head_change_id);
          if (!(await until(() => holds(emu.ctl, session, 'log.txt', seeded.last), 60000))) throw new Error('the seed never reached the service');
          c.send();
          const m = await c.next();
          const caught = await until(() => holds(emu.ctl, session, 'log.txt', m.last), CATCH_UP_MS, 200);
          const caughtMs = caught ? Date.now() - m.resumedAt : null;
          c.send();
          const f = await c.next();
          const equal = caught && sha256((await serviceFile(emu.ctl, session, 'log.txt')) ?? Buffer.alloc(0)) === f.sha;
          return [m.appends, m.before / MiB, (m.endOfStall - m.before) / MiB, (f.settled - m.before) / MiB, caughtMs === null ? NEVER : caughtMs / 1000, equal ? 'yes' : 'no', m.capped ? 'yes' : 'no', f.errors];
        } finally {
          await c.end();
        }
      }),
  },
  sequential: {
    columns: ['appends', 's', 'before MiB', 'after +MiB', 'settled +MiB', 'peak +MiB', 'caught up after s', 'capped'],
    targets: () => 'after and settled <= +64 MiB',
    measure: (o, addon) =>
      withEmulator('seq', {}, async (emu, r) => {
        const c = startChild({ role: 'sequential', addon, endpoints: emu.endpoints, repo: 'seq', change: r.head_change_id, appends: 10000, cap: o.cap });
        try {
          await c.next(120000);
          const session = await sessionOf(emu.ctl, r.head_change_id);
          if (!(await until(async () => (await serviceFile(emu.ctl, session, 'seq.txt')) !== undefined, 60000))) throw new Error('the file never reached the service');
          c.send();
          const m = await c.next();
          const caught = await until(() => holds(emu.ctl, session, 'seq.txt', m.last), CATCH_UP_MS, 200);
          const caughtMs = caught ? Date.now() - m.endedAt : null;
          c.send();
          const f = await c.next();
          return [m.appends, m.ms / 1000, m.before / MiB, (m.after - m.before) / MiB, (f.settled - m.before) / MiB, (f.peak - m.before) / MiB, caughtMs === null ? NEVER : caughtMs / 1000, m.capped ? 'yes' : 'no'];
        } finally {
          await c.end();
        }
      }),
  },
  lag: {
    columns: ['lag s (each process)', 'max lag s', 'appends (each)', 'peer edits', 'capped'],
    targets: (o) => `lag <= 3 s (appending for ${o.lagMs / 1000} s)`,
    measure: (o, addon) => {
      const files = {};
      for (let i = 0; i < 10000; i++) files[shape.filePath(i)] = shape.content(i);
      const logs = [0, 1, 2].map((k) => `logs/w${k}.log`);
      for (const p of logs) files[p] = line(`${p} start`, 100);
      return withEmulator('lag', files, async (emu, r) => {
        const base = { endpoints: emu.endpoints, repo: 'lag', change: r.head_change_id };
        // Where each file's last line was first seen at a stock peer, and when.
        const watcher = await stockPeer(emu.endpoints, 'lag', r.head_change_id);
        const seen = new Map();
        watcher.doc.on('update', () => {
          for (const p of logs) {
            const c = watcher.doc.getMap('fs').get(p)?.get('content');
            const tail = c ? Buffer.from(c.subarray(-100)).toString() : '';
            if (seen.get(p)?.tail !== tail) seen.set(p, { tail, at: Date.now() });
          }
        });
        const peers = startChild({ role: 'peers', ...base, everyMs: 3 });
        const writers = logs.map((file) => startChild({ role: 'writer', addon, ...base, file, ms: o.lagMs, cap: o.cap }));
        try {
          for (const c of [peers, ...writers]) await c.next(120000);
          for (const c of [peers, ...writers]) c.send();
          const results = await Promise.all(writers.map((c) => c.next()));
          peers.send();
          const { edits } = await peers.next();
          const lags = await Promise.all(results.map(async (w, k) => {
            const got = await until(() => seen.get(logs[k])?.tail === w.last, w.lastAt + CATCH_UP_MS - Date.now(), 10);
            return got ? (seen.get(logs[k]).at - w.lastAt) / 1000 : NEVER;
          }));
          const max = lags.includes(NEVER) ? NEVER : Math.max(...lags);
          return [lags, max, results.map((w) => w.appends), edits, results.some((w) => w.capped) ? 'yes' : 'no'];
        } finally {
          watcher.close();
          await Promise.all([peers, ...writers].map((c) => c.end()));
        }
      });
    },
  },
  delete_append: {
    columns: ['rounds missing a line', 'lines missing', 'deletes unseen', 'appends', 'rejoins', 'append errors'],
    targets: (o) => `0 of ${o.rounds} rounds missing a line`,
    measure: (o, addon, run) =>
      withEmulator('del', {}, async (emu, r) => {
        const t = { failed: 0, missing: 0, unseen: 0, appends: 0, rejoins: 0, errors: 0 };
        const random = seededRandom(7919 * (run + 1));
        for (let round = 0; round < o.rounds; round++) {
          const change = (await emu.ctl('POST', `/repos/${r.id}/changes`, {})).change_id;
          const missing = await deleteRound(emu, change, random, o, addon, t);
          t.missing += missing;
          if (missing) t.failed++;
        }
        return [t.failed, t.missing, t.unseen, t.appends, t.rejoins, t.errors];
      }),
  },
};

// One round of delete_append; answers the lines appended after the last delete that the
// service's document lacks.
async function deleteRound(emu, change, random, o, addon, t) {
  const Y = require('yjs');
  const files = [0, 1, 2, 3].map((j) => `r${j}/log.txt`);
  const inst = startChild({ role: 'appender', addon, endpoints: emu.endpoints, repo: 'del', change });
  let peer;
  try {
    await inst.next(120000);
    const session = await sessionOf(emu.ctl, change);
    peer = await stockPeer(emu.endpoints, 'del', change);
    // Deletes file j; one time in four (or with `sibling`) as its directory's removal beside a
    // new r<j>/other.txt, in one update.
    const remove = (j, sibling = random(4) === 0) =>
      peer.doc.transact(() => {
        const fsMap = peer.doc.getMap('fs');
        fsMap.delete(files[j]);
        if (!sibling) return;
        fsMap.delete(`r${j}/other.txt`);
        const f = new Y.Map();
        f.set('content', new Uint8Array(Buffer.from(`beside the removal of ${files[j]}\n`)));
        f.set('mode', 100644n);
        fsMap.set(`r${j}/other.txt`, f);
      });
    inst.send();
    const started = Date.now();
    let rejoined = false;
    while (Date.now() - started < o.phaseMs) {
      await sleep(20 + random(180));
      if (!rejoined && Date.now() - started >= o.phaseMs / 2) {
        // The service closes every connection of the session: the instance joins again, and
        // so does the peer.
        rejoined = true;
        await emu.ctl('POST', `/mp/${session}/close`, {});
        peer.close();
        peer = await stockPeer(emu.endpoints, 'del', change);
      }
      remove(random(files.length));
    }
    inst.send();
    const stopped = await inst.next(60000);
    t.appends += stopped.appends;
    t.rejoins += stopped.rejoins;
    t.errors += stopped.errors;
    if (stopped.sample.length) console.error(`appender: ${stopped.sample.join(' | ')}`);
    const view = () => emu.ctl('GET', `/mp/${session}`);
    const marked = await until(async () => (await view()).files['marker.txt'] && peer.text('marker.txt') === stopped.marker, CATCH_UP_MS, 50);
    if (!marked) throw new Error('the instance\'s appends never reached the service');
    for (let j = 0; j < files.length; j++) remove(j);
    const held = async () => {
      const f = (await view()).files;
      return Object.fromEntries(files.map((p) => [p, f[p] ? Buffer.from(f[p].content_base64, 'base64').toString() : undefined]));
    };
    if (!(await until(async () => Object.values(await held()).every((c) => c === undefined), CATCH_UP_MS, 50))) {
      throw new Error('the peer\'s last deletes never reached the service');
    }
    inst.send();
    const after = await inst.next(120000);
    if (after.unseen) t.unseen++;
    t.errors += after.failed;
    const lacking = async () => {
      const h = await held();
      return files.reduce((n, p) => n + after.lines[p].filter((l) => !(h[p] ?? '').includes(l)).length, 0);
    };
    let missing;
    await until(async () => (missing = await lacking()) === 0, 10000, 100);
    return missing;
  } finally {
    peer?.close();
    await inst.end();
  }
}

// A cell: a number, a text, or a list of them (one a process).
const fmt = (v) => {
  if (Array.isArray(v)) return v.map(fmt).join(' ');
  return typeof v === 'number' ? (Number.isInteger(v) ? String(v) : v.toFixed(2)) : String(v);
};

async function main() {
  const peerAddon = option('--peer', null);
  const only = option('--shapes', Object.keys(shapes).join(',')).split(',');
  const o = {
    load: Number(option('--load', '8')),
    rounds: Number(option('--rounds', '20')),
    stallMs: Number(option('--stall-ms', '10000')),
    lagMs: Number(option('--lag-ms', '20000')),
    phaseMs: 3000,
    cap: Number(option('--rss-cap', '1024')) * MiB,
  };
  const { runs, buildDir } = parseArgs(3);
  process.on('exit', endSpinners);
  process.once('SIGINT', () => process.exit(130));
  for (const s of only) if (!shapes[s]) throw new Error(`unknown shape ${s} (known: ${Object.keys(shapes).join(', ')})`);
  const builds = [['this', path.join(buildDir, 'tolv.node')]];
  if (peerAddon) builds.push(['peer', path.resolve(peerAddon)]);
  builds.forEach(([name, addon]) => console.log(`${name}: ${addon}`));
  console.log(`${o.load} CPU spinners during each measurement; an instance stops appending ${o.cap / MiB} MiB above its start`);
  const summary = [];
  for (const name of only) {
    const s = shapes[name];
    console.log(`\n== ${name} (targets: ${s.targets(o)})`);
    console.log(['run', 'build', ...s.columns].join('\t'));
    const rows = {};
    for (let run = 0; run < runs; run++) {
      for (const [build, addon] of run % 2 ? [...builds].reverse() : builds) {
        let row;
        try {
          row = await withLoad(o.load, () => s.measure(o, addon, run));
        } catch (e) {
          row = s.columns.map(() => 'failed');
          console.error(`${name} ${build} run ${run + 1}: ${e.stack ?? e}`);
        }
        (rows[build] ??= []).push(row);
        console.log([run + 1, build, ...row.map(fmt)].join('\t'));
      }
    }
    for (const [build, list] of Object.entries(rows)) {
      const cells = s.columns.map((_, c) => {
        const vs = list.flatMap((row) => row[c]);
        if (!vs.every((v) => typeof v === 'number')) return [...new Set(vs.map(fmt))].join(',');
        return `${fmt(Math.min(...vs))}–${fmt(Math.max(...vs))}`;
      });
      summary.push([name, build, ...cells.map((c, i) => `${s.columns[i]}: ${c}`)].join('\t'));
    }
  }
  console.log('\n== summary (min–max over the runs)');
  for (const l of summary) console.log(l);
  process.exit(0);
}

runMainOrChild(main, async (arg) => {
  await child(JSON.parse(arg));
  process.exit(0);
});
