'use strict';
// The emulator's in-memory service: organisations with API keys, repositories with their
// content-addressed objects, commits, changes (working trees, operation ids, snapshots), refs
// and extended attributes. Every refusal is a ServiceError carrying a gRPC status code; the
// gRPC and REST front ends only translate.

const crypto = require('node:crypto');
const objects = require('./objects');
const synthetic = require('./synthetic');

const { ZERO_COMMIT, MODE_FILE, MODE_EXEC, MODE_SYMLINK, MODE_DIR } = objects;

// gRPC status codes used by the service.
const Code = {
  OK: 0,
  CANCELLED: 1,
  UNKNOWN: 2,
  INVALID_ARGUMENT: 3,
  DEADLINE_EXCEEDED: 4,
  NOT_FOUND: 5,
  ALREADY_EXISTS: 6,
  PERMISSION_DENIED: 7,
  RESOURCE_EXHAUSTED: 8,
  FAILED_PRECONDITION: 9,
  ABORTED: 10,
  OUT_OF_RANGE: 11,
  UNIMPLEMENTED: 12,
  INTERNAL: 13,
  UNAVAILABLE: 14,
  DATA_LOSS: 15,
  UNAUTHENTICATED: 16,
};

class ServiceError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const fail = (code, message) => {
  throw new ServiceError(code, message);
};

const utf8 = new TextDecoder('utf-8', { fatal: true });
function isUtf8(buf) {
  try {
    utf8.decode(buf);
    return true;
  } catch {
    return false;
  }
}

function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

// A repository-relative path: non-empty "/"-separated components, none empty, "." or "..".
function checkPath(path, what = 'path') {
  if (typeof path !== 'string' || path === '') fail(Code.INVALID_ARGUMENT, `${what} is empty`);
  for (const c of path.split('/')) {
    if (c === '' || c === '.' || c === '..' || c.includes('\0')) {
      fail(Code.INVALID_ARGUMENT, `invalid ${what}: ${JSON.stringify(path)}`);
    }
  }
}

