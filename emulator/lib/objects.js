'use strict';
// Content-addressed objects as the git object format hashes them: an object id is the SHA-1 of
// "<type> <length>\0<body>", so ids of blobs, trees and commits are real content addresses.

const crypto = require('node:crypto');

const ZERO_COMMIT = Buffer.alloc(20);
const ZERO_CHANGE = Buffer.alloc(16);

const MODE_FILE = 100644;
const MODE_EXEC = 100755;
const MODE_SYMLINK = 120000;
const MODE_DIR = 40000;

function hashObject(type, body) {
  const h = crypto.createHash('sha1');
  h.update(`${type} ${body.length}\0`);
  h.update(body);
  return h.digest();
}

// Git orders tree entries by name, comparing a directory's name as if it ended in "/".
function treeSortKey(e) {
  return e.mode === MODE_DIR ? Buffer.from(e.name + '/') : Buffer.from(e.name);
}

// entries: [{name, mode (decimal-octal number), oid (Buffer)}]
function treeBody(entries) {
  const sorted = [...entries].sort((a, b) => Buffer.compare(treeSortKey(a), treeSortKey(b)));
  const parts = [];
  for (const e of sorted) {
    parts.push(Buffer.from(`${e.mode} ${e.name}\0`), e.oid);
  }
  return { body: Buffer.concat(parts), sorted };
}

function signature(name, email, seconds) {
  return `${name} <${email}> ${seconds} +0000`;
}

// c: {tree (Buffer), parents ([Buffer]), author_name, author_email, author_time, committer_*,
// message}
function commitBody(c) {
  let s = `tree ${c.tree.toString('hex')}\n`;
  for (const p of c.parents) s += `parent ${p.toString('hex')}\n`;
  s += `author ${signature(c.author_name, c.author_email, c.author_time)}\n`;
  s += `committer ${signature(c.committer_name, c.committer_email, c.committer_time)}\n`;
  s += `\n${c.message}`;
  return Buffer.from(s);
}

// Change-id text: each nibble n written as the letter 'z' - n.
function changeIdText(id) {
  let s = '';
  for (const b of id) {
    s += String.fromCharCode(122 - (b >> 4), 122 - (b & 15));
  }
  return s;
}

function parseChangeIdText(text) {
  if (typeof text !== 'string' || !/^[k-z]{32}$/.test(text)) return null;
  const out = Buffer.alloc(16);
  for (let i = 0; i < 16; i++) {
    out[i] = ((122 - text.charCodeAt(2 * i)) << 4) | (122 - text.charCodeAt(2 * i + 1));
  }
  return out;
}

module.exports = {
  ZERO_COMMIT,
  ZERO_CHANGE,
  MODE_FILE,
  MODE_EXEC,
  MODE_SYMLINK,
  MODE_DIR,
  hashObject,
  treeBody,
  commitBody,
  changeIdText,
  parseChangeIdText,
};
