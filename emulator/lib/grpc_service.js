'use strict';
// The gRPC front end: tolv.vcs.VCSService over the in-memory store, loaded from the project's
// own vcs.proto. Every call is authenticated, logged (metadata, decoded request, raw bytes) and
// may take a scripted fault before or instead of its answer.

const path = require('node:path');
const crypto = require('node:crypto');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const { Code, ServiceError, fail, isUtf8, validBookmarkName } = require('./store');
const { toJson, loggedHex, sleep } = require('./control_state');
const { ZERO_COMMIT, MODE_DIR, MODE_SYMLINK } = require('./objects');
const synthetic = require('./synthetic');

const PROTO_ROOT = path.join(__dirname, '..', '..', 'proto');
const PROTO_FILE = 'tolv/vcs/vcs.proto';

// grpc-js takes "grpc-encoding" and "grpc-accept-encoding" out of the metadata it hands to
// handlers, but tests must see what the client sent: keep a copy under names it lets through.
const SEEN_PREFIX = 'x-tolv-seen-';
const SEEN_HEADERS = ['grpc-encoding', 'grpc-accept-encoding', 'grpc-timeout'];
if (!grpc.Metadata.fromHttp2Headers.tolvKeepsEncoding) {
  const original = grpc.Metadata.fromHttp2Headers;
  const wrapped = function fromHttp2Headers(headers) {
    const md = original.call(this, headers);
    for (const h of SEEN_HEADERS) {
      if (headers[h] !== undefined) md.set(SEEN_PREFIX + h, String(headers[h]));
    }
    return md;
  };
  wrapped.tolvKeepsEncoding = true;
  grpc.Metadata.fromHttp2Headers = wrapped;
}

const RAW_REQUEST = Symbol('raw request');
const RAW_RESPONSE = Symbol('raw response');

function loadService() {
  const def = protoLoader.loadSync(PROTO_FILE, {
    includeDirs: [PROTO_ROOT],
    keepCase: true,
    longs: String,
    enums: Number,
    defaults: false,
    oneofs: true,
  });
  const service = {};
  for (const [name, m] of Object.entries(def['tolv.vcs.VCSService'])) {
    service[name] = {
      ...m,
      // Keep the raw bytes for the request log.
      requestDeserialize: (buf) => {
        const obj = m.requestDeserialize(buf);
        Object.defineProperty(obj, RAW_REQUEST, { value: Buffer.from(buf) });
        return obj;
      },
      // A scripted fault may replace the answer by arbitrary bytes.
      responseSerialize: (v) => (v && v[RAW_RESPONSE] ? v[RAW_RESPONSE] : m.responseSerialize(v)),
    };
  }
  return service;
}

const idMsg = (buf) => ({ id: buf });
const ts = (seconds) => ({ seconds, nanos: 0 });

function commitMsg(c) {
  return {
    oid: idMsg(c.oid),
    tree_oid: idMsg(c.tree),
    parent_oids: c.parents.map(idMsg),
    author_name: c.author_name,
    author_email: c.author_email,
    author_time: ts(c.author_time ?? 0),
    committer_name: c.committer_name,
    committer_email: c.committer_email,
    committer_time: ts(c.committer_time ?? 0),
    message: c.message,
    has_conflicts: c.has_conflicts,
  };
}

function changeMsg(repo, ch) {
  const commit = repo.commitRecord(ch.commit);
  const parents = [];
  for (const p of ch.base_parents) {
    const owner = repo.commitOwner.get(p.toString('hex'));
    if (owner) parents.push(idMsg(Buffer.from(owner, 'hex')));
  }
  return {
    id: idMsg(ch.id),
    current_commit_oid: idMsg(ch.commit),
    created_at: ts(ch.created_at),
    updated_at: ts(ch.updated_at),
    last_op_id: ch.last_op_id,
    is_conflicted: ch.conflicts.length > 0,
    current_commit: commitMsg(commit),
    parent_change_ids: parents,
  };
}

function refMsg(ref) {
  return {
    ref_name: ref.name,
    target_oid: idMsg(ref.target),
    kind: ref.name.startsWith('refs/heads/') ? 1 : ref.name.startsWith('refs/tags/') ? 2 : 3,
    update_seq: ref.update_seq,
    updated_at: ts(ref.updated_at),
    change_id: ref.change_id ? idMsg(ref.change_id) : undefined,
  };
}

