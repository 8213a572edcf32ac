'use strict';
// Uploads the cloud refuses for lack of space are held back, never given up:
// the folder hears of it once, nothing becomes UPLOAD_FAILED, and once there
// is space the files go up. A file whose upload was given up comes back with
// a notice of it or a start of the engine.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { startBuiltFolder, waitFor, md5, SYNC_ID, LONG } = require('./built-folder');

const PRE_UPLOADS = /^\/file\/(filePreUpload|isFileCanSecUpload|preBlockUpload)\.do$/;
const UPLOAD_FAILED = '18';

test('a full quota', async (t) => {
  const f = await startBuiltFolder(t, {
    build: async (c, rootId) => {
      const { item: kept } = await c.putFile({ parentId: rootId, name: 'kept.txt', text: 'synced\n' });
      return { kept };
    },
  });
  const { c, agent, items } = f;
  const names = ['one.txt', 'two.txt', 'three.txt'];
  const preUploadsOf = async (name) => (await c.requests({ kind: 'http' })).requests
    .filter((r) => PRE_UPLOADS.test(r.path) && r.query.fileName === name);
  const spaceAlerts = async () => (await c.endpointQueries({ kind: 'alert' })).queries
    .filter((q) => q.decoded.taskId === SYNC_ID && q.decoded.action === 'stop');
  const idleCycles = async () => (await f.requests('kelDepot.fileExHandler.getRedisFileModifyTime')).length;
  const rowOf = (name) => f.query(`select l_status from halvo_files where path='./Sync/${name}'`);

  await t.test('uploads refused for space are held back, the folder hears of it once', async () => {
    await c.setQuota({ bytes: 0 });
    for (const name of names) {
      fs.writeFileSync(f.at(name), `${name} wants to go up\n`);
      await agent.call('createAnItem', f.at(name));
    }
    for (const name of names) await waitFor(async () => (await preUploadsOf(name)).length > 0, LONG, `${name} refused`);
    // A few more passes of the engine, each of which could have tried again.
    const cycles = await idleCycles();
    await waitFor(async () => (await idleCycles()) >= cycles + 5, LONG, 'more idle cycles');
    for (const name of names) {
      assert.strictEqual((await preUploadsOf(name)).length, 1, `${name} not tried again yet`);
      assert.strictEqual(rowOf(name), '3', `${name} waits as a new file`);
    }
    assert.strictEqual((await spaceAlerts()).length, 1);
    assert.strictEqual(f.failedRows(), '');
  });

  await t.test('with space, a start of the engine sends them up, a given-up file too', async () => {
    await c.setQuota({ bytes: 2 ** 40 });
    await agent.stopFolder(SYNC_ID);
    // One of them as an earlier run would have left it after seven failures.
    f.query(`update halvo_files set l_status=${UPLOAD_FAILED} where path='./Sync/one.txt'`);
    await agent.call('startASync', SYNC_ID);
    for (const name of names) {
      await waitFor(async () => {
        const item = await f.byName(`/Sync/${name}`);
        return item && item.md5 === md5(f.at(name));
      }, LONG, `${name} in the cloud`);
    }
  });

  await t.test('a notice of a file whose upload was given up sends it again', async () => {
    await f.settled();
    f.query(`update halvo_files set l_status=${UPLOAD_FAILED} where fileId=${items.kept.fileId}`);
    fs.writeFileSync(f.at('kept.txt'), 'changed after it was given up\n');
    const later = new Date(Date.now() + 10000);
    fs.utimesSync(f.at('kept.txt'), later, later);
    await agent.call('newVersion', f.at('kept.txt'));
    await waitFor(async () => (await f.item(items.kept.fileId)).md5 === md5(f.at('kept.txt')), LONG,
      'the new version in the cloud');
  });
});
