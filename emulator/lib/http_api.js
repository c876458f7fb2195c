'use strict';
// The REST API under /v1 (repository record, paged listing, multiplayer session request) and
// the control API for tests (seeding, faults, request log). Both answer JSON.

const crypto = require('node:crypto');
const { Code, ServiceError, fail, filesFromSpec, checkPath, validBookmarkName } = require('./store');
const { toJson, loggedHex, sleep } = require('./control_state');
const objects = require('./objects');

// gRPC code of a refusal -> REST status and error code.
const REST_ERRORS = {
  [Code.INVALID_ARGUMENT]: [400, 'invalid_argument'],
  [Code.UNAUTHENTICATED]: [401, 'unauthorized'],
  [Code.PERMISSION_DENIED]: [403, 'forbidden'],
  [Code.NOT_FOUND]: [404, 'not_found'],
  [Code.ALREADY_EXISTS]: [409, 'conflict'],
  [Code.ABORTED]: [409, 'conflict'],
  [Code.FAILED_PRECONDITION]: [409, 'conflict'],
};

function send(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, {
    'content-type': 'application/json',
    'content-length': Buffer.byteLength(text),
  });
  res.end(text);
}

// A 200 answer whose body never ends: "[" and then blocks of spaces for as long as the client
// reads.
function sendEndless(res) {
  res.writeHead(200, { 'content-type': 'application/json' });
  res.write('[');
  const block = Buffer.alloc(1 << 20, 0x20);
  const pump = () => {
    while (!res.destroyed && res.write(block));
    if (!res.destroyed) res.once('drain', pump);
  };
  pump();
}

function sendError(res, e) {
  if (e instanceof ServiceError) {
    const [status, code] = REST_ERRORS[e.code] ?? [500, 'internal'];
    return send(res, status, { error: { code, message: e.message } });
  }
  return send(res, 500, { error: { code: 'internal', message: String(e?.message ?? e) } });
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks);
}

async function readJson(req) {
  const b = await readBody(req);
  if (b.length === 0) return {};
  try {
    return JSON.parse(b.toString());
  } catch {
    fail(Code.INVALID_ARGUMENT, 'body is not JSON');
  }
}

// Path segments, each percent-decoded on its own so that "%2F" stays inside its segment.
function segments(url) {
  return url.split('?')[0].split('/').slice(1).map((x) => {
    try {
      return decodeURIComponent(x);
    } catch {
      return x;
    }
  });
}

function repoRecord(repo) {
  const r = {
    id: repo.id,
    org: repo.org,
    name: repo.name,
    default_bookmark: repo.default_bookmark,
    head_change_id: objects.changeIdText(repo.head_change_id),
    created_at: repo.created_at,
    tags: repo.tags,
  };
  if (repo.upstream !== undefined) r.upstream = repo.upstream;
  return r;
}

// Tags filter: comma-separated "key" or "key:value" (or "key=value"); a repository matches when
// it has every one.
function matchesTags(repo, tags) {
  if (tags === null || tags === '') return true;
  return tags.split(',').every((t) => {
    const m = /^([^:=]*)[:=](.*)$/.exec(t);
    if (!m) return Object.prototype.hasOwnProperty.call(repo.tags, t);
    return repo.tags[m[1]] === m[2];
  });
}

class RestApi {
  constructor(store, control, mp) {
    this.store = store;
    this.control = control;
    this.mp = mp;
    this.nonce = crypto.randomBytes(6).toString('hex');
  }

  // Routes a /v1 request to its operation name and handler.
  route(req, segs) {
    if (segs[0] !== 'v1') return null;
    const s = segs.slice(1);
    if (req.method === 'GET' && s.length === 2 && s[1] === 'repos') {
      return ['ListRepos', (org, fault) => this.listRepos(req, org, s[0], fault)];
    }
    if (req.method === 'GET' && s.length === 2) return ['GetRepo', (org) => this.getRepo(org, s[0], s[1])];
    if (req.method === 'POST' && s.length === 5 && s[2] === 'changes' && s[4] === 'mp') {
      return ['CreateMpSession', (org) => this.createMpSession(org, s[0], s[1], s[3])];
    }
    return null;
  }

