// Real Yjs updates of several peers delivered in a shuffled order to a third document, for the
// property test of pending structs: `node shuffled.js SEED...` prints per seed one JSON line
//   {"observer": 300, "updates": [hex], "after": [{"sv": {client: clock}, "pending": bool,
//    "state": hex}]}
// with what a Yjs document (client id 300) shows after applying each update in that order.
// The peers edit the root map "fs" (files as nested maps, replaced and deleted), a text inside
// it and a root text (inserts and deletes, so items carry left and right origins and deleted
// runs), and now and then receive each other's updates, so updates depend on other clients.
'use strict'
const path = require('path')
const root = path.join(__dirname, '..', '..', '..', 'node_modules')
const Y = require(path.join(root, 'yjs'))

const hex = (u8) => Buffer.from(u8).toString('hex')

// mulberry32: a small seeded generator, so that a seed names one scenario.
function rng (seed) {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

function scenario (seed) {
  const rand = rng(seed)
  const pick = (n) => Math.floor(rand() * n)
  const peers = []
  const nPeers = 2 + pick(2)
  const updates = []
  for (let i = 0; i < nPeers; i++) {
    const doc = new Y.Doc()
    doc.clientID = 1 + i * 7 + pick(5)
    const inbox = []
    doc.on('update', (u, origin) => {
      if (origin === 'remote') return
      updates.push(u)
      for (const p of peers) if (p.doc !== doc) p.inbox.push(u)
    })
    peers.push({ doc, inbox })
  }
  const keys = ['a.txt', 'b.txt', 'dir/c.txt', 'dir/d.txt', 'e']
  const steps = 12 + pick(20)
  for (let s = 0; s < steps; s++) {
    const p = peers[pick(peers.length)]
    // Receive part of what the others sent, in order.
    const take = pick(p.inbox.length + 1)
    for (const u of p.inbox.splice(0, take)) Y.applyUpdate(p.doc, u, 'remote')
    if (pick(8) === 0) {
      // What a peer sends a newcomer: its whole state, or what another peer lacks, with runs
      // merged and deleted content collected as that peer's store holds them.
      const other = peers[pick(peers.length)].doc
      updates.push(Y.encodeStateAsUpdate(p.doc, pick(2) ? Y.encodeStateVector(other) : undefined))
    }
    const fs = p.doc.getMap('fs')
    const text = p.doc.getText('t')
    p.doc.transact(() => {
      const ops = 1 + pick(4)
      for (let o = 0; o < ops; o++) {
        const kind = pick(9)
        const key = keys[pick(keys.length)]
        if (kind === 0) {
          fs.delete(key)
        } else if (kind <= 2) {
          const f = new Y.Map()
          fs.set(key, f)
          f.set('content', new Uint8Array([pick(256), pick(256)]))
          f.set('mode', BigInt(100644))
        } else if (kind === 3) {
          const f = fs.get(key)
          if (f instanceof Y.Map) f.set('content', new Uint8Array([pick(256)]))
        } else if (kind === 4) {
          let nt = fs.get('notes')
          if (!(nt instanceof Y.Text)) {
            nt = new Y.Text()
            fs.set('notes', nt)
          }
          nt.insert(pick(nt.length + 1), 'xyz'.slice(0, 1 + pick(3)))
        } else if (kind === 5) {
          text.insert(pick(text.length + 1), 'abcdef'.slice(0, 1 + pick(6)))
        } else if (kind === 6 && text.length > 0) {
          const at = pick(text.length)
          text.delete(at, 1 + pick(Math.min(4, text.length - at)))
        } else if (kind === 7) {
          // Typing: one character at a time, so the characters form one run.
          let at = pick(text.length + 1)
          for (let n = 2 + pick(4); n > 0; n--) text.insert(at++, 'pqrst'[pick(5)])
        } else if (kind === 8 && text.length > 0) {
          // A long delete: runs of several clients, with what others typed inside them.
          const at = pick(text.length)
          text.delete(at, 1 + pick(Math.min(10, text.length - at)))
        }
      }
    })
  }
  // Fisher-Yates with the same generator.
  for (let i = updates.length - 1; i > 0; i--) {
    const j = pick(i + 1)
    const t = updates[i]
    updates[i] = updates[j]
    updates[j] = t
  }
  return observe(updates)
}

// What a Yjs document (client id 300) shows after applying each of `updates` in turn.
function observe (updates) {
  const observer = new Y.Doc()
  observer.clientID = 300
  const after = []
  for (const u of updates) {
    Y.applyUpdate(observer, u)
    const sv = {}
    for (const [c, k] of Y.decodeStateVector(Y.encodeStateVector(observer))) sv[c] = k
    after.push({
      sv,
      pending: observer.store.pendingStructs !== null || observer.store.pendingDs !== null,
      state: hex(Y.encodeStateAsUpdate(observer))
    })
  }
  return { observer: 300, updates: updates.map(hex), after }
}

// `node shuffled.js --replay FILE` replays the base64 updates "updates_base64" of a JSON file.
if (process.argv[2] === '--replay') {
  const file = JSON.parse(require('fs').readFileSync(process.argv[3], 'utf8'))
  const updates = file.updates_base64.map((b) => new Uint8Array(Buffer.from(b, 'base64')))
  process.stdout.write(JSON.stringify(observe(updates)) + '\n')
} else {
  const seeds = process.argv.slice(2).map(Number)
  for (const seed of seeds) process.stdout.write(JSON.stringify(scenario(seed)) + '\n')
}
