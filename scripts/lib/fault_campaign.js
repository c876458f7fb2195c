'use strict';
// A fault campaign: writes, renames and deletes through TolvFileSystem against the emulator while
// its control API injects faults at random (from a seed), then a check of what reached the
// service against what the calls answered. Shared by test/faults.test.js and scripts/soak.
//
// The run is cut into phases. Each phase builds a fresh file system (so that opening the
// repository meets REST faults and first writes load blobs), runs a few lanes side by side, each
// lane owning one directory and running its operations one after the other, and ends by clearing
// the faults and comparing the change the phase wrote to with the lanes' models.
//
// A lane's model keeps, per path, every content the path may hold on the service: an
// acknowledged write leaves exactly its bytes, a refused one adds its bytes (and the empty file a
// new file starts as) to what was possible before, since its bytes stay buffered and the sweeper
// may still store them; renames and deletes are modelled the same way. A path that holds bytes
// its model does not allow is a fault; when the model allowed exactly the bytes of an
// acknowledged write, it is a lost acknowledged write.

const crypto = require('node:crypto');
const nodeFs = require('node:fs');
const { TolvFileSystem } = require('../..');
const { setup } = require('../../emulator/testing');
const { limit } = require('./slowness');

// With TOLV_CAMPAIGN_LOG set to a file name, each operation's outcome, each acknowledged
// operation not visible at once, and the file system's records of level info and above (or of
// the level TOLV_CAMPAIGN_LOG_LEVEL names) are appended to that file, timestamped, for reading a
// divergence next to what the module did.
const LOG_FILE = process.env.TOLV_CAMPAIGN_LOG;
const logLine = (line) => nodeFs.appendFileSync(LOG_FILE, `${line}\n`);

const ABSENT = 'absent';
const ORG = 'acme';
// Mutations of one repository run one after the other: two lanes share each repository, and
// the repositories run side by side.
const LANES_PER_REPO = 2;
const repoCount = (lanes) => Math.ceil(lanes / LANES_PER_REPO);

// mulberry32: a small seeded generator, so a run can be repeated from its seed.
function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return {
    next,
    int,
    pick: (xs) => xs[int(xs.length)],
    chance: (p) => next() < p,
    weighted: (table) => {
      const total = table.reduce((s, [w]) => s + w, 0);
      let r = next() * total;
      for (const [w, v] of table) if ((r -= w) < 0) return v;
      return table[table.length - 1][1];
    },
  };
}

const keyOf = (bytes) => crypto.createHash('sha1').update(bytes).digest('hex');
const EMPTY = keyOf(Buffer.alloc(0));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Settles with the promise's outcome, or with {hung: true} after `ms` (stretched as the machine
// runs slowly).
function bounded(promise, ms) {
  let timer;
  const timeout = new Promise((resolve) => {
    const l = limit(ms);
    timer = setInterval(() => l.passed() && resolve({ hung: true }), Math.min(ms, 1000));
  });
  return Promise.race([
    promise.then(
      (value) => ({ ok: true, value }),
      (error) => ({ ok: false, error }),
    ),
    timeout,
  ]).finally(() => clearInterval(timer));
}

// The faults a lane may inject before an operation: [weight, kind, methods, fault body].
const GRPC_FAULTS = [
  [4, 'UNAVAILABLE', ['ApplyOps', 'SnapshotChange', 'GetBlob', 'ListTree', 'GetCommit', 'CreateChange', 'GetChange'], (r) => ({ code: 'UNAVAILABLE', times: 1 + r.int(2) })],
  [3, 'INTERNAL', ['ApplyOps', 'SnapshotChange', 'GetBlob', 'ListTree', 'GetCommit'], () => ({ code: 'INTERNAL' })],
  [3, 'DEADLINE_EXCEEDED', ['ApplyOps', 'SnapshotChange', 'GetBlob', 'ListTree', 'GetCommit', 'CreateChange'], () => ({ code: 'DEADLINE_EXCEEDED' })],
  [3, 'cut_stream', ['GetBlob'], (r) => ({ cut_after_chunks: r.int(3), code: r.pick(['UNAVAILABLE', 'INTERNAL']) })],
  [4, 'delay', ['ApplyOps', 'SnapshotChange', 'GetBlob', 'ListTree', 'GetCommit'], (r) => ({ delay_ms: 20 + r.int(230) })],
  // The service carried the call out, the answer was lost: the client's operation id goes stale.
  [1, 'lost_answer', ['ApplyOps', 'SnapshotChange'], (r) => ({ code: r.pick(['UNAVAILABLE', 'DEADLINE_EXCEEDED']), after: true })],
  // Refusals that are not retried: the call fails, the bytes stay buffered for the sweeper.
  [1, 'refused', ['ApplyOps', 'SnapshotChange'], () => ({ code: 'FAILED_PRECONDITION', message: 'refused by the campaign' })],
];
const REST_METHODS = ['ListRepos', 'GetRepo'];

