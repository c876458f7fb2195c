// The Yjs side of crdt_bench: the same workloads, timings in milliseconds as one JSON line.
'use strict'
const path = require('path')
const Y = require(path.join(__dirname, '..', '..', 'node_modules', 'yjs'))

const N = Number(process.argv[2] || 100000)
const M = Number(process.argv[3] || 10000)
const now = () => Number(process.hrtime.bigint()) / 1e6
const best = (f, reps = 5) => { let b = Infinity; for (let i = 0; i < reps; i++) { const t = now(); f(); b = Math.min(b, now() - t) } return b }

const big = new Y.Doc()
big.clientID = 1
let out = {}
out.build_ms = best(() => {
  const d = new Y.Doc(); d.clientID = 1
  const m = d.getMap('fs')
  d.transact(() => { for (let i = 0; i < N; i++) m.set('file' + i, BigInt(i)) })
}, 3)
{
  const m = big.getMap('fs')
  big.transact(() => { for (let i = 0; i < N; i++) m.set('file' + i, BigInt(i)) })
}
let update
out.encode_ms = best(() => { update = Y.encodeStateAsUpdate(big) })
out.apply_ms = best(() => { const d = new Y.Doc(); Y.applyUpdate(d, update) })
const src = new Y.Doc(); src.clientID = 2
const small = []
src.on('update', (u) => small.push(u))
const sm = src.getMap('fs')
for (let i = 0; i < M; i++) sm.set('k' + (i % 100), i)
out.incremental_ms = best(() => { const d = new Y.Doc(); for (const u of small) Y.applyUpdate(d, u) })
out.update_bytes = update.length
process.stdout.write(JSON.stringify(out) + '\n')
