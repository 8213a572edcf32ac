#!/usr/bin/env node
'use strict';
// A sync folder kept in step with the simulated cloud, both ways, on
// loopback: the peers (cloud service and desktop endpoint) start, a local
// folder goes up as a new cloud folder, a file made in the cloud comes down,
// a file made locally goes up, a file renamed in the cloud is renamed
// locally. Needs the build (bash scripts/setup.sh).
const fs = require('fs');
const path = require('path');
const { makeRun, writeAccountDB, Agent, initArgs, startPeers, waitFor } = require('../tests/e2e/support');

const say = (text) => console.log(`[demo] ${text}`);

async function main() {
  const run = makeRun();
  const agent = new Agent();
  let peers;
  try {
    peers = await startPeers({ dataDir: run.dataDir });
    say(`cloud on ${peers.pomelo.host}:3080 (Pomelo over TLS) and ${peers.http.host} (HTTP API); ` +
        `desktop endpoint on port ${peers.endpoint.port}`);
    // The engine polls every second instead of every 20 s.
    await peers.control.setInterval({ interval: 1 });

    const localRoot = path.join(run.local, 'Projects');
    fs.mkdirSync(path.join(localRoot, 'docs'), { recursive: true });
    fs.writeFileSync(path.join(localRoot, 'readme.txt'), 'hello from the desk\n');
    fs.writeFileSync(path.join(localRoot, 'docs', 'plan.md'), '# plan\n1. sync\n');
    say(`local folder ${localRoot}: readme.txt, docs/plan.md`);

    // The desktop application's own database: the account, its settings
    // and the new sync folder's row (its cloud folder does not exist yet).
    writeAccountDB(run.dataDir, {
      userId: peers.userId, sessionId: peers.sessionId, settings: { syncTimeInterval: '0' },
      folders: [{ id: 1, fileId: 0, name: 'Projects', localPath: localRoot, fileInfo: {} }],
    });

    fs.writeFileSync(path.join(run.dataDir, 'SystemSetting.ini'), '[General]\nLanguage=en\n');
    await agent.construct();
    const init = await agent.call('initialize', ...initArgs(peers, run.dataDir));
    if (init.error) throw new Error(init.error.message);
    await waitFor(async () => (await peers.control.sessions()).sessions.some((s) => s.loggedIn), 60000, 'login');
    say('engine started, Pomelo session logged in');

    const { item: top } = await peers.control.item({ id: peers.topFolderId });
    await agent.call('addASync', 1, true, JSON.stringify(top), localRoot, '[]', Date.now(), 0);
    const ready = await waitFor(async () => (await peers.control.endpointQueries({ kind: 'alert' })).queries
      .find((q) => q.decoded.action === 'syncUpReady'), 60000, 'the new cloud folder');
    const folderId = ready.decoded.text.split('--')[0];
    say(`cloud folder created: ${ready.decoded.text}`);

    const tree = async () => (await peers.control.tree({ root: folderId })).items;
    await waitFor(async () => (await tree()).filter((i) => i.type === 1).length >= 2, 120000, 'the uploads');
    for (const i of await tree()) say(`  in the cloud: ${i.namePath} (${i.type === 2 ? 'folder' : `${i.fileSize} bytes`})`);

    const { item: news } = await peers.control.putFile({ parentId: folderId, name: 'from-the-cloud.txt', text: 'made on the web\n' });
    say('a file is made in the cloud: from-the-cloud.txt');
    const downloaded = path.join(localRoot, 'from-the-cloud.txt');
    await waitFor(() => fs.existsSync(downloaded), 120000, 'the download');
    say(`  downloaded: ${downloaded}: ${JSON.stringify(fs.readFileSync(downloaded, 'utf8'))}`);

    const localNew = path.join(localRoot, 'docs', 'notes.txt');
    fs.writeFileSync(localNew, 'written locally\n');
    await agent.call('createAnItem', localNew);
    say('a file is made locally and reported: docs/notes.txt');
    await waitFor(async () => (await tree()).some((i) => i.namePath.endsWith('/docs/notes.txt')), 120000, 'the upload');
    say('  uploaded: docs/notes.txt is in the cloud');

    await peers.control.rename({ id: news.fileId, name: 'renamed-in-the-cloud.txt' });
    say('the cloud file is renamed to renamed-in-the-cloud.txt');
    await waitFor(() => fs.existsSync(path.join(localRoot, 'renamed-in-the-cloud.txt')), 120000, 'the local rename');
    say('  renamed locally as well');

    const texts = (await peers.control.endpointQueries({ kind: 'setSyncStatus' })).queries.map((q) => q.decoded.text);
    say(`status texts the desktop application got: ${texts.length}, the last: ${JSON.stringify(texts[texts.length - 1])}`);
    say('done');
  } finally {
    await agent.close();
    if (peers) await peers.close();
    run.remove();
  }
}

main().catch((error) => {
  console.error(`[demo] failed: ${error.message}`);
  process.exit(1);
});