function bookmarkMsg(name, ref) {
  return {
    bookmark_name: name,
    commit_oid: idMsg(ref.target),
    update_seq: ref.update_seq,
    updated_at: ts(ref.updated_at),
  };
}

function requireId(msg, size, what) {
  const id = msg?.id;
  if (!msg) fail(Code.INVALID_ARGUMENT, `${what} is missing`);
  const buf = id === undefined ? Buffer.alloc(size) : Buffer.from(id);
  if (buf.length !== size) fail(Code.INVALID_ARGUMENT, `${what} must be ${size} bytes, got ${buf.length}`);
  return buf;
}
const commitId = (m, what) => requireId(m, 20, what);
const changeId = (m, what) => requireId(m, 16, what);
const presentU64 = (v) => (v === undefined || v === null ? undefined : Number(v));

class VcsService {
  constructor(store, control) {
    this.store = store;
    this.control = control;
    this.nonce = crypto.randomBytes(8);
  }

  // ---- paging ----

  pageToken(offset) {
    const b = Buffer.alloc(12);
    this.nonce.copy(b, 0);
    b.writeUInt32BE(offset, 8);
    return b;
  }

  page(items, page, fault) {
    const token = page?.page_token ? Buffer.from(page.page_token) : Buffer.alloc(0);
    let offset = 0;
    if (token.length) {
      if (token.length !== 12 || !token.subarray(0, 8).equals(this.nonce)) {
        fail(Code.INVALID_ARGUMENT, 'invalid page token');
      }
      offset = token.readUInt32BE(8);
    }
    const size = Math.min(page?.page_size || this.control.config.page_size, 1000);
    if (fault?.endless_pages) {
      // Every page is followed by another: the items over and over, each page with a new token.
      const slice = [];
      for (let i = 0; i < size && items.length; i++) slice.push(items[(offset + i) % items.length]);
      return { slice, next: this.pageToken(offset + size), offset };
    }
    const slice = items.slice(offset, offset + size);
    let next = offset + size < items.length ? this.pageToken(offset + size) : Buffer.alloc(0);
    if (fault?.repeat_page_token) next = token.length ? token : this.pageToken(0);
    return { slice, next, offset };
  }

  // ---- methods ----

  GetChange(repo, req) {
    const ch = repo.change(changeId(req.change_id, 'change_id'));
    return {
      change: changeMsg(repo, ch),
      files: repo.changedFiles(ch),
      conflicts: ch.conflicts.map((c) => ({
        path: c.path,
        adds: c.adds.map(idMsg),
        removes: c.removes.map(idMsg),
      })),
    };
  }

  GetCommit(repo, req) {
    return { commit: commitMsg(repo.commitRecord(commitId(req.oid, 'oid'))) };
  }

  ResolveRef(repo, req) {
    const ref = repo.refs.get(req.ref_name ?? '');
    if (!ref) fail(Code.NOT_FOUND, `ref ${JSON.stringify(req.ref_name ?? '')} not found`);
    return { ref: refMsg(ref) };
  }

  async GetBlob(repo, req, call, fault) {
    const oid = commitId(req.oid, 'oid');
    // `oid` (hex) limits a fault to the streams of that blob.
    if (fault?.oid && fault.oid !== oid.toString('hex')) fault = null;
    const o = repo.objects.get(oid.toString('hex'));
    if (!o || o.type !== 'blob') fail(Code.NOT_FOUND, `blob ${oid.toString('hex')} not found`);
    const offset = Number(req.range?.offset ?? 0);
    const length = Number(req.range?.length ?? 0);
    if (offset > o.body.length) fail(Code.OUT_OF_RANGE, 'offset beyond the end of the blob');
    const data = o.body.subarray(offset, length === 0 ? o.body.length : offset + length);
    const size = Math.max(1, this.control.config.chunk_size);
    const chunks = [];
    for (let i = 0; i < data.length; i += size) chunks.push(data.subarray(i, i + size));
    if (chunks.length === 0) chunks.push(Buffer.alloc(0));
    // `endless_chunks`: the blob's chunks without eof, then chunks of `chunk_size` bytes for as
    // long as the client reads.
    const endless = Boolean(fault?.endless_chunks);
    const filler = endless ? Buffer.alloc(size, 0x78) : null;
    for (let i = 0; endless || i < chunks.length; i++) {
      if (fault?.cut_after_chunks !== undefined && i === fault.cut_after_chunks) {
        throw new ServiceError(fault.code ?? Code.UNAVAILABLE, fault.message ?? 'stream cut');
      }
      const last = !endless && i === chunks.length - 1;
      const bytes = i < chunks.length ? synthetic.bytes(chunks[i]) : filler;
      const msg = { data: bytes, eof: last && !fault?.drop_eof };
      mutate(msg, fault);
      if (call.cancelled) return;
      if (!call.write(msg)) {
        // A cancelled call never drains; stop writing to it.
        await new Promise((r) => {
          // Both listeners go once either fires: a long stream would pile them up otherwise.
          const done = () => {
            call.off('drain', done);
            call.off('cancelled', done);
            r();
          };
          call.once('drain', done);
          call.once('cancelled', done);
        });
      }
    }
    if (fault?.cut_after_chunks !== undefined && fault.cut_after_chunks >= chunks.length) {
      throw new ServiceError(fault.code ?? Code.UNAVAILABLE, fault.message ?? 'stream cut');
    }
  }