  async handle(req, res) {
    const segs = segments(req.url);
    const r = this.route(req, segs);
    const body = await readBody(req);
    if (!r) return send(res, 404, { error: { code: 'not_found', message: 'no such route' } });
    const [method, run] = r;
    const entry = this.control.record({
      transport: 'rest',
      method,
      http_method: req.method,
      path: req.url,
      metadata: { ...req.headers },
      request: body.length ? body.toString() : null,
      raw_hex: loggedHex(body),
    });
    const fault = this.control.takeFault(method);
    if (fault?.delay_ms) await sleep(fault.delay_ms);
    if (fault?.header_bytes) res.setHeader('x-filler', 'h'.repeat(fault.header_bytes));
    if (fault?.endless_body) {
      entry.status = 200;
      return sendEndless(res);
    }
    if (fault?.status !== undefined) {
      entry.status = fault.status;
      const b = fault.body ?? (fault.status >= 400
        ? { error: { code: 'scripted', message: fault.message ?? `scripted failure of ${method}` } }
        : '');
      return send(res, fault.status, b);
    }
    try {
      const org = this.store.authenticate(req.headers.authorization);
      const [status, out] = await run(org, fault);
      entry.status = status;
      send(res, status, out);
    } catch (e) {
      entry.status = e instanceof ServiceError ? (REST_ERRORS[e.code]?.[0] ?? 500) : 500;
      sendError(res, e);
    }
  }

  checkOrg(keyOrg, org) {
    if (!this.store.orgs.has(org)) fail(Code.NOT_FOUND, `organisation ${org} not found`);
    if (keyOrg !== org) fail(Code.PERMISSION_DENIED, 'the key does not belong to this organisation');
  }

  getRepo(keyOrg, org, name) {
    this.checkOrg(keyOrg, org);
    const repo = this.store.repoByName(org, name);
    if (!repo) fail(Code.NOT_FOUND, `repository ${org}/${name} not found`);
    return [200, repoRecord(repo)];
  }

  listRepos(req, keyOrg, org, fault) {
    this.checkOrg(keyOrg, org);
    const q = new URL(req.url, 'http://x').searchParams;
    let limit = this.control.config.page_size;
    if (q.has('limit')) {
      const l = q.get('limit');
      if (!/^-?\d+$/.test(l) || Number(l) < 1 || Number(l) > 100) {
        fail(Code.INVALID_ARGUMENT, `limit must be from 1 to 100, got ${l}`);
      }
      limit = Number(l);
    }
    let offset = 0;
    if (q.has('cursor')) {
      const m = new RegExp(`^${this.nonce}\\.(\\d+)$`).exec(
        Buffer.from(q.get('cursor'), 'base64url').toString());
      if (!m) fail(Code.INVALID_ARGUMENT, 'invalid cursor');
      offset = Number(m[1]);
    }
    const all = [...this.store.repos.values()]
      .filter((r) => r.org === org && matchesTags(r, q.get('tags')))
      .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    if (fault?.endless_pages) {
      const page = [];
      for (let i = 0; i < limit && all.length; i++) page.push(all[(offset + i) % all.length]);
      return [200, {
        repos: page.map(repoRecord),
        has_more: true,
        next_cursor: Buffer.from(`${this.nonce}.${offset + limit}`).toString('base64url'),
      }];
    }
    const page = all.slice(offset, offset + limit);
    const more = offset + limit < all.length;
    return [200, {
      repos: page.map(repoRecord),
      has_more: more,
      next_cursor: more ? Buffer.from(`${this.nonce}.${offset + limit}`).toString('base64url') : null,
    }];
  }

  createMpSession(keyOrg, org, name, changeText) {
    this.checkOrg(keyOrg, org);
    const repo = this.store.repoByName(org, name);
    if (!repo) fail(Code.NOT_FOUND, `repository ${org}/${name} not found`);
    const id = objects.parseChangeIdText(changeText);
    if (!id) fail(Code.INVALID_ARGUMENT, `invalid change id ${JSON.stringify(changeText)}`);
    return [200, this.mp.open(repo, repo.change(id))];
  }
}

// ---- control API ----

