'use strict';
// A local folder added as a new cloud folder (addASync local to remote):
// refused for lack of rights before the request and by the server's reply,
// and carried out: the cloud folder is made, the desktop application hears
// "syncUpReady", the sync-folder row takes the new folder, the files go up,
// and an upload-only folder ends with "Upload completed!".
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { waitFor, sql, LONG } = require('./support');
const { startUpFolder } = require('./up-folder');

const NO_PERMISSION = '您没有权限在指定云端目录下新建目录。请另外指定一个目录。';

test('adding a local folder as a new cloud folder', async (t) => {
  const { run, agent, peers, c, up } = await startUpFolder(t, [5, 6, 7]);
  const alerts = async () => (await c.endpointQueries({ kind: 'alert' })).queries.map((q) => q.decoded);

  await t.test('without the right to create folders nothing is asked', async () => {
    const { item: closed } = await c.mkdir({ parentId: peers.topFolderId, name: 'Closed', actions: 3877 & ~0x4 });
    await agent.call('addASync', 5, true, JSON.stringify(closed), up, '[]', 1000, 0);
    const alert = await waitFor(async () => (await alerts()).find((x) => x.taskId === 5), LONG, 'the alert');
    assert.deepStrictEqual(alert, { text: NO_PERMISSION, action: 'delete', taskId: 5 });
    assert.strictEqual((await c.requests({ route: 'kelDepot.fileHandler.createDir' })).requests.length, 0);
    // The no-permission text is the Chinese one: no language file says "en".
  });

  await t.test('a refusal of the server raises the same alert', async () => {
    const { item: top } = await c.item({ id: peers.topFolderId });
    await c.script({ target: 'pomelo:kelDepot.fileHandler.createDir', reply: { resultCode: 12 } });
    await agent.call('addASync', 6, true, JSON.stringify(top), up, '[]', 1000, 0);
    const alert = await waitFor(async () => (await alerts()).find((x) => x.taskId === 6), LONG, 'the alert');
    assert.deepStrictEqual(alert, { text: NO_PERMISSION, action: 'delete', taskId: 6 });
  });

  await t.test('the folder is created once, its files go up, and an upload-only folder ends', async () => {
    const { item: top } = await c.item({ id: peers.topFolderId });
    await agent.call('addASync', 7, true, JSON.stringify(top), up, '[]', 1234, 3);
    await agent.call('addASync', 7, true, JSON.stringify(top), up, '[]', 1234, 3);
    const ready = await waitFor(async () => (await alerts()).find((x) => x.action === 'syncUpReady'), LONG, 'syncUpReady');
    const [newId, name] = ready.text.split('--');
    assert.strictEqual(name, 'Up');
    assert.strictEqual(ready.taskId, -1);
    // One request was refused above; the second addASync of folder 7 sent none.
    const creates = (await c.requests({ route: 'kelDepot.fileHandler.createDir' })).requests
      .filter((r) => r.kind === 'request' && r.body.destDir === String(peers.topFolderId));
    assert.deepStrictEqual(creates.map((r) => r.body.dirName), ['Up', 'Up']);

    const db = path.join(run.dataDir, 'db.sqlite');
    await waitFor(() => sql(db, 'select fileId from syncFolders where id=7').trim() === newId, LONG, 'the row');

    const items = async () => (await c.tree({ root: newId })).items.map((i) => i.namePath).sort();
    await waitFor(async () => (await items()).includes('/Up/inner/two.txt') && (await items()).includes('/Up/one.txt'),
      LONG, 'the uploads');
    const done = await waitFor(async () => (await alerts()).find((x) => x.taskId === 7 && x.action === 'delete'),
      LONG, 'the upload-completed alert');
    assert.strictEqual(done.text, '上传任务已经完成！');
    // The marker of the new root names its row in the new folder database.
    const marker = JSON.parse(fs.readFileSync(path.join(up, '.halvosync'), 'utf8'));
    assert.strictEqual(String(marker.id), '1');
  });
});