  GetXattrs(repo, req, _call, fault) {
    const m = repo.xattrs.get(req.path ?? '') ?? new Map();
    const xattrs = Object.fromEntries(m);
    if (fault?.non_utf8_xattr) xattrs['non-utf8'] = Buffer.from([0xc3, 0x28]);
    return { xattrs };
  }

  SetXattrs(repo, req) {
    const path = req.path ?? '';
    const entries = req.entries ?? [];
    for (const e of entries) {
      if (!e.key) fail(Code.INVALID_ARGUMENT, 'attribute name is empty');
      if (e.value !== undefined && !isUtf8(Buffer.from(e.value))) {
        fail(Code.INVALID_ARGUMENT, `attribute ${e.key} is not UTF-8 text`);
      }
    }
    const m = new Map(repo.xattrs.get(path) ?? []);
    const removed = [];
    for (const e of entries) {
      if (e.value === undefined) {
        if (m.delete(e.key)) removed.push(e.key);
      } else {
        m.set(e.key, Buffer.from(e.value));
      }
    }
    if (m.size) repo.xattrs.set(path, m);
    else repo.xattrs.delete(path);
    return { removed };
  }

  ClearXattrs(repo, req) {
    const had = (repo.xattrs.get(req.path ?? '')?.size ?? 0) > 0;
    repo.xattrs.delete(req.path ?? '');
    return { cleared: had };
  }

  ApplyOps(repo, req) {
    const id = changeId(req.change_id, 'change_id');
    const ch = repo.change(id);
    const r = repo.applyOps(ch, req.ops ?? [], presentU64(req.expected_last_op_id));
    return {
      change_id: idMsg(id),
      previous_last_op_id: r.previous,
      last_op_id: r.last,
      applied_ops_count: r.count,
    };
  }

  SnapshotChange(repo, req) {
    const id = changeId(req.change_id, 'change_id');
    const ch = repo.change(id);
    const r = repo.snapshot(ch, presentU64(req.expected_last_op_id), req.message);
    return {
      change_id: idMsg(id),
      commit_oid: idMsg(r.commit.oid),
      evolog_id: r.evolog_id,
      compacted_through_op_id: r.compacted,
    };
  }

  UpdateChangeMetadata(repo, req) {
    const id = changeId(req.change_id, 'change_id');
    const ch = repo.change(id);
    const unchanged = req.message === undefined || req.message === ch.message;
    if (!unchanged) {
      ch.message = req.message;
      repo.recordCommit(ch);
    }
    return { change_id: idMsg(id), commit_oid: idMsg(ch.commit), unchanged };
  }

  CreateChange(repo, req) {
    const parents = req.parent_oids ?? [];
    if (parents.length !== 1) {
      fail(Code.INVALID_ARGUMENT, `expected exactly one parent, got ${parents.length}`);
    }
    const base = commitId(parents[0], 'parent_oids');
    const ch = repo.createChange(base, { message: req.message });
    return { change: changeMsg(repo, ch) };
  }

