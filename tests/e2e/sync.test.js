'use strict';
// A folder known from the account database, synchronised against the
// simulated cloud both ways: its cloud content comes down at the start; a
// reported new local file goes up; a rename and a removal made in the cloud
// and a removal made locally follow; the status texts reach the desktop
// endpoint. Transfers go over HTTPS.
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { writeAccountDB, initArgs, startRun, waitFor, sql, LONG } = require('./support');

const md5 = (file) => crypto.createHash('md5').update(fs.readFileSync(file)).digest('hex');

test('a folder synchronised both ways', async (t) => {
  const { run, agent, peers } = await startRun(t);
  const c = peers.control;
  await c.setInterval({ interval: 1 });

  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  const { item: a } = await c.putFile({ parentId: root.fileId, name: 'a.txt', text: 'alpha\n' });
  const { item: sub } = await c.mkdir({ parentId: root.fileId, name: 'sub' });
  const { item: b } = await c.putFile({ parentId: sub.fileId, name: 'b.bin', size: 300000, seed: 7 });

  const local = path.join(run.local, 'Sync');
  fs.mkdirSync(local);
  writeAccountDB(run.dataDir, {
    userId: peers.userId, sessionId: peers.sessionId, settings: { syncTimeInterval: '0' },
    folders: [{ id: 3, fileId: root.fileId, name: 'Sync', localPath: local, fileInfo: root },
      // A folder the desktop application has switched off gets no engine.
      { id: 4, fileId: root.fileId, name: 'Off', localPath: path.join(run.local, 'Off'), fileInfo: root, status: 1 }],
  });

  await agent.construct();
  // Transfers over HTTPS: libcurl and OpenSSL inside node's process.
  const init = await agent.call('initialize',
    ...initArgs(peers, run.dataDir, { useHttps: true, hostname: peers.https.host }));
  assert.strictEqual(init.error, undefined, JSON.stringify(init.error));
  const tree = async () => (await c.tree({ root: root.fileId })).items;
  const byName = async (namePath) => (await tree()).find((i) => i.namePath === namePath);

  await t.test('the cloud content comes down', async () => {
    const fileB = path.join(local, 'sub', 'b.bin');
    await waitFor(() => fs.existsSync(fileB) && fs.statSync(fileB).size === 300000, LONG, 'b.bin');
    assert.strictEqual(fs.readFileSync(path.join(local, 'a.txt'), 'utf8'), 'alpha\n');
    assert.strictEqual(md5(fileB), b.md5);
    assert.ok(fs.statSync(path.join(local, 'sub')).isDirectory());
    // No partial download is left behind.
    assert.deepStrictEqual(fs.readdirSync(path.join(local, 'sub')).filter((n) => n.endsWith('.halvotemp')), []);
    assert.ok(!fs.existsSync(path.join(run.dataDir, 'data4.sqlite')));
    const db = path.join(run.dataDir, 'data3.sqlite');
    await waitFor(() => sql(db, 'select count(*) from halvo_files where l_status != 0').trim() === '0', LONG,
      'every row synced');
  });

  await t.test('a reported new local file goes up', async () => {
    const file = path.join(local, 'sub', 'c.txt');
    fs.writeFileSync(file, 'made here\n');
    assert.strictEqual((await agent.call('createAnItem', file)).error, undefined);
    const item = await waitFor(() => byName('/Sync/sub/c.txt'), LONG, 'c.txt in the cloud');
    assert.strictEqual(item.md5, md5(file));
    // The message follows the upload's answer, so it may come after the file shows in the cloud.
    await waitFor(async () => (await c.requests({ route: 'kelDepot.fileHandler.sendUploadsCompletedMessage' })).requests.length >= 1,
      LONG, 'the uploads-completed message');
  });

  await t.test('a rename the server refuses is recorded after the full wait', async () => {
    const from = path.join(local, 'sub', 'c.txt');
    const to = path.join(local, 'sub', 'c2.txt');
    await c.script({ target: 'pomelo:kelDepot.fileHandler.rename', reply: { resultCode: 12 } });
    fs.renameSync(from, to);
    await agent.call('renameAnItem', from, to);
    const db = path.join(run.dataDir, 'data3.sqlite');
    await waitFor(() => sql(db, "select l_status from halvo_files where path='./Sync/sub/c2.txt'").trim() === '22',
      LONG, 'the refused rename');
    await agent.waitForOutput(/wait for the end of the task:[^\n]*\n(?:[^\n]*\n)*?OK\.\.\.\n/);
    assert.ok(await byName('/Sync/sub/c.txt'), 'the cloud keeps the old name');
  });

  await t.test('a rename in the cloud is followed locally', async () => {
    await c.rename({ id: a.fileId, name: 'a2.txt' });
    await waitFor(() => fs.existsSync(path.join(local, 'a2.txt')), LONG, 'the local rename');
    assert.ok(!fs.existsSync(path.join(local, 'a.txt')));
  });

  await t.test('a removal in the cloud puts the local file into the trash', async () => {
    await c.remove({ id: b.fileId });
    const fileB = path.join(local, 'sub', 'b.bin');
    await waitFor(() => !fs.existsSync(fileB), LONG, 'b.bin gone locally');
    const trash = path.join(run.dataDir, 'trash', '3');
    assert.ok(fs.readdirSync(trash).includes(String(b.fileId)), 'kept in the folder trash');
  });

  await t.test('a reported local removal removes the cloud item', async () => {
    const file = path.join(local, 'a2.txt');
    fs.unlinkSync(file);
    await agent.call('removeAnItem', file);
    await waitFor(async () => (await c.item({ id: a.fileId })).item.status === 1, LONG, 'a2.txt in the recycle bin');
  });

  await t.test('the desktop application sees status texts of the folder', async () => {
    const texts = (await c.endpointQueries({ kind: 'setSyncStatus' })).queries.filter((q) => q.decoded.task === 3);
    assert.ok(texts.length > 0);
  });

  await t.test('stopSync only clears the syncing flag; resumeASync and settingChanged wake the folder', async () => {
    const since = (await c.endpointQueries({ kind: 'setSyncStatus' })).queries.length;
    await agent.call('stopSync');
    await waitFor(async () => (await c.endpointQueries({ kind: 'setSyncStatus', since })).queries
      .some((q) => q.decoded.task === 3 && q.decoded.syncing === 'false'), LONG, 'a text with syncing false');
    await agent.call('resumeASync', 99);
    await agent.waitForOutput(/---------resumeASync--------------end\n/);
    await agent.call('settingChanged');
    await agent.waitForOutput(/====setting Changed=====\n/);
    // Still synchronising: a new cloud file comes down.
    await c.putFile({ parentId: root.fileId, name: 'after.txt', text: 'after\n' });
    await waitFor(() => fs.existsSync(path.join(local, 'after.txt')), LONG, 'after.txt');
  });

  await t.test('a reported change of a synced file goes up as a new version', async () => {
    const file = path.join(local, 'after.txt');
    const before = await byName('/Sync/after.txt');
    fs.writeFileSync(file, 'after, changed here\n');
    // An edit made later than the download, not within its second.
    const later = new Date(Date.now() + 10000);
    fs.utimesSync(file, later, later);
    await agent.call('newVersion', file);
    const item = await waitFor(async () => {
      const now = await byName('/Sync/after.txt');
      return now && now.currentVersion > before.currentVersion ? now : null;
    }, LONG, 'the new version');
    assert.strictEqual(item.md5, md5(file));
  });

  await t.test('stopASync ends the engine; startASync brings it back from the account database', async () => {
    await agent.stopFolder(3);
    const file = path.join(local, 'later.txt');
    fs.writeFileSync(file, 'while stopped\n');
    await agent.call('createAnItem', file);  // no engine: dropped

    await agent.call('startASync', 3);
    await agent.waitForOutput(/---------startASync--------------end\n/);
    // Started as a folder known from an earlier run: the first local scan finds the file.
    await waitFor(() => byName('/Sync/later.txt'), LONG, 'later.txt in the cloud');
  });
});