const NAMES = ['a', 'b', 'c', 'd', 'e', 'f', 'sub/p', 'sub/q'];
// With directory operations, a lane's subdirectory moves between these two names and is removed
// whole; its files are named below either.
const DIRS = ['sub', 'dir'];
const DIR_NAMES = ['a', 'b', 'c', 'd', 'sub/p', 'sub/q', 'sub/keep', 'dir/p', 'dir/q', 'dir/keep'];
const under = (dir) => (n) => n.startsWith(`${dir}/`);

function content(r) {
  const size = r.chance(0.1) ? 4096 + r.int(36000) : r.chance(0.1) ? 0 : 1 + r.int(3000);
  if (r.chance(0.5)) {
    const bytes = Buffer.alloc(size);
    for (let i = 0; i < size; i++) bytes[i] = r.int(256);
    return { method: 'writeBytes', arg: bytes, bytes };
  }
  const alphabet = 'abcdefghij klmnop\nqrstuvwxyz0123456789äöü€→';
  let s = '';
  for (let i = 0; i < size; i++) s += alphabet[r.int(alphabet.length)];
  return { method: 'writeText', arg: s, bytes: Buffer.from(s, 'utf8') };
}

// One lane's model: per path the set of possible contents (keys, or ABSENT) and whether it is
// exactly the bytes of an acknowledged write.
class LaneModel {
  constructor() {
    this.paths = new Map();
    // The last operations on each path with their outcomes and the fault injected before them,
    // for the report of a path that ends wrong.
    this.history = new Map();
  }
  note(p, line) {
    if (LOG_FILE) logLine(`${Date.now()} OP ${p} ${line}`);
    const h = this.history.get(p) ?? [];
    h.push(line);
    if (h.length > 8) h.shift();
    this.history.set(p, h);
  }
  get(p) {
    return this.paths.get(p) ?? { keys: new Set([ABSENT]), acked: false };
  }
  set(p, keys, acked = false) {
    this.paths.set(p, { keys: new Set(keys), acked });
  }
  // Present for certain (so that a rename or delete of it is meaningful).
  present(p) {
    return !this.get(p).keys.has(ABSENT);
  }
  absent(p) {
    const k = this.get(p).keys;
    return k.size === 1 && k.has(ABSENT);
  }
}

class Counts {
  constructor() {
    this.write = { attempted: 0, acknowledged: 0, rejected: 0, lost: 0 };
    this.mv = { attempted: 0, acknowledged: 0, rejected: 0 };
    this.rm = { attempted: 0, acknowledged: 0, rejected: 0 };
    this.read = { attempted: 0, ok: 0, rejected: 0, wrong: 0 };
    // Directory operations (with `dirs`): renames and recursive removals of a lane's directory.
    this.mvdir = { attempted: 0, acknowledged: 0, rejected: 0 };
    this.rmr = { attempted: 0, acknowledged: 0, rejected: 0 };
    // Acknowledged operations whose outcome this process did not show right after they resolved
    // (with `readBack`), directory renames acknowledged while the service still held the source,
    // and recursive removals that failed on a name already gone or a directory found not empty.
    this.notVisible = [];
    this.renameMissing = [];
    this.rmrSpurious = [];
    this.hung = [];
    this.diverged = [];
    this.unclear = [];
    this.unexpected = [];
    this.lost = [];
    this.rejections = {};
    this.faults = {};
    this.phases = 0;
    this.outages = [];
  }
  get ops() {
    return this.write.attempted + this.mv.attempted + this.rm.attempted + this.mvdir.attempted +
      this.rmr.attempted;
  }
}

