// A Yjs peer for the interoperability tests: reads one JSON command per line on stdin and
// answers one JSON line on stdout. Byte strings travel as hex.
'use strict'
const path = require('path')
const root = path.join(__dirname, '..', '..', '..', 'node_modules')
const Y = require(path.join(root, 'yjs'))
const syncProtocol = require(path.join(root, 'y-protocols', 'dist', 'sync.cjs'))
const awarenessProtocol = require(path.join(root, 'y-protocols', 'dist', 'awareness.cjs'))
const encoding = require(path.join(root, 'lib0', 'dist', 'encoding.cjs'))
const decoding = require(path.join(root, 'lib0', 'dist', 'decoding.cjs'))
const readline = require('readline')

const hex = (u8) => Buffer.from(u8).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))

const docs = new Map()  // id -> { doc, updates: [], awareness }

// The canonical form both sides compute: sorted keys, numbers by their bits.
function canon (value) {
  if (value instanceof Y.Map) {
    const out = {}
    for (const k of Array.from(value.keys()).sort()) out[k] = canon(value.get(k))
    return out
  }
  if (value instanceof Uint8Array) return 'b:' + hex(value)
  if (typeof value === 'bigint') return 'i:' + value.toString()
  if (typeof value === 'number') {
    const b = Buffer.alloc(8)
    b.writeDoubleBE(value)
    return 'f:' + b.toString('hex')
  }
  if (typeof value === 'string') return 's:' + value
  if (value === null) return 'null'
  if (value === undefined) return 'undefined'
  return 'other'
}

function content (doc) {
  return JSON.stringify(canon(doc.getMap('fs')))
}

function decodeValue (v) {
  switch (v.t) {
    case 'f': return Buffer.from(v.v, 'hex').readDoubleBE()
    case 'i': return BigInt(v.v)
    case 's': return v.v
    case 'b': return unhex(v.v)
    case 'map': return new Y.Map()
  }
  throw new Error('bad value')
}

function target (doc, p) {
  let m = doc.getMap('fs')
  for (const k of p) {
    const next = m.get(k)
    if (!(next instanceof Y.Map)) return null
    m = next
  }
  return m
}

