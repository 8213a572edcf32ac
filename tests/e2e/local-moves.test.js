'use strict';
// A local move that also changes the name ends with the cloud item in its
// new folder under its new name, whether a rename notice or a scan sees it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { waitFor, LONG } = require('./support');
const { syncedFolder, SYNC_ID } = require('./synced-folder');

const cases = [
  { what: 'a file, reported', from: 'a.txt', to: 'sub/c.txt', notice: true },
  { what: 'a folder, reported', from: 'sub', to: 'other/sub2', notice: true },
  { what: 'a folder, seen by a scan', from: 'sub', to: 'other/sub2', notice: false },
];

for (const kase of cases) {
  test(`a move with a new name: ${kase.what}`, async (t) => {
    const f = await syncedFolder(t);
    await f.c.mkdir({ parentId: f.root.fileId, name: 'other' });
    await waitFor(() => fs.existsSync(f.at('other')), LONG, 'other');
    await f.waitSynced();
    const item = await f.byName(`/Sync/${kase.from}`);
    const target = await f.byName(`/Sync/${kase.to.split('/')[0]}`);
    if (kase.notice) {
      fs.renameSync(f.at(kase.from), f.at(kase.to));
      await f.agent.call('renameAnItem', f.at(kase.from), f.at(kase.to));
    } else {
      await f.agent.stopFolder(SYNC_ID);
      fs.renameSync(f.at(kase.from), f.at(kase.to));
      await f.agent.call('startASync', SYNC_ID);
    }

    const name = kase.to.split('/').pop();
    const now = await waitFor(async () => {
      const i = (await f.c.item({ id: item.fileId })).item;
      return i.parentId === target.fileId && i.fileName === name ? i : null;
    }, LONG, 'the cloud item in its new folder under its new name');
    assert.strictEqual(now.status, 0);
    assert.strictEqual(await f.byName(`/Sync/${kase.from}`), undefined);
    await f.waitSynced([kase.to]);
    assert.ok(fs.existsSync(f.at(kase.to)));
    assert.ok(!fs.existsSync(f.at(kase.from)));
  });
}