// The first line of a rejection's message with ids and numbers blurred: rejections grouped by kind.
function shape(e) {
  return `${e.code}: ${String(e.message).split('\n')[0]}`
    .replace(/"[^"]*"|'[^']*'/g, (m) => (m.length > 40 ? '"…"' : m))
    .replace(/\/acme\/camp\d\/\S+/g, '<path>')
    .replace(/\b[0-9a-f]{16,}\b|\b[k-z]{32}\b/g, '<id>')
    .replace(/\d+/g, 'N');
}

function checkRejection(counts, what, e) {
  const clear = e instanceof Error && typeof e.code === 'string' && e.code.length > 0 &&
    typeof e.message === 'string' && e.message.length > 0;
  if (!clear) counts.unclear.push({ what, error: String(e), code: e?.code });
  const s = shape(e);
  counts.rejections[s] = (counts.rejections[s] ?? 0) + 1;
}

class Campaign {
  // options: {seed, ops (writes + renames + deletes), lanes, phaseOps, outages: [op index, ms],
  // log (line printer), opTimeoutMs, settleMs, weights: [[weight, 'write' | 'mv' | 'rm' |
  // 'read' | 'mvdir' | 'rmr']], dirs (directory renames and recursive removals, and the names
  // below either directory), readBack (each acknowledged operation is checked here at once),
  // lostAnswers (the weight of lost answers among the injected faults, 1 by default)}
  constructor(options) {
    this.o = {
      lanes: 6,
      phaseOps: 300,
      outages: [],
      opTimeoutMs: 60_000,
      settleMs: 45_000,
      log: () => {},
      ...options,
    };
    this.r = rng(this.o.seed);
    this.repos = Array.from({ length: repoCount(this.o.lanes) }, (_, i) => `camp${i}`);
    this.counts = new Counts();
    this.opIndex = 0;
  }

  async start() {
    this.h = await setup({ chunkSize: 4096 });
    const files = {};
    for (let l = 0; l < this.o.lanes; l++) {
      files[`lane${l}/a`] = `seed ${l} a`;
      files[`lane${l}/b`] = { content_base64: crypto.randomBytes(9000).toString('base64') };
      files[`lane${l}/sub/keep`] = 'keep';
    }
    this.seedFiles = files;
    this.repoIds = {};
    for (const name of this.repos) {
      this.repoIds[name] = (await this.h.ctl('POST', '/repos', { org: ORG, name, files })).id;
    }
    return this;
  }

  repoOf(lane) {
    return this.repos[lane % this.repos.length];
  }

  async close() {
    await this.h?.close();
  }

  newFs() {
    return new TolvFileSystem({
      org: ORG,
      apiKey: 'k-acme',
      repos: [],
      apiBaseUrl: this.h.emu.endpoints.api_base_url,
      vcsUrl: this.h.emu.endpoints.grpc_url,
      telemetry: LOG_FILE ? { logLevel: process.env.TOLV_CAMPAIGN_LOG_LEVEL || 'info' } : undefined,
    }, LOG_FILE ? (r) => logLine(`${r.timestamp.toFixed(1)} ${r.level} ${r.message} ${JSON.stringify(r.fields)}`) : undefined);
  }

  seededModel(lane) {
    const m = new LaneModel();
    for (const [p, v] of Object.entries(this.seedFiles)) {
      if (!p.startsWith(`lane${lane}/`)) continue;
      const bytes = typeof v === 'string' ? Buffer.from(v) : Buffer.from(v.content_base64, 'base64');
      m.set(p, [keyOf(bytes)]);
    }
    return m;
  }

