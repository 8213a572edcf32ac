'use strict';
// While the Pomelo session is down the engine executes nothing and asks the
// server nothing, and a heartbeat that reports the network up is refused;
// once the session comes up the folder catches up by itself. A create-folder
// reply that is neither success nor refusal ends the process with code 8.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { writeAccountDB, initArgs, startRun, waitFor, waitForLogin, LONG } = require('./support');

test('offline until the session comes up', async (t) => {
  const { run, agent, peers } = await startRun(t);
  const c = peers.control;
  await c.setInterval({ interval: 1 });
  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Off' });
  await c.putFile({ parentId: root.fileId, name: 'wait.txt', text: 'later\n' });
  const local = path.join(run.local, 'Off');
  fs.mkdirSync(local);
  writeAccountDB(run.dataDir, {
    userId: peers.userId, sessionId: peers.sessionId, settings: { syncTimeInterval: '0' },
    folders: [{ id: 2, fileId: root.fileId, name: 'Off', localPath: local, fileInfo: root }],
  });
  await c.pomeloDown({ mode: 'refuse' });

  await agent.construct();
  assert.strictEqual((await agent.call('initialize', ...initArgs(peers, run.dataDir))).error, undefined);
  await agent.call('touch', 1);
  await agent.waitForOutput(/pomelo outside is connected, but inside is not\.\.\.\n/);
  await agent.call('touch', 0);
  await agent.waitForOutput(/_internalBEAT:1, networkingStat:0\n/);
  // The heartbeat that was refused did not count.
  assert.doesNotMatch(agent.stdout, /_internalBEAT:2/);
  // Nothing was asked of the server's file routes while it was down.
  assert.strictEqual((await c.requests({ kind: 'request' })).requests.length, 0);
  assert.ok(!fs.existsSync(path.join(local, 'wait.txt')));

  await c.pomeloUp();
  await waitFor(() => fs.existsSync(path.join(local, 'wait.txt')), LONG, 'the download after the login');
  assert.strictEqual(fs.readFileSync(path.join(local, 'wait.txt'), 'utf8'), 'later\n');
});

// Neither success nor refusal: another code, or a success that names no
// folder (no "did" and no fileInfo, or an id that is not positive).
const failedCreates = [
  { name: 'another result code', reply: { resultCode: 5 } },
  { name: 'a success without an id', reply: { resultCode: 0 }, noId: true },
  { name: 'a success whose id is 0', reply: { resultCode: 0, did: '0' }, noId: true },
  { name: 'an "exists" whose id is negative', reply: { resultCode: 10004, did: '-3' }, noId: true },
];

for (const kase of failedCreates) {
  test(`a create-folder reply that fails ends the process: ${kase.name}`, async (t) => {
    const { run, agent, peers } = await startRun(t);
    const c = peers.control;
    writeAccountDB(run.dataDir, { userId: peers.userId, sessionId: peers.sessionId });
    const up = path.join(run.local, 'Up');
    fs.mkdirSync(up);
    await agent.construct();
    assert.strictEqual((await agent.call('initialize', ...initArgs(peers, run.dataDir))).error, undefined);
    await waitForLogin(peers, LONG);
    await c.script({ target: 'pomelo:kelDepot.fileHandler.createDir', reply: kase.reply });
    const { item: top } = await c.item({ id: peers.topFolderId });
    agent.call('addASync', 9, true, JSON.stringify(top), up, '[]', 1, 0);
    await waitFor(() => agent.child.exitCode !== null, LONG, 'the end of the process');
    assert.strictEqual(agent.child.exitCode, 8);
    assert.match(agent.stdout, /FATAL EXIT 8\n/);
    assert.strictEqual(/the new sync folder's create reply names no folder id/.test(agent.stdout), !!kase.noId);
    // No engine was started for a folder the server did not name.
    assert.doesNotMatch(agent.stdout, /StorageHandler Unique ID/);
  });
}