  CreateBookmark(repo, req) {
    const name = req.bookmark_name ?? '';
    if (!validBookmarkName(name)) fail(Code.INVALID_ARGUMENT, `invalid bookmark name ${JSON.stringify(name)}`);
    const ref = `refs/heads/${name}`;
    if (repo.refs.has(ref)) fail(Code.ALREADY_EXISTS, `bookmark ${name} already exists`);
    const target = commitId(req.commit_oid, 'commit_oid');
    repo.commitRecord(target);
    return { bookmark: bookmarkMsg(name, repo.setRef(ref, target)) };
  }

  MoveBookmark(repo, req) {
    const name = req.bookmark_name ?? '';
    if (!validBookmarkName(name)) fail(Code.INVALID_ARGUMENT, `invalid bookmark name ${JSON.stringify(name)}`);
    const ref = repo.refs.get(`refs/heads/${name}`);
    if (!ref) fail(Code.NOT_FOUND, `bookmark ${name} not found`);
    const expected = Number(req.expected_update_seq ?? 0);
    if (expected !== 0 && expected !== ref.update_seq) {
      fail(Code.ABORTED, `stale expected_update_seq ${expected}: bookmark ${name} is at ${ref.update_seq}`);
    }
    const target = commitId(req.commit_oid, 'commit_oid');
    repo.commitRecord(target);
    return { bookmark: bookmarkMsg(name, repo.setRef(`refs/heads/${name}`, target)) };
  }

  ListRefs(repo, req, _call, fault) {
    const prefix = req.prefix ?? '';
    const refs = [...repo.refs.values()]
      .filter((r) => r.name.startsWith(prefix))
      .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    const { slice, next } = this.page(refs, req.page, fault);
    return { refs: slice.map(refMsg), next_page_token: next };
  }

  // The changes whose commits are reachable from `from_oid`, nearest first.
  ListChanges(repo, req, _call, fault) {
    const from = commitId(req.from_oid, 'from_oid');
    repo.commitRecord(from);
    const seen = new Set();
    const listed = new Set();
    const out = [];
    const queue = [from];
    while (queue.length) {
      const oid = queue.shift();
      const hex = oid.toString('hex');
      if (seen.has(hex) || oid.equals(ZERO_COMMIT)) continue;
      seen.add(hex);
      const owner = repo.commitOwner.get(hex);
      if (owner && !listed.has(owner)) {
        listed.add(owner);
        out.push(repo.changes.get(owner));
      }
      const c = repo.commits.get(hex);
      if (c) queue.push(...c.parents);
    }
    const { slice, next } = this.page(out, req.page, fault);
    return { changes: slice.map((ch) => changeMsg(repo, ch)), next_page_token: next };
  }

  ListTree(repo, req, _call, fault) {
    const oid = commitId(req.tree_oid, 'tree_oid');
    const t = repo.objects.get(oid.toString('hex'));
    if (!t || t.type !== 'tree') fail(Code.NOT_FOUND, `tree ${oid.toString('hex')} not found`);
    const entries = t.entries.map((e) => {
      const blob = e.mode === MODE_DIR ? null : repo.objects.get(e.oid.toString('hex'));
      return {
        name: e.name,
        mode: e.mode,
        kind: e.mode === MODE_DIR ? 2 : e.mode === MODE_SYMLINK ? 4 : 1,
        target_oid: idMsg(e.oid),
        size_bytes: blob && req.include_sizes ? blob.body.length : 0,
        symlink_target: e.mode === MODE_SYMLINK ? blob.body.toString() : undefined,
      };
    });
    // A misbehaving service: entries the tree does not hold, for the tree named by `tree`
    // (hex; every tree when absent), each {name, kind?, mode?, target (hex id), size_bytes?}.
    if (fault?.extra_entries && (!fault.tree || fault.tree === oid.toString('hex'))) {
      for (const e of fault.extra_entries) {
        const kind = e.kind ?? 1;
        entries.push({
          name: e.name,
          mode: e.mode ?? (kind === 2 ? MODE_DIR : kind === 4 ? MODE_SYMLINK : 100644),
          kind,
          target_oid: idMsg(Buffer.from(e.target, 'hex')),
          size_bytes: e.size_bytes ?? 0,
        });
      }
    }
    // `tree` (hex) limits endless_pages, as extra_entries, to the listings of one tree.
    const endless = fault?.endless_pages && (!fault.tree || fault.tree === oid.toString('hex'));
    const { slice, next, offset } = this.page(entries, req.page, endless ? fault : { ...fault, endless_pages: false });
    if (endless) {
      // A tree without end: each entry of each page under a name not listed before.
      return { entries: slice.map((e, i) => ({ ...e, name: `${e.name}.${offset + i}` })), next_page_token: next };
    }
    return { entries: slice, next_page_token: next };
  }
}

