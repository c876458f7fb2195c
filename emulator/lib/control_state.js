'use strict';
// What tests steer and observe: run-time settings, scripted faults per method, and the request
// log. Shared by the gRPC and REST front ends.

const { status: grpcStatus } = require('@grpc/grpc-js');

const DEFAULT_CONFIG = {
  page_size: 2, // default page length of every listing (gRPC and REST)
  chunk_size: 64 * 1024, // GetBlob chunk size in bytes
};

// A fault script, taken by the next calls of its method:
//   code, message      fail the call with this gRPC status, a number or its name
//                      (REST: `status` and `body`)
//   delay_ms           wait before answering
//   cut_after_chunks   GetBlob: send this many chunks, then fail with `code` (default 14)
//   drop_eof           GetBlob: never set the eof flag
//   oid                GetBlob: only the streams of this blob (hex) take the fault's effect
//   omit               names of response fields to leave out (an answer without a required part)
//   id_length          {change: n, commit: n}: rewrite every id of the answer to n bytes
//   non_utf8_xattr     GetXattrs: add the attribute "non-utf8" holding the bytes C3 28
//   repeat_page_token  listings: answer the request's own page token as the next one
//   endless_pages      listings (ListRepos too): every page announces a next one with a new
//                      token or cursor, its items the listing's over and over (ListTree: each
//                      under a new name; with `tree`, only the listings of that tree)
//   raw_hex            unary: send these bytes as the answer message instead
//   after              unary: carry the call out, then fail with `code` (an answer lost on the
//                      way back: the change happened, the caller cannot tell)
//   tag                the name the fault is counted under in `taken` (default: its effect)
//   times              how many calls take it (default 1); `persistent: true` for every call
class ControlState {
  constructor(config = {}) {
    this.config = { ...DEFAULT_CONFIG, ...config };
    this.faults = new Map();
    // Faults taken so far, by method and tag: {method: {tag: n}}.
    this.taken = {};
    this.log = [];
    this.seq = 0;
  }

  addFault(f) {
    if (!f || typeof f.method !== 'string') throw new Error('a fault needs a method');
    const list = this.faults.get(f.method) ?? [];
    const code = typeof f.code === 'string' ? grpcStatus[f.code.toUpperCase()] : f.code;
    if (typeof f.code === 'string' && code === undefined) throw new Error(`unknown status ${f.code}`);
    list.push({ ...f, code, remaining: f.times ?? 1 });
    this.faults.set(f.method, list);
  }

  clearFaults() {
    this.faults.clear();
  }

  // Scripted faults not taken yet, by method.
  pendingFaults() {
    const out = {};
    for (const [m, list] of this.faults) if (list.length) out[m] = list.length;
    return out;
  }

  // The fault the next call of `method` takes, if any.
  takeFault(method) {
    const list = this.faults.get(method);
    if (!list || list.length === 0) return null;
    const f = list[0];
    if (!f.persistent) {
      f.remaining -= 1;
      if (f.remaining <= 0) list.shift();
    }
    const tag = f.tag ?? faultTag(f);
    const counts = (this.taken[method] ??= {});
    counts[tag] = (counts[tag] ?? 0) + 1;
    return f;
  }

  record(entry) {
    const e = { seq: ++this.seq, time: new Date().toISOString(), time_ms: Date.now(), ...entry };
    this.log.push(e);
    return e;
  }
}

// What a fault does, as the name it is counted under when it has no `tag`.
function faultTag(f) {
  const code = f.code !== undefined
    ? (Object.keys(grpcStatus).find((k) => grpcStatus[k] === f.code) ?? String(f.code))
    : undefined;
  if (f.cut_after_chunks !== undefined) return `cut_after_chunks:${code ?? 'UNAVAILABLE'}`;
  if (f.after && code) return `after:${code}`;
  if (code) return code;
  if (f.status !== undefined) return `status:${f.status}`;
  if (f.delay_ms !== undefined) return 'delay';
  return Object.keys(f).filter((k) => !['method', 'times', 'persistent', 'remaining'].includes(k)).join('+') || 'none';
}

// Bytes up to this length are logged as hex; longer ones (file uploads) only by their length, so
// that the log neither holds every upload nor makes strings longer than the engine allows.
const LOGGED_BYTES = 1024 * 1024;

// The log's form of some bytes: lower-case hex, or "<N bytes>" past LOGGED_BYTES.
function loggedHex(b) {
  return b.length > LOGGED_BYTES ? `<${b.length} bytes>` : Buffer.from(b).toString('hex');
}

// A JSON-friendly copy of a decoded message: bytes become lower-case hex (see loggedHex).
function toJson(v) {
  if (Buffer.isBuffer(v) || v instanceof Uint8Array) return loggedHex(v);
  if (Array.isArray(v)) return v.map(toJson);
  if (v && typeof v === 'object') {
    const o = {};
    for (const [k, x] of Object.entries(v)) if (x !== undefined) o[k] = toJson(x);
    return o;
  }
  return v;
}

// A fault's delay. It does not keep the process alive: a test that held a call for ever can
// still end once it has closed the emulator.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms).unref());

module.exports = { ControlState, DEFAULT_CONFIG, toJson, loggedHex, sleep };