  async inject(r) {
    if (!r.chance(this.o.faultRate ?? 0.45)) return '';
    const weight = (w, k) => (k === 'lost_answer' && this.o.lostAnswers ? this.o.lostAnswers : w);
    const [kind, methods, body] = r.weighted(GRPC_FAULTS.map(([w, k, ms, b]) => [weight(w, k), [k, ms, b]]));
    const method = r.pick(methods);
    await this.h.ctl('POST', '/faults', { method, tag: kind, ...body(r) });
    return ` [${kind} on ${method}]`;
  }

  // One operation of a lane, chosen, injected, run, checked and folded into the model.
  async step(fs, lane, model, r) {
    const base = `lane${lane}/`;
    const P = (n) => `/${ORG}/${this.repoOf(lane)}/${base}${n}`;
    const names = this.o.dirs ? DIR_NAMES : NAMES;
    const present = names.filter((n) => model.present(base + n));
    const absent = names.filter((n) => model.absent(base + n));
    const weights = this.o.weights ??
      (this.o.dirs ? [[45, 'write'], [12, 'mv'], [15, 'rm'], [10, 'read'], [10, 'mvdir'], [8, 'rmr']] : [[55, 'write'], [15, 'mv'], [15, 'rm'], [15, 'read']]);
    let kind = r.weighted(weights);
    if ((kind === 'mv' && (!present.length || !absent.length)) || ((kind === 'rm' || kind === 'read') && !present.length)) {
      kind = 'write';
    }
    // A directory with a file certainly in it, and (to rename it) the other name with nothing
    // possibly below it.
    const full = DIRS.filter((d) => present.some(under(d)));
    const empty = DIRS.filter((d) => names.filter(under(d)).every((n) => model.absent(base + n)));
    if ((kind === 'mvdir' && (!full.length || !empty.length)) || (kind === 'rmr' && !full.length)) kind = 'write';
    const fault = await this.inject(r);
    const note = (p, what, out) => model.note(p, `#${this.opIndex} ${what}: ${out.ok ? 'ok' : `rejected (${String(out.error?.message).slice(0, 120)})`}${fault}`);
    if (kind !== 'read') this.opIndex++;
    const c = this.counts;
    const counted = kind !== 'read';
    if (kind === 'write') {
      const name = r.pick(names);
      const p = base + name;
      const body = content(r);
      c.write.attempted++;
      const out = await this.run(`write ${p}`, fs[body.method](P(name), body.arg));
      if (out.hung) return null;
      note(p, `write ${keyOf(body.bytes).slice(0, 8)}`, out);
      if (out.ok) {
        c.write.acknowledged++;
        model.set(p, [keyOf(body.bytes)], true);
        if (this.o.readBack) await this.readBack(fs, P, p, [[name, keyOf(body.bytes)]]);
      } else {
        c.write.rejected++;
        checkRejection(c, `write ${p}`, out.error);
        model.set(p, [...model.get(p).keys, keyOf(body.bytes), EMPTY]);
      }
    } else if (kind === 'mv') {
      const from = r.pick(present);
      const to = r.pick(absent);
      c.mv.attempted++;
      const out = await this.run(`mv ${from} ${to}`, fs.mv(P(from), P(to)));
      if (out.hung) return null;
      note(base + from, `mv ${from} -> ${to}`, out);
      note(base + to, `mv ${from} -> ${to}`, out);
      const src = model.get(base + from);
      if (out.ok) {
        c.mv.acknowledged++;
        model.set(base + to, src.keys, src.acked);
        model.set(base + from, [ABSENT]);
        if (this.o.readBack) await this.readBack(fs, P, `mv ${base + from} ${to}`, [[from, ABSENT], [to, src.keys]]);
      } else {
        c.mv.rejected++;
        checkRejection(c, `mv ${from} ${to}`, out.error);
        model.set(base + to, [...model.get(base + to).keys, ...src.keys]);
        model.set(base + from, [...src.keys, ABSENT]);
      }
    } else if (kind === 'rm') {
      const name = r.pick(present);
      c.rm.attempted++;
      const out = await this.run(`rm ${name}`, fs.rm(P(name)));
      if (out.hung) return null;
      note(base + name, 'rm', out);
      if (out.ok) {
        c.rm.acknowledged++;
        model.set(base + name, [ABSENT]);
        if (this.o.readBack) await this.readBack(fs, P, `rm ${base + name}`, [[name, ABSENT]]);
      } else {
        c.rm.rejected++;
        checkRejection(c, `rm ${name}`, out.error);
        model.set(base + name, [...model.get(base + name).keys, ABSENT]);
      }
    } else if (kind === 'mvdir') {
      const from = r.pick(full);
      const to = DIRS.find((d) => d !== from && empty.includes(d));
      if (!to) return { counted: false };
      c.mvdir.attempted++;
      const out = await this.run(`mv ${base + from} ${to}`, fs.mv(P(from), P(to)));
      if (out.hung) return null;
      const moving = names.filter(under(from));
      const dest = (n) => `${to}/${n.slice(from.length + 1)}`;
      for (const n of moving) note(base + n, `mv ${from} -> ${to}`, out);
      if (out.ok) {
        c.mvdir.acknowledged++;
        const was = new Map(moving.map((n) => [n, model.get(base + n)]));
        for (const n of moving) model.set(base + n, [ABSENT]);
        for (const n of moving) model.set(base + dest(n), was.get(n).keys, was.get(n).acked);
        await this.renamedAtService(base + from, this.repoOf(lane), fs);
        if (this.o.readBack) {
          await this.readBack(fs, P, `mv ${base + from} ${to}`,
            moving.flatMap((n) => [[n, ABSENT], [dest(n), was.get(n).keys]]));
        }
      } else {
        c.mvdir.rejected++;
        checkRejection(c, `mv ${from} ${to}`, out.error);
        for (const n of moving) {
          const keys = model.get(base + n).keys;
          model.set(base + dest(n), [...model.get(base + dest(n)).keys, ...keys]);
          model.set(base + n, [...keys, ABSENT]);
        }
      }
    } else if (kind === 'rmr') {
      const dir = r.pick(full);
      c.rmr.attempted++;
      const out = await this.run(`rm -r ${base + dir}`, fs.rm(P(dir), true));
      if (out.hung) return null;
      const removing = names.filter(under(dir));
      for (const n of removing) note(base + n, `rm -r ${dir}`, out);
      if (out.ok) {
        c.rmr.acknowledged++;
        for (const n of removing) model.set(base + n, [ABSENT]);
        if (this.o.readBack) await this.readBack(fs, P, `rm -r ${base + dir}`, removing.map((n) => [n, ABSENT]));
      } else {
        c.rmr.rejected++;
        checkRejection(c, `rm -r ${dir}`, out.error);
        // A name the listing showed but the service no longer held is no reason to fail, nor
        // is one the service held but the listing lacked (each lane works alone in its
        // directories: nobody else wrote there meanwhile).
        if (/not found|is not empty/.test(String(out.error?.message))) {
          c.rmrSpurious.push({ path: `${this.repoOf(lane)}/${base}${dir}`, error: String(out.error?.message), fault });
          this.o.log(`SPURIOUS rm -r: ${this.repoOf(lane)}/${base}${dir}: ${out.error?.message}${fault}`);
        }
        for (const n of removing) model.set(base + n, [...model.get(base + n).keys, ABSENT]);
      }
    } else {
      const name = r.pick(present);
      c.read.attempted++;
      const out = await this.run(`read ${name}`, fs.readBytes(P(name)));
      if (out.hung) return null;
      if (out.ok) {
        c.read.ok++;
        // What this process reads may be bytes the service has not stored yet, but never bytes
        // the path could not hold.
        const got = keyOf(out.value);
        if (!model.get(base + name).keys.has(got)) {
          c.read.wrong++;
          const wrong = {
            path: `${this.repoOf(lane)}/${base}${name}`,
            read: got,
            size: out.value.length,
            allowed: [...model.get(base + name).keys],
            history: model.history.get(base + name) ?? [],
          };
          c.unexpected.push(wrong);
          this.o.log(`WRONG READ: ${wrong.path} read ${got} (${wrong.size} bytes), allowed ${wrong.allowed.join(' | ')}; last operations:\n  ${wrong.history.join('\n  ')}`);
        }
        note(base + name, `read ${got.slice(0, 8)}`, out);
      } else {
        c.read.rejected++;
        checkRejection(c, `read ${name}`, out.error);
      }
    }
    return { counted };
  }

