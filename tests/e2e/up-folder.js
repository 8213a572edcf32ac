'use strict';
// A local folder "Up" with one.txt and inner/two.txt, not yet in the cloud,
// known to the account database under each of the given sync ids; the engine
// started on it and logged in.
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { writeAccountDB, initArgs, startRun, waitForLogin, LONG } = require('./support');

async function startUpFolder(t, ids) {
  const { run, agent, peers } = await startRun(t);
  const c = peers.control;
  await c.setInterval({ interval: 1 });
  const up = path.join(run.local, 'Up');
  fs.mkdirSync(path.join(up, 'inner'), { recursive: true });
  fs.writeFileSync(path.join(up, 'one.txt'), 'one\n');
  fs.writeFileSync(path.join(up, 'inner', 'two.txt'), 'two\n');
  writeAccountDB(run.dataDir, {
    userId: peers.userId, sessionId: peers.sessionId, settings: { syncTimeInterval: '0' },
    folders: ids.map((id) => ({ id, fileId: 0, name: 'Up', localPath: up, fileInfo: {} })),
  });
  await agent.construct();
  assert.strictEqual((await agent.call('initialize', ...initArgs(peers, run.dataDir))).error, undefined);
  await waitForLogin(peers, LONG);
  return { run, agent, peers, c, up };
}

module.exports = { startUpFolder };