function handle (cmd) {
  const entry = docs.get(cmd.id)
  switch (cmd.op) {
    case 'new': {
      const doc = new Y.Doc()
      if (cmd.client !== undefined) doc.clientID = cmd.client
      const e = { doc, updates: [] }
      doc.on('update', (u) => e.updates.push(hex(u)))
      docs.set(cmd.id, e)
      return {}
    }
    case 'apply':
      Y.applyUpdate(entry.doc, unhex(cmd.update), 'remote')
      entry.updates.length = 0
      return {}
    case 'encode':
      return { update: hex(Y.encodeStateAsUpdate(entry.doc, cmd.sv ? unhex(cmd.sv) : undefined)) }
    case 'sv':
      return { sv: hex(Y.encodeStateVector(entry.doc)) }
    case 'content':
      return { content: content(entry.doc) }
    case 'edit': {
      // {path, key, value} sets; {path, key, del: true} removes. One transaction each.
      entry.updates.length = 0
      const m = target(entry.doc, cmd.path)
      if (m !== null) {
        if (cmd.del) m.delete(cmd.key)
        else m.set(cmd.key, decodeValue(cmd.value))
      }
      return { updates: entry.updates.splice(0) }
    }
    case 'golden': {
      // A fixed document made of every value kind and some history.
      const doc = new Y.Doc()
      doc.clientID = cmd.client
      const fs = doc.getMap('fs')
      doc.transact(() => {
        const f = new Y.Map()
        fs.set('docs/guide.txt', f)
        f.set('content', new Uint8Array([104, 105]))
        f.set('mode', BigInt(100644))
        fs.set('n', 1.5)
        fs.set('i', 42)
        fs.set('neg', -7)
        fs.set('big', 2 ** 40)
        fs.set('s', 'héllo ☃ 😀')
        fs.set('obj', { a: [1, null, true, 'x'], b: { c: false } })
      })
      fs.set('n', 2.25)
      fs.set('n', 'again')
      fs.delete('neg')
      const other = doc.getArray('list')
      other.insert(0, [1, 2, 3, 'four'])
      other.delete(1, 1)
      const text = doc.getText('text')
      text.insert(0, 'hello world')
      text.format(0, 5, { bold: true })
      text.delete(5, 1)
      const xml = doc.getXmlFragment('xml')
      const el = new Y.XmlElement('p')
      xml.insert(0, [el])
      el.setAttribute('class', 'c')
      const sub = new Y.Doc()
      fs.set('sub', sub)
      fs.get('docs/guide.txt').set('content', new Uint8Array([1, 2, 3]))
      fs.delete('docs/guide.txt')
      return { update: hex(Y.encodeStateAsUpdate(doc)), content: content(doc) }
    }
    case 'runs': {
      // A run of any values, then a delete inside it and an insert between its values, each
      // its own update: a document that applies them cuts the run where Yjs cuts it.
      const doc = new Y.Doc()
      doc.clientID = cmd.client
      const updates = []
      doc.on('update', (u) => updates.push(hex(u)))
      const arr = doc.getArray('list')
      arr.insert(0, [1, 'two', 3, { four: 4 }, null, 6.5])
      arr.delete(1, 2)
      arr.insert(2, ['x', 'y'])
      arr.delete(4, 1)
      return { updates, update: hex(Y.encodeStateAsUpdate(doc)), content: content(doc) }
    }
    case 'nested': {
      // Shared types other than maps inside "fs", as another application would write them.
      const doc = new Y.Doc()
      doc.clientID = cmd.client
      const fs = doc.getMap('fs')
      const arr = new Y.Array()
      fs.set('arr', arr)
      arr.insert(0, [1, 'two', new Uint8Array([3])])
      const inner = new Y.Text('in')
      arr.insert(3, [inner])
      arr.delete(1, 1)
      const text = new Y.Text()
      fs.set('text', text)
      text.insert(0, 'hello world')
      text.format(0, 5, { bold: true })
      text.delete(5, 6)
      text.insert(5, '!')
      const el = new Y.XmlElement('p')
      fs.set('xml', el)
      el.setAttribute('class', 'c')
      el.insert(0, [new Y.XmlText('hi')])
      fs.set('sub', new Y.Doc({ guid: 'guid-1' }))
      return { update: hex(Y.encodeStateAsUpdate(doc)) }
    }
    case 'sync_step1': {
      const enc = encoding.createEncoder()
      encoding.writeVarUint(enc, 0)
      syncProtocol.writeSyncStep1(enc, entry.doc)
      return { message: hex(encoding.toUint8Array(enc)) }
    }
    case 'sync_read': {
      // One sync message in, the reply (possibly empty) out.
      // As a y-websocket peer does: the outer message type, then the sync message.
      const enc = encoding.createEncoder()
      const dec = decoding.createDecoder(unhex(cmd.message))
      if (decoding.readVarUint(dec) !== 0) throw new Error('not a sync message')
      encoding.writeVarUint(enc, 0)
      const type = syncProtocol.readSyncMessage(dec, enc, entry.doc, 'remote')
      const reply = encoding.length(enc) > 1 ? hex(encoding.toUint8Array(enc)) : ''
      return { type, reply }
    }
    case 'aw_new': {
      entry.awareness = new awarenessProtocol.Awareness(entry.doc)
      entry.awareness.setLocalState(cmd.state)
      return {}
    }
    case 'aw_set':
      entry.awareness.setLocalState(cmd.state)
      return {}
    case 'aw_encode':
      return { update: hex(awarenessProtocol.encodeAwarenessUpdate(entry.awareness, Array.from(entry.awareness.getStates().keys()))) }
    case 'aw_apply':
      awarenessProtocol.applyAwarenessUpdate(entry.awareness, unhex(cmd.update), 'remote')
      return {}
    case 'aw_states': {
      const out = {}
      entry.awareness.getStates().forEach((s, c) => { out[c] = s })
      return { states: out }
    }
    case 'merge':
      return { update: hex(Y.mergeUpdates(cmd.updates.map(unhex))) }
  }
  throw new Error('unknown op ' + cmd.op)
}

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', (line) => {
  let out
  try {
    out = handle(JSON.parse(line))
  } catch (e) {
    out = { error: String(e && e.stack ? e.stack : e) }
  }
  process.stdout.write(JSON.stringify(out) + '\n')
})
rl.on('close', () => process.exit(0))
