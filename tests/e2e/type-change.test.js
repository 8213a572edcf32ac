'use strict';
// A synced file replaced by a folder of the same name, or a folder by a
// file, is a new item of the other kind: the old cloud item goes to the
// recycle bin and the new one goes up, whether a scan or a notice finds it.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { waitFor, LONG } = require('./support');
const { syncedFolder, md5, SYNC_ID } = require('./synced-folder');

// How the engine learns of the change.
const triggers = {
  async scan(f) {
    await f.agent.stopFolder(SYNC_ID);
    f.change();
    await f.agent.call('startASync', SYNC_ID);
  },
  async createAnItem(f, name) { f.change(); await f.agent.call('createAnItem', f.at(name)); },
  async newVersion(f, name) { f.change(); await f.agent.call('newVersion', f.at(name)); },
};

const toFolder = (f) => {
  fs.unlinkSync(f.at('a.txt'));
  fs.mkdirSync(f.at('a.txt'));
  fs.writeFileSync(f.at('a.txt/inner.txt'), 'inside the new folder\n');
};
const toFile = (f) => {
  fs.rmSync(f.at('sub'), { recursive: true });
  fs.writeFileSync(f.at('sub'), 'a file where the folder was\n');
};

const cases = [
  { what: 'a file becomes a folder, seen by a scan', name: 'a.txt', change: toFolder, trigger: 'scan' },
  { what: 'a folder becomes a file, seen by a scan', name: 'sub', change: toFile, trigger: 'scan' },
  { what: 'a file becomes a folder, reported as created', name: 'a.txt', change: toFolder, trigger: 'createAnItem' },
  { what: 'a folder becomes a file, reported as changed', name: 'sub', change: toFile, trigger: 'newVersion' },
];

for (const kase of cases) {
  test(`type change: ${kase.what}`, async (t) => {
    const f = await syncedFolder(t);
    const old = await f.byName(`/Sync/${kase.name}`);
    f.change = () => kase.change(f);
    await triggers[kase.trigger](f, kase.name);

    const wantType = old.type === 1 ? 2 : 1;
    const now = await waitFor(async () => {
      const item = await f.byName(`/Sync/${kase.name}`);
      return item && item.fileId !== old.fileId && item.type === wantType ? item : null;
    }, LONG, 'the new item in the cloud');
    assert.strictEqual((await f.c.item({ id: old.fileId })).item.status, 1, 'the old item is in the recycle bin');
    if (wantType === 2) {
      const inner = await waitFor(() => f.byName(`/Sync/${kase.name}/inner.txt`), LONG, 'the file inside it');
      assert.strictEqual(inner.parentId, now.fileId);
      assert.strictEqual(inner.md5, md5(f.at(`${kase.name}/inner.txt`)));
    } else {
      assert.strictEqual(now.md5, md5(f.at(kase.name)));
    }
    await f.waitSynced([]);
    assert.strictEqual(f.rows(`path like './Sync/${kase.name}%' and r_status=0`).trim().split('\n').length,
      wantType === 2 ? 2 : 1, 'one row for each item on disk');
  });
}
