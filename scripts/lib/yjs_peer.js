'use strict';
// A stock Yjs client of a multiplayer session, as another editor joins one: it opens with
// SyncStep1 and its awareness state, answers sync messages, applies the server's updates and
// sends its own. Used by tests and benchmarks that need a remote peer writing into a session.
const WebSocket = require('ws');
const Y = require('yjs');
const syncProtocol = require('y-protocols/sync');
const awarenessProtocol = require('y-protocols/awareness');
const encoding = require('lib0/encoding');
const decoding = require('lib0/decoding');

class YjsPeer {
  // `url`: the session URI followed by "?token=" and the session token.
  constructor(url) {
    this.doc = new Y.Doc();
    this.awareness = new awarenessProtocol.Awareness(this.doc);
    clearInterval(this.awareness._checkInterval);
    this.awareness.setLocalState({ user: { name: 'peer' } });
    this.ws = new WebSocket(url);
    this.ws.binaryType = 'nodebuffer';
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', () => {
        const e = encoding.createEncoder();
        encoding.writeVarUint(e, 0);
        syncProtocol.writeSyncStep1(e, this.doc);
        encoding.writeVarUint(e, 1);
        encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(this.awareness, [this.doc.clientID]));
        this.ws.send(encoding.toUint8Array(e));
        resolve();
      });
      this.ws.once('error', reject);
    });
    this.ws.on('message', (data, isBinary) => {
      if (!isBinary) return;
      const d = decoding.createDecoder(new Uint8Array(data));
      while (decoding.hasContent(d)) {
        const type = decoding.readVarUint(d);
        if (type === 0) {
          const e = encoding.createEncoder();
          encoding.writeVarUint(e, 0);
          syncProtocol.readSyncMessage(d, e, this.doc, this);
          if (encoding.length(e) > 1) this.ws.send(encoding.toUint8Array(e));
        } else {
          awarenessProtocol.applyAwarenessUpdate(this.awareness, decoding.readVarUint8Array(d), this);
        }
      }
    });
    this.doc.on('update', (update, origin) => {
      if (origin === this || this.ws.readyState !== WebSocket.OPEN) return;
      const e = encoding.createEncoder();
      encoding.writeVarUint(e, 0);
      syncProtocol.writeUpdate(e, update);
      this.ws.send(encoding.toUint8Array(e));
    });
  }

  // The text of the file at repository path `p`, or undefined.
  text(p) {
    const file = this.doc.getMap('fs').get(p);
    return file instanceof Y.Map ? Buffer.from(file.get('content')).toString() : undefined;
  }

  // Writes `text` as the whole content of `p`, in one transaction.
  write(p, text) {
    this.doc.transact(() => {
      const file = new Y.Map();
      file.set('content', new Uint8Array(Buffer.from(text)));
      file.set('mode', 100644n);
      this.doc.getMap('fs').set(p, file);
    });
  }

  // Removes `p` from the document.
  remove(p) {
    this.doc.getMap('fs').delete(p);
  }

  close() {
    this.ws.terminate();
  }
}

module.exports = { YjsPeer };