  // Right after an acknowledged operation: each name reads here what the operation left (a key,
  // a set of keys, or ABSENT), and its directory lists it exactly when it is there.
  async readBack(fs, P, what, expected) {
    const wrong = [];
    const listings = new Map();
    for (const [name, want] of expected) {
      const slash = name.lastIndexOf('/');
      const dir = slash < 0 ? '' : name.slice(0, slash);
      if (!listings.has(dir)) {
        const listed = await bounded(fs.readdir(P(dir).replace(/\/$/, '')), this.o.opTimeoutMs);
        listings.set(dir, listed.ok ? listed.value : /path not found/.test(listed.error?.message) ? [] : null);
      }
      const listing = listings.get(dir);
      const wants = want === ABSENT ? new Set([ABSENT]) : want instanceof Set ? want : new Set([want]);
      const out = await bounded(fs.readBytes(P(name)), this.o.opTimeoutMs);
      const got = out.ok ? keyOf(out.value) : /path not found/.test(out.error?.message) ? ABSENT : `error ${out.error?.message ?? 'hung'}`;
      const inListing = listing ? listing.includes(name.slice(slash + 1)) : null;
      if (!wants.has(got) || (inListing !== null && inListing !== (got !== ABSENT))) {
        wrong.push(`${name}: reads ${got.slice(0, 40)}, listed ${inListing}, expected ${[...wants].map((k) => k.slice(0, 8)).join('|')}`);
      }
    }
    if (wrong.length) {
      this.counts.notVisible.push({ what, wrong });
      this.o.log(`NOT VISIBLE at once after ${what}: ${wrong.join('; ')}`);
      if (LOG_FILE) logLine(`${Date.now()} NOT VISIBLE at once after ${what}: ${wrong.join('; ')}`);
    }
  }