// Bookmark names follow the usual ref-name rules.
function validBookmarkName(name) {
  if (typeof name !== 'string' || name === '' || name === '@') return false;
  if (/[\x00-\x20\x7f~^:?*[\\]/.test(name)) return false;
  if (name.includes('..') || name.includes('@{') || name.includes('//')) return false;
  if (name.startsWith('/') || name.endsWith('/') || name.endsWith('.') || name.endsWith('.lock')) {
    return false;
  }
  return name.split('/').every((c) => !c.startsWith('.'));
}

const FILE_MODES = new Set([MODE_FILE, MODE_EXEC, MODE_SYMLINK]);

class Repo {
  constructor({ id, org, name, default_bookmark, tags, upstream }) {
    this.id = id;
    this.org = org;
    this.name = name;
    this.default_bookmark = default_bookmark;
    this.tags = tags;
    this.upstream = upstream;
    this.created_at = new Date().toISOString();
    this.objects = new Map(); // hex -> {type, body, entries?}
    this.commits = new Map(); // hex -> commit record
    this.changes = new Map(); // hex -> change record
    this.commitOwner = new Map(); // commit hex -> change hex
    this.refs = new Map(); // full ref name -> ref record
    this.xattrs = new Map(); // path -> Map(key -> Buffer)
    this.opCounter = 0;
    this.evologCounter = 0;
    this.head_change_id = null;
    this.putTree(new Map());
  }

  putBlob(content) {
    const oid = objects.hashObject('blob', content);
    const hex = oid.toString('hex');
    if (!this.objects.has(hex)) this.objects.set(hex, { type: 'blob', body: Buffer.from(content) });
    return oid;
  }

  // files: Map path -> {mode, oid}. Writes every tree object and returns the root tree's id.
  putTree(files) {
    const root = new Map();
    for (const [path, f] of files) {
      const parts = path.split('/');
      let dir = root;
      for (const p of parts.slice(0, -1)) {
        if (!dir.has(p)) dir.set(p, new Map());
        dir = dir.get(p);
      }
      dir.set(parts[parts.length - 1], f);
    }
    const write = (dir) => {
      const entries = [];
      for (const [name, v] of dir) {
        if (v instanceof Map) entries.push({ name, mode: MODE_DIR, oid: write(v) });
        else entries.push({ name, mode: v.mode, oid: v.oid });
      }
      const { body, sorted } = objects.treeBody(entries);
      const oid = objects.hashObject('tree', body);
      const hex = oid.toString('hex');
      if (!this.objects.has(hex)) this.objects.set(hex, { type: 'tree', body, entries: sorted });
      return oid;
    };
    return write(root);
  }

  // The flat file map of a tree.
  readTree(treeOid, prefix = '', out = new Map()) {
    const t = this.objects.get(treeOid.toString('hex'));
    if (!t || t.type !== 'tree') fail(Code.NOT_FOUND, `tree ${treeOid.toString('hex')} not found`);
    for (const e of t.entries) {
      const path = prefix + e.name;
      if (e.mode === MODE_DIR) this.readTree(e.oid, path + '/', out);
      else out.set(path, { mode: e.mode, oid: e.oid });
    }
    return out;
  }

  commitRecord(oid) {
    if (oid.equals(ZERO_COMMIT)) {
      return { oid: ZERO_COMMIT, tree: this.emptyTree(), parents: [], root: true };
    }
    const c = this.commits.get(oid.toString('hex'));
    if (!c) fail(Code.NOT_FOUND, `commit ${oid.toString('hex')} not found`);
    return c;
  }

  emptyTree() {
    return objects.hashObject('tree', Buffer.alloc(0));
  }

  putCommit({ tree, parents, message, has_conflicts = false, time = nowSeconds() }) {
    const c = {
      tree,
      parents,
      author_name: 'Tolv Emulator',
      author_email: 'emulator@tolv.invalid',
      author_time: time,
      committer_name: 'Tolv Emulator',
      committer_email: 'emulator@tolv.invalid',
      committer_time: time,
      message: message ?? '',
      has_conflicts,
    };
    const body = objects.commitBody(c);
    c.oid = objects.hashObject('commit', body);
    const hex = c.oid.toString('hex');
    if (!this.objects.has(hex)) this.objects.set(hex, { type: 'commit', body });
    if (!this.commits.has(hex)) this.commits.set(hex, c);
    return this.commits.get(hex);
  }

  change(id) {
    if (!Buffer.isBuffer(id) || id.length !== 16) {
      fail(Code.INVALID_ARGUMENT, 'change id must be 16 bytes');
    }
    const ch = this.changes.get(id.toString('hex'));
    if (!ch) fail(Code.NOT_FOUND, `change ${objects.changeIdText(id)} not found`);
    return ch;
  }

  nextOp() {
    return ++this.opCounter;
  }

  // A new change on `base` (a commit id, all zero for the empty root).
  createChange(base, { message, files, conflicts } = {}) {
    const baseCommit = this.commitRecord(base);
    const work = files ?? this.readTree(baseCommit.tree);
    const t = nowSeconds();
    const ch = {
      id: crypto.randomBytes(16),
      base_parents: baseCommit.root ? [] : [baseCommit.oid],
      created_at: t,
      updated_at: t,
      last_op_id: this.nextOp(),
      message: message ?? '',
      files: work,
      conflicts: conflicts ?? [],
      commit: null,
    };
    this.changes.set(ch.id.toString('hex'), ch);
    this.recordCommit(ch);
    return ch;
  }

  // Writes the change's working tree as a new commit and makes it the change's current commit.
  recordCommit(ch) {
    const tree = this.putTree(ch.files);
    const c = this.putCommit({
      tree,
      parents: ch.base_parents,
      message: ch.message,
      has_conflicts: ch.conflicts.length > 0,
    });
    ch.commit = c.oid;
    ch.updated_at = nowSeconds();
    this.commitOwner.set(c.oid.toString('hex'), ch.id.toString('hex'));
    // A bookmark follows its active change, so other clients see a snapshot through it.
    for (const ref of this.refs.values()) {
      if (ref.change_id && ref.change_id.equals(ch.id) && !ref.target.equals(c.oid)) {
        ref.target = c.oid;
        ref.update_seq += 1;
        ref.updated_at = nowSeconds();
      }
    }
    return c;
  }

  checkExpectedOp(ch, expected) {
    if (expected !== undefined && expected !== null && Number(expected) !== 0 &&
        Number(expected) !== ch.last_op_id) {
      fail(Code.ABORTED,
           `stale expected_last_op_id ${expected}: the change is at operation ${ch.last_op_id}`);
    }
  }

  // Applies the operations in order, all or none.
  applyOps(ch, ops, expected) {
    this.checkExpectedOp(ch, expected);
    const files = new Map(ch.files);
    const resolved = new Set();
    const isDir = (p) => {
      for (const k of files.keys()) if (k.startsWith(p + '/')) return true;
      return false;
    };
    const checkParents = (p) => {
      const parts = p.split('/');
      for (let i = 1; i < parts.length; i++) {
        if (files.has(parts.slice(0, i).join('/'))) {
          fail(Code.FAILED_PRECONDITION, `a parent of ${p} is a file`);
        }
      }
    };
    const content = (src, content, blobOid) => {
      if (src === 'blob_oid') {
        const o = this.objects.get(Buffer.from(blobOid?.id ?? []).toString('hex'));
        if (!o || o.type !== 'blob') fail(Code.NOT_FOUND, 'blob not found');
        return o.body;
      }
      return content ?? Buffer.alloc(0);
    };
    for (const op of ops) {
      const kind = op.op ?? Object.keys(op).find((k) => op[k] !== undefined);
      const o = op[kind];
      if (!o) fail(Code.INVALID_ARGUMENT, 'operation without a kind');
      switch (kind) {
        case 'create_file': {
          checkPath(o.path);
          const mode = o.mode || MODE_FILE;
          if (!FILE_MODES.has(mode)) fail(Code.INVALID_ARGUMENT, `invalid mode ${mode}`);
          if (isDir(o.path)) fail(Code.ALREADY_EXISTS, `${o.path} is a directory`);
          checkParents(o.path);
          files.set(o.path, { mode, oid: this.putBlob(content(o.source, o.content, o.blob_oid)) });
          resolved.add(o.path);
          break;
        }
        case 'modify_file': {
          checkPath(o.path);
          const f = files.get(o.path);
          if (!f) fail(Code.NOT_FOUND, `${o.path} not found`);
          files.set(o.path, {
            mode: f.mode,
            oid: this.putBlob(content(o.source, o.content, o.blob_oid)),
          });
          resolved.add(o.path);
          break;
        }
        case 'delete_path': {
          checkPath(o.path);
          if (files.has(o.path)) {
            files.delete(o.path);
          } else if (isDir(o.path)) {
            if (!o.recursive) fail(Code.FAILED_PRECONDITION, `${o.path} is a non-empty directory`);
            for (const k of [...files.keys()]) if (k.startsWith(o.path + '/')) files.delete(k);
          } else {
            fail(Code.NOT_FOUND, `${o.path} not found`);
          }
          resolved.add(o.path);
          break;
        }
        case 'move_path': {
          checkPath(o.from_path, 'from_path');
          checkPath(o.to_path, 'to_path');
          if (o.to_path === o.from_path || o.to_path.startsWith(o.from_path + '/')) {
            fail(Code.INVALID_ARGUMENT, `cannot move ${o.from_path} into itself`);
          }
          if (isDir(o.to_path)) fail(Code.ALREADY_EXISTS, `${o.to_path} is a directory`);
          if (files.has(o.from_path)) {
            checkParents(o.to_path);
            files.set(o.to_path, files.get(o.from_path));
            files.delete(o.from_path);
          } else if (isDir(o.from_path)) {
            if (files.has(o.to_path)) fail(Code.ALREADY_EXISTS, `${o.to_path} is a file`);
            checkParents(o.to_path);
            for (const k of [...files.keys()]) {
              if (k.startsWith(o.from_path + '/')) {
                files.set(o.to_path + k.slice(o.from_path.length), files.get(k));
                files.delete(k);
              }
            }
          } else {
            fail(Code.NOT_FOUND, `${o.from_path} not found`);
          }
          resolved.add(o.from_path);
          resolved.add(o.to_path);
          break;
        }
        case 'set_mode': {
          checkPath(o.path);
          const f = files.get(o.path);
          if (!f) fail(Code.NOT_FOUND, `${o.path} not found`);
          if (!FILE_MODES.has(o.mode)) fail(Code.INVALID_ARGUMENT, `invalid mode ${o.mode}`);
          files.set(o.path, { mode: o.mode, oid: f.oid });
          break;
        }
        case 'set_symlink': {
          checkPath(o.path);
          if (isDir(o.path)) fail(Code.ALREADY_EXISTS, `${o.path} is a directory`);
          checkParents(o.path);
          files.set(o.path, { mode: MODE_SYMLINK, oid: this.putBlob(Buffer.from(o.target ?? '')) });
          resolved.add(o.path);
          break;
        }
        default:
          fail(Code.INVALID_ARGUMENT, `unknown operation ${kind}`);
      }
    }
    const previous = ch.last_op_id;
    for (let i = 0; i < ops.length; i++) ch.last_op_id = this.nextOp();
    ch.files = files;
    // Writing a conflicted path resolves it.
    ch.conflicts = ch.conflicts.filter((c) => !resolved.has(c.path));
    ch.updated_at = nowSeconds();
    return { previous, last: ch.last_op_id, count: ops.length };
  }

  snapshot(ch, expected, message) {
    this.checkExpectedOp(ch, expected);
    if (message !== undefined && message !== null) ch.message = message;
    const c = this.recordCommit(ch);
    return { commit: c, evolog_id: ++this.evologCounter, compacted: ch.last_op_id };
  }

  // Paths that differ between the change's working tree and its base.
  changedFiles(ch) {
    const base = ch.base_parents.length
      ? this.readTree(this.commitRecord(ch.base_parents[0]).tree)
      : new Map();
    const out = [];
    for (const [p, f] of ch.files) {
      const b = base.get(p);
      if (!b || b.mode !== f.mode || !b.oid.equals(f.oid)) out.push(p);
    }
    for (const p of base.keys()) if (!ch.files.has(p)) out.push(p);
    return out.sort();
  }

  setRef(name, target, { change_id } = {}) {
    const existing = this.refs.get(name);
    const owner = this.commitOwner.get(target.toString('hex'));
    const ref = {
      name,
      target,
      change_id: change_id ?? (owner ? Buffer.from(owner, 'hex') : null),
      update_seq: existing ? existing.update_seq + 1 : 1,
      updated_at: nowSeconds(),
    };
    this.refs.set(name, ref);
    return ref;
  }
}

class Store {
  constructor() {
    this.reset();
  }

  reset() {
    this.orgs = new Map(); // name -> {name, keys:Set}
    this.keys = new Map(); // key -> org name
    this.repos = new Map(); // id -> Repo
  }

  addOrg(name, keys = []) {
    if (typeof name !== 'string' || name === '') fail(Code.INVALID_ARGUMENT, 'org name is empty');
    let org = this.orgs.get(name);
    if (!org) {
      org = { name, keys: new Set() };
      this.orgs.set(name, org);
    }
    for (const k of keys) {
      org.keys.add(k);
      this.keys.set(k, name);
    }
    return org;
  }

  // The organisation that an "authorization" value authenticates, or a refusal.
  authenticate(header) {
    const m = typeof header === 'string' ? /^Bearer (.+)$/.exec(header) : null;
    if (!m) fail(Code.UNAUTHENTICATED, 'missing bearer key');
    const org = this.keys.get(m[1]);
    if (!org) fail(Code.UNAUTHENTICATED, 'unknown API key');
    return org;
  }

  repoById(id, org) {
    const repo = this.repos.get(id);
    if (!repo) fail(Code.NOT_FOUND, `repository ${JSON.stringify(id)} not found`);
    if (org !== undefined && repo.org !== org) {
      fail(Code.PERMISSION_DENIED, 'the key does not give access to this repository');
    }
    return repo;
  }

  repoByName(org, name) {
    for (const r of this.repos.values()) if (r.org === org && r.name === name) return r;
    return null;
  }

  // spec: {org, name, id?, default_bookmark?, tags?, upstream?, files?, message?}
  addRepo(spec) {
    if (!this.orgs.has(spec.org)) this.addOrg(spec.org);
    if (typeof spec.name !== 'string' || spec.name === '') {
      fail(Code.INVALID_ARGUMENT, 'repository name is empty');
    }
    if (this.repoByName(spec.org, spec.name)) {
      fail(Code.ALREADY_EXISTS, `repository ${spec.org}/${spec.name} exists`);
    }
    const repo = new Repo({
      id: spec.id ?? `repo_${crypto.randomBytes(8).toString('hex')}`,
      org: spec.org,
      name: spec.name,
      default_bookmark: spec.default_bookmark ?? 'main',
      tags: spec.tags ?? {},
      upstream: spec.upstream,
    });
    if (this.repos.has(repo.id)) fail(Code.ALREADY_EXISTS, `repository id ${repo.id} exists`);
    this.repos.set(repo.id, repo);
    const files = filesFromSpec(repo, spec.files ?? {});
    const root = repo.putCommit({ tree: repo.putTree(files), parents: [], message: spec.message ?? 'initial' });
    const head = repo.createChange(root.oid, {});
    repo.head_change_id = head.id;
    repo.setRef(`refs/heads/${repo.default_bookmark}`, head.commit, { change_id: head.id });
    return { repo, root, head };
  }
}

// Seed files: {path: "text" | {content?, content_base64?, mode?, symlink?}}.
function filesFromSpec(repo, spec) {
  const files = new Map();
  for (const [path, v] of Object.entries(spec)) {
    checkPath(path);
    if (typeof v === 'string') {
      files.set(path, { mode: MODE_FILE, oid: repo.putBlob(Buffer.from(v)) });
    } else if (v?.synthetic) {
      files.set(path, { mode: v.mode ?? MODE_FILE, oid: synthetic.putBlob(repo, v.synthetic) });
    } else if (v && typeof v.symlink === 'string') {
      files.set(path, { mode: MODE_SYMLINK, oid: repo.putBlob(Buffer.from(v.symlink)) });
    } else if (v) {
      const content = v.content_base64 !== undefined
        ? Buffer.from(v.content_base64, 'base64')
        : Buffer.from(v.content ?? '');
      files.set(path, { mode: v.mode ?? MODE_FILE, oid: repo.putBlob(content) });
    }
  }
  return files;
}

module.exports = {
  Code,
  ServiceError,
  fail,
  isUtf8,
  checkPath,
  validBookmarkName,
  filesFromSpec,
  Repo,
  Store,
};
