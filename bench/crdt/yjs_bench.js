// The peer side of crdt_bench: Yjs and ywasm in one node process, driven over stdin/stdout.
// Started once with a directory holding the updates the C++ side made (big.bin: the encoded
// document of N map entries with number values; small.bin: the incremental updates, each
// prefixed by its length as 4 bytes little-endian). Each line "round" on stdin runs every
// workload once on both libraries (which goes first alternates) and answers one JSON line of
// timings in milliseconds; "info" answers sizes and byte comparisons; end of input ends it.
// Only the work itself is timed: documents are freed and garbage is collected between
// measurements, outside the clock (apply_free_ms, ywasm only, times the apply and the free).
'use strict'
const fs = require('fs')
const path = require('path')
const readline = require('readline')
const root = path.join(__dirname, '..', '..', 'node_modules')
const Y = require(path.join(root, 'yjs'))
const W = require(path.join(root, 'ywasm'))

const dir = process.argv[2]
const N = Number(process.argv[3] || 100000)
const big = new Uint8Array(fs.readFileSync(path.join(dir, 'big.bin')))
const small = []
{
  const b = fs.readFileSync(path.join(dir, 'small.bin'))
  for (let at = 0; at < b.length;) {
    const n = b.readUInt32LE(at)
    small.push(new Uint8Array(b.subarray(at + 4, at + 4 + n)))
    at += 4 + n
  }
}
const keys = []
for (let i = 0; i < N; i++) keys.push('file' + i)

const gc = global.gc || (() => {})
const now = () => Number(process.hrtime.bigint()) / 1e6

// Each workload: a setup (untimed), the timed work, a teardown (untimed).
function yjsBuild (bigint) {
  const t = now()
  const d = new Y.Doc()
  d.clientID = 1
  const m = d.getMap('fs')
  d.transact(() => {
    for (let i = 0; i < N; i++) m.set(keys[i], bigint ? BigInt(i) : i)
  })
  return [now() - t, d]
}
function ywasmBuild () {
  const t = now()
  const d = new W.YDoc({ clientID: 1 })
  const m = d.getMap('fs')
  const txn = d.beginTransaction(null)
  for (let i = 0; i < N; i++) m.set(keys[i], i, txn)
  txn.commit()
  const ms = now() - t
  txn.free()
  return [ms, d]
}
function yjsApply (updates) {
  const t = now()
  const d = new Y.Doc()
  for (const u of updates) Y.applyUpdate(d, u)
  return [now() - t, d]
}
function ywasmApply (updates) {
  const t = now()
  const d = new W.YDoc({ clientID: 3 })
  for (const u of updates) W.applyUpdate(d, u, null)
  return [now() - t, d]
}

// Documents built once for the encode workload.
const yjsBig = yjsBuild(false)[1]
const ywasmBig = ywasmBuild()[1]

function measure (f) {
  gc()
  const [ms, d] = f()
  if (d && d.free) d.free()
  return ms
}

let round = 0
function runRound () {
  const out = { yjs: {}, ywasm: {} }
  const yjs = {
    build_ms: () => measure(() => yjsBuild(false)),
    build_bigint_ms: () => measure(() => yjsBuild(true)),
    encode_ms: () => measure(() => { const t = now(); Y.encodeStateAsUpdate(yjsBig); return [now() - t] }),
    apply_ms: () => measure(() => yjsApply([big])),
    incremental_ms: () => measure(() => yjsApply(small))
  }
  const ywasm = {
    build_ms: () => measure(ywasmBuild),
    apply_free_ms: () => measure(() => {
      const t = now()
      const d = ywasmApply([big])[1]
      d.free()
      return [now() - t]
    }),
    encode_ms: () => measure(() => { const t = now(); W.encodeStateAsUpdate(ywasmBig); return [now() - t] }),
    apply_ms: () => measure(() => ywasmApply([big])),
    incremental_ms: () => measure(() => ywasmApply(small))
  }
  const sides = round++ % 2 === 0 ? [['yjs', yjs], ['ywasm', ywasm]] : [['ywasm', ywasm], ['yjs', yjs]]
  const names = new Set([...Object.keys(yjs), ...Object.keys(ywasm)])
  for (const k of names) {
    for (const [name, w] of sides) if (w[k]) out[name][k] = w[k]()
  }
  return out
}

function info () {
  const a = yjsApply([big])[1]
  const b = ywasmApply([big])[1]
  const res = {
    yjs_entries: a.getMap('fs').size,
    ywasm_entries: b.getMap('fs').length(),
    yjs_same_bytes: Buffer.from(Y.encodeStateAsUpdate(yjsBig)).equals(Buffer.from(big)),
    ywasm_update_bytes: W.encodeStateAsUpdate(ywasmBig).length,
    incremental_yjs: yjsApply(small)[1].getMap('fs').size,
    incremental_ywasm: (() => { const d = ywasmApply(small)[1]; const n = d.getMap('fs').length(); d.free(); return n })()
  }
  b.free()
  return res
}

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', (line) => {
  const cmd = line.trim()
  const res = cmd === 'info' ? info() : runRound()
  process.stdout.write(JSON.stringify(res) + '\n')
})
