// A multiplayer session server for the backend's tests: real Yjs and y-protocols behind a real
// WebSocket server, driven by one JSON command per line on stdin, answered by one JSON line on
// stdout. Byte strings travel as hex.
//
//   {"cmd":"start","mode":"normal"|"silent"|"close_unanswered"|"reject401"}  -> {"port":N}
//     silent: text frames and pings only; slow_answer: the answers to the client's sync
//     messages leave 300 ms late (the server's own SyncStep1 at once); close_unanswered: the server's SyncStep1, then the
//     connection is dropped before the client's SyncStep1 is answered; mute_answer: the
//     server's SyncStep1, and its sync answers are never sent (pings are answered)
//   {"cmd":"seed","files":{"path":{"content":"<hex>","mode":100644}}}         -> {}
//   {"cmd":"edit","path":"p","content":"<hex>"}  a remote edit                 -> {}
//   {"cmd":"rename","from":"a","to":"b"}                                        -> {}
//   {"cmd":"big","path":"p","size":N}     a remote edit: N bytes of "x"                -> {}
//   {"cmd":"files"}                       -> {"files":{"p":{"content":"<hex>","mode":N}}}
//   {"cmd":"peer_join"} / {"cmd":"peer_leave"}                                  -> {"peers":N}
//   {"cmd":"close"}   drops every connection                                    -> {}
//   {"cmd":"requests"}                    -> {"urls":[request URLs seen]}
//   {"cmd":"conns"}                       -> {"conns":N}  open connections
//   {"cmd":"aw_clocks"}                   -> {"clocks":{"<client id>":clock}}  entries with a state
//   {"cmd":"delete_dir","path":"d","sibling":"d/other.txt"}  a remote edit: every file below
//     d goes and the sibling is written, in one transaction                   -> {}
//   {"cmd":"received"}                    -> {"bytes":N}  bytes of binary frames received so far
//   {"cmd":"waiting"}                     -> {"waiting":B}  whether updates wait for what they need
'use strict'
const path = require('path')
const root = path.join(__dirname, '..', '..', '..', 'node_modules')
const Y = require(path.join(root, 'yjs'))
const syncProtocol = require(path.join(root, 'y-protocols', 'dist', 'sync.cjs'))
const awarenessProtocol = require(path.join(root, 'y-protocols', 'dist', 'awareness.cjs'))
const encoding = require(path.join(root, 'lib0', 'dist', 'encoding.cjs'))
const decoding = require(path.join(root, 'lib0', 'dist', 'decoding.cjs'))
const { WebSocketServer } = require(path.join(root, 'ws'))
const http = require('http')
const readline = require('readline')

const hex = (u8) => Buffer.from(u8).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))

const doc = new Y.Doc()
const awareness = new awarenessProtocol.Awareness(doc)
awareness.setLocalState(null)
const conns = new Set()
const urls = []
const peers = []
let mode = 'normal'
let received = 0

function send (ws, u8) {
  if (ws.readyState === 1) ws.send(u8, { binary: true })
}

doc.on('update', (update, origin) => {
  const enc = encoding.createEncoder()
  encoding.writeVarUint(enc, 0)
  syncProtocol.writeUpdate(enc, update)
  const msg = encoding.toUint8Array(enc)
  for (const ws of conns) if (ws !== origin) send(ws, msg)
})

awareness.on('update', ({ added, updated, removed }) => {
  const changed = added.concat(updated, removed)
  const enc = encoding.createEncoder()
  encoding.writeVarUint(enc, 1)
  encoding.writeVarUint8Array(enc, awarenessProtocol.encodeAwarenessUpdate(awareness, changed))
  const msg = encoding.toUint8Array(enc)
  for (const ws of conns) send(ws, msg)
})

function onMessage (ws, data) {
  const dec = decoding.createDecoder(new Uint8Array(data))
  while (decoding.hasContent(dec)) {
    const type = decoding.readVarUint(dec)
    if (type === 0) {
      const enc = encoding.createEncoder()
      encoding.writeVarUint(enc, 0)
      syncProtocol.readSyncMessage(dec, enc, doc, ws)
      if (encoding.length(enc) > 1) {
        const answer = encoding.toUint8Array(enc)
        if (mode === 'slow_answer') setTimeout(() => send(ws, answer), 300)
        else if (mode !== 'mute_answer' && mode !== 'chatty_mute') send(ws, answer)
      }
    } else if (type === 1) {
      awarenessProtocol.applyAwarenessUpdate(awareness, decoding.readVarUint8Array(dec), ws)
    } else {
      return
    }
  }
}