  // Right after an acknowledged directory rename: the service holds nothing below the source.
  async renamedAtService(dir, repo, fs) {
    const changeId = (await fs.currentChange(repo)).changeId;
    const files = (await this.h.ctl('GET', `/repos/${this.repoIds[repo]}/changes/${changeId}?committed=1`)).files;
    const left = Object.keys(files).filter((p) => p.startsWith(`${dir}/`));
    if (left.length) {
      this.counts.renameMissing.push({ path: `${repo}/${dir}`, left });
      this.o.log(`RENAME MISSING at the service: ${repo}/${dir} still holds ${left.join(' ')}`);
    }
  }

  async run(what, promise) {
    const out = await bounded(promise, this.o.opTimeoutMs);
    if (out.hung) {
      this.counts.hung.push(what);
      this.o.log(`HUNG: ${what} did not settle within ${this.o.opTimeoutMs} ms`);
    }
    return out;
  }

  async outage(ms) {
    const started = Date.now();
    await this.h.ctl('POST', '/outage', { ms });
    this.counts.outages.push({ at_op: this.opIndex, ms });
    this.o.log(`outage: service unreachable for ${ms} ms from op ${this.opIndex}`);
    while ((await this.h.ctl('GET', '/outage')).down) await sleep(50);
    return Date.now() - started;
  }

