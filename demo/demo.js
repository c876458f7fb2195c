'use strict';
// A first look at tolv: starts the local service emulator with one seeded repository, mounts it
// through TolvFileSystem, and walks through listing, reading, writing, a new change and a
// bookmark, printing each step. Run it with `npm run demo`.

const { TolvFileSystem } = require('..');
const { startEmulator } = require('../emulator');

const ORG = 'demo';
const REPO = 'hello';

async function control(emu, path, body) {
  const res = await fetch(emu.endpoints.control + path, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`emulator control ${path}: ${await res.text()}`);
  return res.json();
}

function step(title, value) {
  console.log(`\n${title}`);
  if (typeof value === 'string') console.log(`  ${value.trimEnd().replace(/\n/g, '\n  ')}`);
  else if (value !== undefined) console.log(value);
}

async function main() {
  const emu = await startEmulator();
  try {
    // The service side: an organisation with an API key, and a repository with a few files.
    await control(emu, '/orgs', { name: ORG, keys: ['demo-key'] });
    const repo = await control(emu, '/repos', {
      org: ORG,
      name: REPO,
      files: {
        'README.md': '# hello\n\nA repository served by the local emulator.\n',
        'src/main.js': "console.log('hello');\n",
        'src/util.js': 'module.exports = {};\n',
      },
    });
    console.log(`emulator: gRPC ${emu.endpoints.grpc_url}, REST ${emu.endpoints.api_base_url}`);

    // The client side: paths are /<organisation>/<repository>/<path inside it>.
    const fs = new TolvFileSystem({
      org: ORG,
      apiKey: 'demo-key',
      repos: [],
      apiBaseUrl: emu.endpoints.api_base_url,
      vcsUrl: emu.endpoints.grpc_url,
    });
    const root = `/${ORG}/${REPO}`;

    step(`readdir('/${ORG}')`, await fs.readdir(`/${ORG}`));
    step(`readdirWithFileTypes('${root}')`,
      (await fs.readdirWithFileTypes(root)).map((e) => `${e.isDirectory ? 'dir ' : 'file'} ${e.name}`).join('\n'));
    step(`readText('${root}/README.md')`, await fs.readText(`${root}/README.md`));

    const { changeOid } = await fs.newChange(REPO, 'main', null, 'notes from the demo');
    step(`newChange('${REPO}', 'main') -> a change to write into`, changeOid);

    await fs.writeText(`${root}/notes/today.txt`, 'Written through TolvFileSystem.\n');
    step(`writeText('${root}/notes/today.txt') -> uploaded and snapshotted; read back`,
      await fs.readText(`${root}/notes/today.txt`));
    const st = await fs.stat(`${root}/notes/today.txt`);
    step('stat of it', `${st.size} bytes, mode ${st.mode.toString(8)}`);

    const current = await fs.currentChange(REPO);
    step(`currentChange('${REPO}')`, `change ${current.changeId} at commit ${current.commitOid}`);

    await fs.createBookmark(REPO, 'demo');
    step(`createBookmark('${REPO}', 'demo'); listBookmarks`, await fs.listBookmarks(REPO));
    step(`listChanges('${REPO}', 5)`,
      (await fs.listChanges(REPO, 5)).map((c) => `${c.changeId} ${c.commitOid}`).join('\n'));

    // What the service now holds, seen from the emulator's side.
    const stored = await (await fetch(`${emu.endpoints.control}/repos/${repo.id}/changes/${changeOid}`)).json();
    step('files of the change on the service', Object.keys(stored.files).sort());
    console.log('\ndone.');
  } finally {
    emu.closeNow();
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