function seedChange(repo, body) {
  let base;
  if (body.base) base = Buffer.from(body.base, 'hex');
  else {
    const ref = repo.refs.get(`refs/heads/${body.bookmark ?? repo.default_bookmark}`);
    if (!ref) fail(Code.NOT_FOUND, 'base bookmark not found');
    base = ref.target;
  }
  const baseCommit = repo.commitRecord(base);
  const files = body.replace ? new Map() : repo.readTree(baseCommit.tree);
  for (const [p, f] of filesFromSpec(repo, body.files ?? {})) files.set(p, f);
  for (const p of body.delete ?? []) files.delete(p);
  const conflicts = [];
  for (const [p, c] of Object.entries(body.conflicts ?? {})) {
    checkPath(p);
    const blob = (v) => repo.putBlob(typeof v === 'string' ? Buffer.from(v)
      : v.content_base64 !== undefined ? Buffer.from(v.content_base64, 'base64') : Buffer.from(v.content ?? ''));
    const adds = (c.sides ?? []).map(blob);
    const removes = (c.bases ?? []).map(blob);
    conflicts.push({ path: p, adds, removes });
    if (adds.length) files.set(p, { mode: objects.MODE_FILE, oid: adds[0] });
  }
  const ch = repo.createChange(base, { message: body.message, files, conflicts });
  if (body.set_bookmark) repo.setRef(`refs/heads/${body.set_bookmark}`, ch.commit, { change_id: ch.id });
  return ch;
}

function filesSummary(repo, fileMap) {
  const files = {};
  for (const [p, f] of fileMap) {
    files[p] = {
      mode: f.mode,
      oid: f.oid.toString('hex'),
      content_base64: repo.objects.get(f.oid.toString('hex')).body.toString('base64'),
    };
  }
  return files;
}

function changeSummary(repo, ch) {
  const files = filesSummary(repo, ch.files);
  return {
    change_id: objects.changeIdText(ch.id),
    change_id_hex: ch.id.toString('hex'),
    commit: ch.commit.toString('hex'),
    tree: repo.commitRecord(ch.commit).tree.toString('hex'),
    last_op_id: ch.last_op_id,
    message: ch.message,
    files,
    conflicts: ch.conflicts.map((c) => ({
      path: c.path,
      adds: c.adds.map((a) => a.toString('hex')),
      removes: c.removes.map((a) => a.toString('hex')),
    })),
  };
}

function refSummary(r) {
  return {
    name: r.name,
    target: r.target.toString('hex'),
    change_id: r.change_id ? objects.changeIdText(r.change_id) : null,
    update_seq: r.update_seq,
  };
}

function outageView(control) {
  const o = control.outage;
  return { down: !!o?.down, since_ms: o?.since ?? null };
}

