'use strict';
// The peer of vcs_bench: a minimal @grpc/grpc-js client that reads one blob with GetBlob, a new
// client (and connection) per read, and prints the seconds each read took as a JSON array.
//
//   node grpcjs_blob_read.js <host:port> <repo_id> <oid hex> <key> <reads>

const path = require('node:path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const [target, repoId, oidHex, key, reads] = process.argv.slice(2);
const def = protoLoader.loadSync('tolv/vcs/vcs.proto', {
  includeDirs: [path.join(__dirname, '..', '..', 'proto')],
  keepCase: true,
  longs: String,
  enums: Number,
  defaults: false,
  oneofs: true,
});
const VCSService = grpc.loadPackageDefinition(def).tolv.vcs.VCSService;

function readOnce() {
  const client = new VCSService(target, grpc.credentials.createInsecure());
  const md = new grpc.Metadata();
  md.set('authorization', `Bearer ${key}`);
  const start = process.hrtime.bigint();
  return new Promise((resolve, reject) => {
    const chunks = [];
    const s = client.GetBlob(
      { repo_id: repoId, oid: { id: Buffer.from(oidHex, 'hex') }, range: {} }, md);
    s.on('data', (c) => chunks.push(c.data));
    s.on('error', reject);
    s.on('end', () => {
      const body = Buffer.concat(chunks);
      const secs = Number(process.hrtime.bigint() - start) / 1e9;
      client.close();
      resolve({ secs, bytes: body.length });
    });
  });
}

(async () => {
  const out = [];
  for (let i = 0; i < Number(reads); i++) out.push(await readOnce());
  process.stdout.write(JSON.stringify(out) + '\n');
})().catch((e) => {
  process.stderr.write(`${e.stack ?? e}\n`);
  process.exit(1);
});