  // One phase: a fresh file system, `n` operations over the lanes, then the check.
  async phase(n) {
    const c = this.counts;
    const phaseNo = ++c.phases;
    // Opening the repository goes through the REST API: refuse it a few times first.
    for (const method of REST_METHODS) {
      const times = this.r.int(3);
      if (times) await this.h.ctl('POST', '/faults', { method, status: 503, times, tag: 'REST_503' });
    }
    let fs = this.newFs();
    const models = Array.from({ length: this.o.lanes }, (_, l) => this.seededModel(l));
    const seeds = models.map(() => this.r.int(2 ** 31));
    const quota = Array.from({ length: this.o.lanes }, (_, l) =>
      Math.floor(n / this.o.lanes) + (l < n % this.o.lanes ? 1 : 0));
    const outages = [];
    const firstOp = this.opIndex;
    const lanes = models.map(async (model, l) => {
      const r = rng(seeds[l]);
      let done = 0;
      while (done < quota[l]) {
        const stepped = await this.step(fs, l, model, r);
        if (!stepped) return;
        if (stepped.counted) done++;
        for (const o of this.o.outages) {
          if (!o.started && this.opIndex >= o.at) {
            o.started = true;
            outages.push(this.outage(o.ms));
          }
        }
      }
    });
    await Promise.all(lanes);
    await Promise.all(outages);
    await this.h.ctl('DELETE', '/faults');
    const changes = {};
    for (const repo of this.repos) {
      const current = await bounded(fs.currentChange(repo), this.o.opTimeoutMs);
      if (!current.ok) throw new Error(`phase ${phaseNo}: currentChange of ${repo} failed: ${current.error ?? 'hung'}`);
      changes[repo] = current.value.changeId;
    }
    const result = await this.verify(changes, models);
    await this.compareLocal(fs, changes, models, phaseNo);
    this.o.log(`phase ${phaseNo}: ops ${firstOp + 1}..${this.opIndex}, changes ${Object.values(changes).join(' ')}: ` +
      `${result.checked} paths checked, settled in ${result.waited} ms` +
      (result.bad.length ? `, ${result.bad.length} wrong` : ''));
    fs = null;
    return result;
  }

  // What this file system shows against what the service stores, once the faults are gone and
  // the sweeper has settled: a call the service carried out though the file system was told it
  // failed (a lost answer) must not leave the two apart.
  async compareLocal(fs, changes, models, phaseNo) {
    // The sweeper may still be storing bytes this file system already shows: look again a few
    // times before counting a difference.
    const l = limit(10_000);
    for (;;) {
      const diverged = await this.differences(fs, changes, models, phaseNo);
      if (!diverged.length || l.passed()) {
        for (const d of diverged) {
          this.counts.diverged.push(d);
          this.o.log(`diverged: ${d.path} reads ${d.local} here, the service holds ${d.stored}; last operations:\n  ${d.history.join('\n  ')}`);
        }
        return;
      }
      await sleep(500);
    }
  }

  async differences(fs, changes, models, phaseNo) {
    const diverged = [];
    const trees = {};
    for (const [repo, changeId] of Object.entries(changes)) {
      trees[repo] = (await this.h.ctl('GET', `/repos/${this.repoIds[repo]}/changes/${changeId}?committed=1`)).files;
    }
    for (const [l, model] of models.entries()) {
      const repo = this.repoOf(l);
      const paths = new Set([...model.paths.keys()]);
      for (const p of Object.keys(trees[repo])) if (p.startsWith(`lane${l}/`)) paths.add(p);
      for (const p of paths) {
        const f = trees[repo][p];
        const stored = f ? keyOf(Buffer.from(f.content_base64, 'base64')) : ABSENT;
        const out = await bounded(fs.readBytes(`/${ORG}/${repo}/${p}`), this.o.opTimeoutMs);
        const local = out.ok ? keyOf(out.value) : /path not found/.test(out.error?.message) ? ABSENT : `error ${out.error?.message ?? 'hung'}`;
        if (local !== stored) {
          diverged.push({ phase: phaseNo, path: `${repo}/${p}`, local, stored, history: model.history.get(p) ?? [] });
        }
      }
    }
    return diverged;
  }

