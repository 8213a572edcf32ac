'use strict';
// A download given up for good (the server refuses it on every attempt, here
// with its daily traffic limit) leaves the local file as it was; a later
// local edit of that file is not lost: it goes up as the newer version, and
// while it waits the status counts it instead of saying "Synchronized".
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { startBuiltFolder, md5, waitFor, SYNC_ID, LONG } = require('./built-folder');

const IDLE = ['Synchronized', '已同步'];
const PRE_UPLOAD = 'http:/file/filePreUpload.do';

// A time well apart from the one on record, so that the edit is seen as one.
function edit(file, text) {
  fs.writeFileSync(file, text);
  const later = new Date(Date.now() + 60000);
  fs.utimesSync(file, later, later);
}

test('a local edit after a download given up goes up', async (t) => {
  const f = await startBuiltFolder(t, {
    build: async (c, rootId) => {
      const { item: n } = await c.putFile({ parentId: rootId, name: 'noticed.txt', text: 'first n\n' });
      const { item: s } = await c.putFile({ parentId: rootId, name: 'scanned.txt', text: 'first s\n' });
      return { n, s };
    },
  });
  const { c, agent, items } = f;
  for (const item of [items.n, items.s]) {
    await c.script({ target: 'http:/keldepot/getOriginFileUrl.do', match: { fileId: String(item.fileId) },
      body: { success: false, code: 141 }, times: -1 });
    await c.update({ id: item.fileId, text: 'edited elsewhere\n' });
  }
  await waitFor(() => f.statusOf(items.n.fileId) === '19' && f.statusOf(items.s.fileId) === '19', LONG,
    'both downloads given up');
  assert.strictEqual(fs.readFileSync(f.at('noticed.txt'), 'utf8'), 'first n\n');

  const inCloud = (item, file) => waitFor(async () => (await f.item(item.fileId)).md5 === md5(file), LONG,
    `${file} in the cloud`);

  await t.test('an edit reported by a notice', async () => {
    // The upload is held back a while: the status is looked at while it waits.
    const delay = 4000;
    await c.script({ target: PRE_UPLOAD, delay });
    const since = (await c.endpointQueries({})).queries.length;
    edit(f.at('noticed.txt'), 'mine, after the refused download\n');
    await agent.call('newVersion', f.at('noticed.txt'));
    await inCloud(items.n, f.at('noticed.txt'));
    const item = await f.item(items.n.fileId);
    assert.strictEqual(item.currentVersion, 3, 'a newer version than the one not downloaded');
    await waitFor(() => f.statusOf(items.n.fileId) === '0', LONG, 'the row synced');
    assert.strictEqual(fs.readFileSync(f.at('noticed.txt'), 'utf8'), 'mine, after the refused download\n');

    const [asked] = (await c.requests({ kind: 'http' })).requests
      .filter((r) => r.path === '/file/filePreUpload.do' && r.query.fileId === String(items.n.fileId));
    assert.ok(asked, 'a pre-upload of the file');
    // Until the engine has taken the notice it may still be idle; from its
    // first text that counts the upload until the upload is answered, it is not.
    const texts = (await c.endpointQueries({ kind: 'setSyncStatus', since })).queries
      .filter((q) => q.decoded.task === SYNC_ID && q.time < asked.time + delay)
      .map((q) => q.decoded.text);
    const counted = texts.findIndex((text) => /Files to upload:1|待上传文件:1/.test(text));
    assert.ok(counted >= 0, JSON.stringify(texts));
    assert.ok(!texts.slice(counted).some((text) => IDLE.includes(text)), JSON.stringify(texts));
  });

  await t.test('an edit found by the scan', async () => {
    await agent.stopFolder(SYNC_ID);
    edit(f.at('scanned.txt'), 'mine, found at the start\n');
    await agent.call('startASync', SYNC_ID);
    await inCloud(items.s, f.at('scanned.txt'));
    assert.strictEqual((await f.item(items.s.fileId)).currentVersion, 3);
    await waitFor(() => f.statusOf(items.s.fileId) === '0', LONG, 'the row synced');
  });
});