// Applies the answer-shaping faults: dropped fields and ids of the wrong length.
function mutate(msg, fault) {
  if (!fault || !msg) return msg;
  for (const name of fault.omit ?? []) {
    // A dotted name reaches into nested messages: "change.current_commit".
    const parts = name.split('.');
    let v = msg;
    for (const p of parts.slice(0, -1)) v = v?.[p];
    if (v && typeof v === 'object') delete v[parts[parts.length - 1]];
  }
  if (fault.id_length) {
    const walk = (v) => {
      if (Array.isArray(v)) return v.forEach(walk);
      if (!v || typeof v !== 'object' || Buffer.isBuffer(v)) return;
      const keys = Object.keys(v);
      if (keys.length === 1 && keys[0] === 'id' && Buffer.isBuffer(v.id)) {
        const want = v.id.length === 16 ? fault.id_length.change : v.id.length === 20 ? fault.id_length.commit : undefined;
        if (want !== undefined) {
          const b = Buffer.alloc(want);
          v.id.copy(b, 0, 0, Math.min(want, v.id.length));
          v.id = b;
        }
        return;
      }
      Object.values(v).forEach(walk);
    };
    walk(msg);
  }
  return msg;
}

const METHODS = [
  'GetChange', 'GetCommit', 'ResolveRef', 'GetBlob', 'GetXattrs', 'SetXattrs', 'ClearXattrs',
  'ApplyOps', 'SnapshotChange', 'UpdateChangeMetadata', 'CreateChange', 'CreateBookmark',
  'MoveBookmark', 'ListRefs', 'ListChanges', 'ListTree',
];

function metadataJson(md) {
  const out = {};
  for (const [k, v] of Object.entries(md.getMap())) {
    const name = k.startsWith(SEEN_PREFIX) ? k.slice(SEEN_PREFIX.length) : k;
    out[name] = Buffer.isBuffer(v) ? v.toString('hex') : v;
  }
  return out;
}

function toStatus(e) {
  if (e instanceof ServiceError) return { code: e.code, details: e.message };
  return { code: Code.INTERNAL, details: `emulator error: ${e?.message ?? e}` };
}

// The grpc-js implementation object for server.addService.
function makeImplementation(store, control) {
  const svc = new VcsService(store, control);
  const impl = {};
  for (const name of METHODS) {
    const streaming = name === 'GetBlob';
    const run = async (call) => {
      const entry = control.record({
        transport: 'grpc',
        method: name,
        metadata: metadataJson(call.metadata),
        request: toJson(call.request),
        raw_hex: call.request[RAW_REQUEST] ? loggedHex(call.request[RAW_REQUEST]) : '',
      });
      const fault = control.takeFault(name);
      try {
        if (fault?.delay_ms) await sleep(fault.delay_ms);
        const failsAfter = fault?.after && !streaming;
        if (fault?.code !== undefined && fault.cut_after_chunks === undefined && !failsAfter) {
          throw new ServiceError(fault.code, fault.message ?? `scripted failure of ${name}`);
        }
        const org = store.authenticate(call.metadata.get('authorization')[0]);
        const repo = store.repoById(call.request.repo_id ?? '', org);
        const result = await svc[name](repo, call.request, call, fault);
        if (failsAfter) {
          throw new ServiceError(fault.code ?? Code.UNAVAILABLE, fault.message ?? `answer of ${name} lost`);
        }
        entry.status = 0;
        if (fault?.raw_hex !== undefined) {
          return { [RAW_RESPONSE]: Buffer.from(fault.raw_hex, 'hex') };
        }
        return mutate(result, fault);
      } catch (e) {
        const st = toStatus(e);
        entry.status = st.code;
        entry.status_message = st.details;
        throw st;
      }
    };
    impl[name] = streaming
      ? (call) => {
          run(call).then(
            () => call.end(),
            (st) => call.emit('error', st),
          );
        }
      : (call, callback) => {
          run(call).then(
            (res) => callback(null, res),
            (st) => callback(st),
          );
        };
  }
  return impl;
}

module.exports = { loadService, makeImplementation, METHODS, PROTO_ROOT, PROTO_FILE };
