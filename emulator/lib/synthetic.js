'use strict';
// Generated blobs: content derived from a seed and produced on demand, so a repository can hold
// gigabytes of distinct file content without the emulator keeping it. The bytes are the
// AES-128-CTR key stream of a key taken from the seed, which any offset can be computed at
// directly. Seed files name them as {synthetic: {seed, size}}.
//
// A generated blob's `body` is a lazy view with `length` and `subarray(start, end)`; `bytes()`
// turns a view (or a real Buffer, unchanged) into the bytes it stands for, which is done per
// GetBlob chunk. Every other use of `body` (`toString`) produces the whole content.

const crypto = require('node:crypto');

const BLOCK = 16;
const STEP = 4 << 20; // bytes generated at a time while hashing

function keyOf(seed) {
  return crypto.createHash('sha256').update(`tolv synthetic ${seed}`).digest().subarray(0, 16);
}

// The key-stream bytes [start, end) of `key`.
function generate(key, start, end) {
  if (end <= start) return Buffer.alloc(0);
  const first = Math.floor(start / BLOCK);
  const iv = Buffer.alloc(16);
  iv.writeBigUInt64BE(BigInt(first), 8);
  const cipher = crypto.createCipheriv('aes-128-ctr', key, iv);
  const skip = start - first * BLOCK;
  const out = cipher.update(Buffer.alloc(skip + (end - start)));
  return skip === 0 ? out : out.subarray(skip);
}

class View {
  constructor(key, start, end) {
    this.key = key;
    this.start = start;
    this.length = end - start;
  }

  subarray(from = 0, to = this.length) {
    const a = Math.min(Math.max(from, 0), this.length);
    const b = Math.min(Math.max(to, a), this.length);
    return new View(this.key, this.start + a, this.start + b);
  }

  toBuffer() {
    return generate(this.key, this.start, this.start + this.length);
  }

  toString(encoding) {
    return this.toBuffer().toString(encoding);
  }
}

// The content of a generated blob, as a whole Buffer (for checks in tests and benchmarks).
function content(seed, size) {
  return generate(keyOf(seed), 0, size);
}

// The blob's git object id, computed without holding the content.
function oidOf(seed, size) {
  const key = keyOf(seed);
  const h = crypto.createHash('sha1');
  h.update(`blob ${size}\0`);
  for (let at = 0; at < size; at += STEP) h.update(generate(key, at, Math.min(size, at + STEP)));
  return h.digest();
}

const known = new Map(); // "seed/size" -> oid, since hashing a large blob takes a while

// Adds the generated blob {seed, size} to `repo`'s objects and returns its id.
function putBlob(repo, wanted) {
  const size = Number(wanted?.size);
  if (!Number.isSafeInteger(size) || size < 0) throw new Error('synthetic blob needs a size');
  const seed = String(wanted.seed ?? '');
  const k = `${seed}/${size}`;
  let oid = known.get(k);
  if (!oid) {
    oid = oidOf(seed, size);
    known.set(k, oid);
  }
  const hex = oid.toString('hex');
  if (!repo.objects.has(hex)) {
    repo.objects.set(hex, { type: 'blob', body: new View(keyOf(seed), 0, size) });
  }
  return oid;
}

// The bytes of a real Buffer or of a generated view.
const bytes = (b) => (b instanceof View ? b.toBuffer() : b);

module.exports = { putBlob, bytes, content, oidOf };
