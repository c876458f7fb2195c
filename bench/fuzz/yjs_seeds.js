// Seed inputs written by real Yjs and y-protocols (the test peers' packages): updates with the
// shared types our own document never writes (arrays, text with formatting, XML, sub-documents,
// deletions, garbage-collected structs), and whole sync exchanges.
//   node bench/fuzz/yjs_seeds.js crdt|sync DIR
'use strict'
const fs = require('fs')
const path = require('path')
const root = path.join(__dirname, '..', '..', 'node_modules')
const Y = require(path.join(root, 'yjs'))
const syncProtocol = require(path.join(root, 'y-protocols', 'dist', 'sync.cjs'))
const awarenessProtocol = require(path.join(root, 'y-protocols', 'dist', 'awareness.cjs'))
const encoding = require(path.join(root, 'lib0', 'dist', 'encoding.cjs'))

const [kind, dir] = process.argv.slice(2)
const SEP = Buffer.from([0x1e, 0x1e])

function edits (doc, updates, gc) {
  doc.gc = gc
  doc.on('update', (u) => updates.push(Buffer.from(u)))
  const fsMap = doc.getMap('fs')
  doc.transact(() => {
    const f = new Y.Map()
    fsMap.set('a.txt', f)
    f.set('content', new Uint8Array([104, 105]))
    f.set('mode', 100644)
    f.set('big', 12345678901234567890n)
    f.set('misc', { nested: [1, 'two', null, true, 2.5] })
  })
  const arr = new Y.Array()
  fsMap.set('list', arr)
  arr.insert(0, [1, 2, 3, 'x', new Uint8Array([1])])
  arr.delete(1, 2)
  const text = new Y.Text('hello world')
  fsMap.set('text', text)
  text.format(0, 5, { bold: true })
  text.insert(5, ' there', { italic: true })
  text.delete(0, 2)
  text.insertEmbed(3, { image: 'x.png' })
  const xml = new Y.XmlFragment()
  fsMap.set('xml', xml)
  const el = new Y.XmlElement('p')
  el.setAttribute('class', 'c')
  el.insert(0, [new Y.XmlText('para')])
  xml.insert(0, [el, new Y.XmlText('tail')])
  fsMap.set('sub', new Y.Doc({ guid: 'child-guid' }))
  doc.getArray('other-root').push(['r'])
  fsMap.delete('list')
  fsMap.set('a.txt', 'replaced')
  doc.getText('t2').insert(0, 'ünï©ødé 😀')
}

function write (name, buf) {
  fs.writeFileSync(path.join(dir, name), buf)
}

fs.mkdirSync(dir, { recursive: true })
let n = 0
for (const gc of [true, false]) {
  const doc = new Y.Doc()
  doc.clientID = 7 + (gc ? 0 : 1)
  const updates = []
  edits(doc, updates, gc)
  const state = Buffer.from(Y.encodeStateAsUpdate(doc))
  const sv = Buffer.from(Y.encodeStateVector(doc))
  if (kind === 'crdt') {
    write(`yjs-${n++}`, state)
    write(`yjs-${n++}`, Buffer.concat(updates.flatMap((u, i) => (i ? [SEP, u] : [u]))))
    write(`yjs-${n++}`, Buffer.concat(updates.slice().reverse().flatMap((u, i) => (i ? [SEP, u] : [u]))))
    write(`yjs-${n++}`, Buffer.concat([state, SEP, sv]))
    for (const u of updates) write(`yjs-${n++}`, u)
  } else {
    const frames = []
    const msg = (fn) => {
      const e = encoding.createEncoder()
      fn(e)
      return Buffer.from(encoding.toUint8Array(e))
    }
    frames.push(msg((e) => { encoding.writeVarUint(e, 0); syncProtocol.writeSyncStep1(e, doc) }))
    frames.push(msg((e) => { encoding.writeVarUint(e, 0); syncProtocol.writeSyncStep2(e, doc) }))
    for (const u of updates.slice(0, 6)) {
      frames.push(msg((e) => { encoding.writeVarUint(e, 0); syncProtocol.writeUpdate(e, u) }))
    }
    const awareness = new awarenessProtocol.Awareness(doc)
    awareness.setLocalState({ user: { name: 'peer', color: '#123456' }, cursor: [1, { x: null }] })
    const aw = awarenessProtocol.encodeAwarenessUpdate(awareness, [doc.clientID])
    frames.push(msg((e) => { encoding.writeVarUint(e, 1); encoding.writeVarUint8Array(e, aw) }))
    awareness.setLocalState(null)
    const gone = awarenessProtocol.encodeAwarenessUpdate(awareness, [doc.clientID])
    frames.push(msg((e) => { encoding.writeVarUint(e, 1); encoding.writeVarUint8Array(e, gone) }))
    for (const f of frames) write(`yjs-${n++}`, f)
    write(`yjs-${n++}`, Buffer.concat(frames.flatMap((f, i) => (i ? [SEP, f] : [f]))))
    write(`yjs-${n++}`, Buffer.concat(frames))
    awareness.destroy()
  }
}
console.log(`${n} Yjs seeds written to ${dir}`)