function start (m, reply) {
  mode = m || 'normal'
  const server = http.createServer((req, res) => {
    res.writeHead(404)
    res.end()
  })
  const wss = new WebSocketServer({ noServer: true })
  server.on('upgrade', (req, socket, head) => {
    urls.push(req.url)
    if (mode === 'reject401') {
      socket.end(Buffer.concat([
        Buffer.from('HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\nConnection: close\r\n\r\n'),
        Buffer.from('bad token '), Buffer.from([0xff]), Buffer.from('!')]))
      return
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      if (mode === 'silent') {
        ws.send('hello', { binary: false })
        ws.ping()
        return
      }
      conns.add(ws)
      if (mode !== 'close_unanswered') {
        ws.on('message', (data, isBinary) => {
          if (!isBinary) return
          received += data.length
          onMessage(ws, data)
        })
      }
      ws.on('close', () => {
        conns.delete(ws)
      })
      const enc = encoding.createEncoder()
      encoding.writeVarUint(enc, 0)
      syncProtocol.writeSyncStep1(enc, doc)
      send(ws, encoding.toUint8Array(enc))
      const states = Array.from(awareness.getStates().keys())
      if (states.length > 0) {
        const a = encoding.createEncoder()
        encoding.writeVarUint(a, 1)
        encoding.writeVarUint8Array(a, awarenessProtocol.encodeAwarenessUpdate(awareness, states))
        send(ws, encoding.toUint8Array(a))
      }
      if (mode === 'close_unanswered') setTimeout(() => ws.terminate(), 10)
      if (mode === 'chatty_mute') {
        // Never answers, but keeps talking: presence frames, text and pings.
        const chatter = setInterval(() => {
          const a = encoding.createEncoder()
          encoding.writeVarUint(a, 3) // an awareness query
          send(ws, encoding.toUint8Array(a))
          ws.send('chatter', { binary: false })
          ws.ping()
        }, 30)
        ws.on('close', () => clearInterval(chatter))
      }
    })
  })
  server.listen(0, '127.0.0.1', () => reply({ port: server.address().port }))
}

function files () {
  const out = {}
  doc.getMap('fs').forEach((v, k) => {
    if (!(v instanceof Y.Map)) return
    const c = v.get('content')
    const m = v.get('mode')
    out[k] = { content: c instanceof Uint8Array ? hex(c) : '', mode: m === undefined ? null : Number(m) }
    if (typeof v.get('symlink_target') === 'string') out[k].symlink_target = v.get('symlink_target')
  })
  return out
}

function putFile (fs, p, content, mode) {
  const m = new Y.Map()
  fs.set(p, m)
  m.set('content', content)
  m.set('mode', BigInt(mode))
}

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', (line) => {
  const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
  try {
    const c = JSON.parse(line)
    const fs = doc.getMap('fs')
    switch (c.cmd) {
      case 'start': start(c.mode, out); return
      case 'seed':
        doc.transact(() => {
          for (const [p, f] of Object.entries(c.files)) putFile(fs, p, unhex(f.content), f.mode || 100644)
        })
        return out({})
      case 'edit':
        doc.transact(() => {
          const f = fs.get(c.path)
          if (f instanceof Y.Map) f.set('content', unhex(c.content))
          else putFile(fs, c.path, unhex(c.content), 100644)
        })
        return out({})
      case 'big':
        doc.transact(() => putFile(fs, c.path, new Uint8Array(c.size).fill(120), 100644))
        return out({})
      case 'rename':
        doc.transact(() => {
          const f = fs.get(c.from)
          const content = f.get('content')
          const m = f.get('mode')
          fs.delete(c.from)
          putFile(fs, c.to, content, Number(m))
        })
        return out({})
      case 'delete_dir':
        doc.transact(() => {
          for (const k of Array.from(fs.keys())) if (k.startsWith(c.path + '/')) fs.delete(k)
          putFile(fs, c.sibling, new Uint8Array([111]), 100644)
        })
        return out({})
      case 'files': return out({ files: files() })
      case 'peer_join': {
        const pdoc = new Y.Doc()
        const pa = new awarenessProtocol.Awareness(pdoc)
        pa.setLocalState({ user: 'peer' + peers.length })
        awarenessProtocol.applyAwarenessUpdate(awareness,
          awarenessProtocol.encodeAwarenessUpdate(pa, [pdoc.clientID]), 'peer')
        peers.push(pdoc.clientID)
        clearInterval(pa._checkInterval)
        return out({ peers: awareness.getStates().size })
      }
      case 'peer_leave': {
        const id = peers.pop()
        awarenessProtocol.removeAwarenessStates(awareness, [id], 'peer')
        return out({ peers: awareness.getStates().size })
      }
      case 'close':
        for (const ws of conns) ws.terminate()
        return out({})
      case 'requests': return out({ urls })
      case 'conns': return out({ conns: conns.size })
      case 'aw_clocks': {
        const clocks = {}
        for (const id of awareness.getStates().keys()) clocks[id] = awareness.meta.get(id).clock
        return out({ clocks })
      }
      case 'received': return out({ bytes: received })
      case 'waiting': return out({ waiting: doc.store.pendingStructs !== null || doc.store.pendingDs !== null })
      default: return out({ error: 'unknown command ' + c.cmd })
    }
  } catch (e) {
    out({ error: String(e && e.stack || e) })
  }
})
rl.on('close', () => process.exit(0))
