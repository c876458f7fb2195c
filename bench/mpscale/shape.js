// The repository shape of bench/mpscale: file i is dNN/eN/fNN.txt, 100 files a leaf
// directory, 10 leaves a top directory, up to 100 top directories; 80 bytes a file.
'use strict';
const pad = (n, w) => String(n).padStart(w, '0');

const filePath = (i) => `d${pad(Math.floor(i / 1000), 2)}/e${Math.floor(i / 100) % 10}/f${pad(i % 100, 2)}.txt`;
const leafDir = (leaf) => `d${pad(Math.floor(leaf / 10), 2)}/e${leaf % 10}`;
const leaves = (size) => Math.ceil(size / 100);
const content = (i) => `file ${i} `.padEnd(79, '.') + '\n';
const describe = 'dNN/eN/fNN.txt: 100 files a leaf directory, 10 leaves a top directory, S/1000 top directories (at least 1), 80 bytes a file';

module.exports = { filePath, leafDir, leaves, content, describe };