  // Polls the change's committed files until every lane path holds what its model allows (the
  // sweeper may still be storing refused writes), or `settleMs` passes.
  async verify(changes, models) {
    const started = Date.now();
    for (;;) {
      const trees = {};
      for (const [repo, changeId] of Object.entries(changes)) {
        trees[repo] = (await this.h.ctl('GET', `/repos/${this.repoIds[repo]}/changes/${changeId}?committed=1`)).files;
      }
      const bad = [];
      let checked = 0;
      models.forEach((model, l) => {
        const prefix = `lane${l}/`;
        const got = { files: trees[this.repoOf(l)] };
        const paths = new Set([...model.paths.keys()]);
        for (const p of Object.keys(got.files)) if (p.startsWith(prefix)) paths.add(p);
        for (const p of paths) {
          checked++;
          const f = got.files[p];
          const actual = f ? keyOf(Buffer.from(f.content_base64, 'base64')) : ABSENT;
          const m = model.get(p);
          if (!m.keys.has(actual)) {
            bad.push({ path: `${this.repoOf(l)}/${p}`, actual, allowed: [...m.keys], acked: m.acked, history: model.history.get(p) ?? [] });
          }
        }
      });
      const waited = Date.now() - started;
      if (!bad.length || waited > this.o.settleMs) {
        for (const b of bad) {
          if (b.acked) {
            this.counts.write.lost++;
            this.counts.lost.push(b);
          } else {
            this.counts.unexpected.push(b);
          }
          this.o.log(`WRONG: ${b.path} holds ${b.actual}, allowed ${b.allowed.join(' | ')}${b.acked ? ' (an acknowledged write)' : ''}; last operations:\n  ${b.history.join('\n  ')}`);
        }
        return { bad, checked, waited };
      }
      await sleep(250);
    }
  }

  async run_all() {
    const faultsAtStart = await this.h.ctl('GET', '/faults');
    void faultsAtStart;
    while (this.counts.ops < this.o.ops) {
      const n = Math.min(this.o.phaseOps, this.o.ops - this.counts.ops);
      await this.phase(n);
      if (this.o.deadline && Date.now() > this.o.deadline) {
        this.o.log(`time limit reached after ${this.counts.ops} operations`);
        break;
      }
      if (this.counts.hung.length) break;
    }
    const taken = (await this.h.ctl('GET', '/faults')).taken;
    for (const byTag of Object.values(taken)) {
      for (const [tag, n] of Object.entries(byTag)) this.counts.faults[tag] = (this.counts.faults[tag] ?? 0) + n;
    }
    this.faultsByMethod = taken;
    return this.counts;
  }
}

// The counts as printed lines.
function report(counts, seed) {
  const w = counts.write;
  const lines = [
    `seed ${seed}: ${counts.ops} operations in ${counts.phases} phases`,
    `writes: attempted ${w.attempted}, acknowledged ${w.acknowledged}, rejected ${w.rejected}, lost ${w.lost}`,
    `renames: attempted ${counts.mv.attempted}, acknowledged ${counts.mv.acknowledged}, rejected ${counts.mv.rejected}`,
    `deletes: attempted ${counts.rm.attempted}, acknowledged ${counts.rm.acknowledged}, rejected ${counts.rm.rejected}`,
    ...(counts.mvdir.attempted || counts.rmr.attempted ? [
      `directory renames: attempted ${counts.mvdir.attempted}, acknowledged ${counts.mvdir.acknowledged}, rejected ${counts.mvdir.rejected}, missing at the service ${counts.renameMissing.length}`,
      `recursive removals: attempted ${counts.rmr.attempted}, acknowledged ${counts.rmr.acknowledged}, rejected ${counts.rmr.rejected}, on a name already gone or a directory found not empty ${counts.rmrSpurious.length}`,
    ] : []),
    `acknowledged operations not shown here at once: ${counts.notVisible.length}`,
    `reads: attempted ${counts.read.attempted}, ok ${counts.read.ok}, rejected ${counts.read.rejected}, wrong ${counts.read.wrong}`,
    `faults injected: ${Object.entries(counts.faults).sort().map(([k, n]) => `${k} ${n}`).join(', ')}`,
    `outages: ${counts.outages.map((o) => `${o.ms} ms at op ${o.at_op}`).join(', ') || 'none'}`,
    `hung: ${counts.hung.length}, unclear rejections: ${counts.unclear.length}, unexpected contents: ${counts.unexpected.length}`,
    `paths read differently here than stored after settling: ${counts.diverged.length}`,
    'rejections by kind:',
    ...Object.entries(counts.rejections).sort((a, b) => b[1] - a[1]).map(([k, n]) => `  ${n} × ${k}`),
  ];
  return lines;
}

module.exports = { Campaign, report, rng, bounded, keyOf, ORG };