async function handleControl(store, control, mp, req, res) {
  const url = new URL(req.url, 'http://x');
  const s = url.pathname.split('/').filter(Boolean).map(decodeURIComponent);
  const key = `${req.method} /${s.map((x, i) => (i === 1 && s[0] === 'repos' ? ':id' : i === 1 && s[0] === 'mp' ? ':session' : i === 3 && s[2] === 'changes' ? ':change' : x)).join('/')}`;
  const repoOf = () => store.repoById(s[1]);
  const changeOf = (repo) => {
    const id = objects.parseChangeIdText(s[3]);
    if (!id) fail(Code.INVALID_ARGUMENT, 'invalid change id');
    return repo.change(id);
  };
  try {
    const body = req.method === 'GET' ? {} : await readJson(req);
    switch (key) {
      case 'GET /health':
        return send(res, 200, { ok: true });
      case 'POST /reset':
        store.reset();
        mp.reset();
        control.clearFaults();
        control.taken = {};
        control.log.length = 0;
        return send(res, 200, {});
      case 'GET /config':
        return send(res, 200, control.config);
      case 'POST /config':
        Object.assign(control.config, body);
        return send(res, 200, control.config);
      case 'POST /orgs': {
        const org = store.addOrg(body.name, body.keys ?? (body.key ? [body.key] : []));
        return send(res, 200, { name: org.name });
      }
      case 'POST /repos': {
        const { repo, root, head } = store.addRepo(body);
        return send(res, 200, {
          ...repoRecord(repo),
          root_commit: root.oid.toString('hex'),
          commit: head.commit.toString('hex'),
          tree: root.tree.toString('hex'),
        });
      }
      case 'GET /repos/:id': {
        const repo = repoOf();
        return send(res, 200, {
          ...repoRecord(repo),
          refs: [...repo.refs.values()].map(refSummary),
          changes: [...repo.changes.values()].map((ch) => objects.changeIdText(ch.id)),
        });
      }
      case 'POST /repos/:id/changes': {
        const repo = repoOf();
        return send(res, 200, changeSummary(repo, seedChange(repo, body)));
      }
      case 'GET /repos/:id/changes/:change': {
        const repo = repoOf();
        const ch = changeOf(repo);
        const summary = changeSummary(repo, ch);
        // `?committed=1`: the files of the change's commit (what a snapshot made visible), not
        // its working tree.
        if (url.searchParams.get('committed')) {
          summary.files = filesSummary(repo, repo.readTree(repo.commitRecord(ch.commit).tree));
        }
        return send(res, 200, summary);
      }
      case 'POST /repos/:id/changes/:change/edit': {
        // Another writer's edit of a change: files set or deleted, then a snapshot.
        const repo = repoOf();
        const ch = changeOf(repo);
        const ops = [];
        for (const [p, f] of filesFromSpec(repo, body.files ?? {})) {
          ops.push({ op: 'create_file', create_file: { path: p, mode: f.mode, source: 'content', content: repo.objects.get(f.oid.toString('hex')).body } });
        }
        for (const p of body.delete ?? []) ops.push({ op: 'delete_path', delete_path: { path: p, recursive: true } });
        repo.applyOps(ch, ops, undefined);
        repo.snapshot(ch, undefined, body.message);
        return send(res, 200, changeSummary(repo, ch));
      }
      case 'POST /repos/:id/bookmarks': {
        const repo = repoOf();
        if (!validBookmarkName(body.name)) fail(Code.INVALID_ARGUMENT, 'invalid bookmark name');
        let target;
        let changeId;
        if (body.change) {
          const ch = repo.change(objects.parseChangeIdText(body.change) ?? Buffer.alloc(0));
          target = ch.commit;
          changeId = ch.id;
        } else {
          target = Buffer.from(body.commit ?? '', 'hex');
          repo.commitRecord(target);
        }
        return send(res, 200, refSummary(repo.setRef(`refs/heads/${body.name}`, target, { change_id: changeId })));
      }
      case 'GET /mp':
        return send(res, 200, mp.list());
      case 'GET /mp/:session':
        return send(res, 200, mp.session(s[1]).view());
      case 'POST /mp/:session/edit': {
        const session = mp.session(s[1]);
        session.edit(body);
        // `view: false` answers {}: the view of a large document costs more than the edit.
        return send(res, 200, body.view === false ? {} : session.view());
      }
      case 'POST /mp/:session/peers': {
        const session = mp.session(s[1]);
        const added = session.addPeers(body.count ?? 1, body.state);
        return send(res, 200, { added, peer_count: session.awareness.getStates().size });
      }
      case 'DELETE /mp/:session/peers': {
        const session = mp.session(s[1]);
        const removed = session.removePeers(body.clients);
        return send(res, 200, { removed, peer_count: session.awareness.getStates().size });
      }
      case 'GET /mp/:session/frames': {
        const since = Number(url.searchParams.get('since') ?? 0);
        return send(res, 200, mp.session(s[1]).frames.slice(since));
      }
      case 'DELETE /mp/:session/frames':
        mp.session(s[1]).frames.length = 0;
        return send(res, 200, {});
      case 'POST /mp/:session/send':
        return send(res, 200, { connections: mp.session(s[1]).push(body) });
      case 'POST /mp/:session/close':
        return send(res, 200, { closed: mp.session(s[1]).closeAll(body) });
      case 'POST /faults':
        for (const f of Array.isArray(body) ? body : [body]) control.addFault(f);
        return send(res, 200, {});
      case 'DELETE /faults':
        control.clearFaults();
        return send(res, 200, {});
      case 'GET /faults':
        return send(res, 200, { pending: control.pendingFaults(), taken: control.taken });
      case 'GET /outage':
        return send(res, 200, outageView(control));
      case 'POST /outage': {
        if (!control.outage) fail(Code.FAILED_PRECONDITION, 'this emulator has no listeners to close');
        if (body.ms !== undefined && !(Number.isFinite(body.ms) && body.ms >= 0)) {
          fail(Code.INVALID_ARGUMENT, 'ms must be a number of milliseconds');
        }
        await control.outage.begin(body.ms);
        return send(res, 200, outageView(control));
      }
      case 'DELETE /outage':
        if (control.outage) await control.outage.end();
        return send(res, 200, outageView(control));
      case 'GET /log': {
        const method = url.searchParams.get('method');
        const since = Number(url.searchParams.get('since') ?? 0);
        return send(res, 200, control.log.filter((e) => e.seq > since && (!method || e.method === method)));
      }
      case 'DELETE /log':
        control.log.length = 0;
        return send(res, 200, {});
      default:
        return send(res, 404, { error: { code: 'not_found', message: `no control route ${key}` } });
    }
  } catch (e) {
    if (!(e instanceof ServiceError) && e instanceof Error && !e.code) {
      return send(res, 400, { error: { code: 'invalid_argument', message: e.message } });
    }
    return sendError(res, e);
  }
}

module.exports = { RestApi, handleControl, toJson };
