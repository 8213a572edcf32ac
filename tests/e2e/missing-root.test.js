'use strict';
// A sync folder whose local root is gone when its engine starts (a disk not
// mounted, a folder replaced by an empty one) is held, not taken for a
// folder whose files were all deleted: nothing is removed in the cloud, the
// desktop application hears it once, and once the folder is back the sync
// goes on with the same cloud items.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { waitFor, LONG } = require('./support');
const { syncedFolder, occurrences, SYNC_ID } = require('./synced-folder');

const HELD_LINE = ': sync root or marker missing, sync held\n';
const heldText = (local) => `${local}：同步文件夹或其标记文件不存在，同步已暂停，恢复后继续。`;

// How the folder goes away while the engine is stopped, and how it comes back.
const cases = [
  {
    name: 'the folder is emptied (marker file included)',
    away(local, aside) {
      fs.mkdirSync(aside);
      for (const name of fs.readdirSync(local)) fs.renameSync(path.join(local, name), path.join(aside, name));
    },
    back(local, aside) {
      for (const name of fs.readdirSync(aside)) fs.renameSync(path.join(aside, name), path.join(local, name));
    },
  },
  {
    name: 'the folder is missing',
    away(local, aside) { fs.renameSync(local, aside); },
    back(local, aside) { fs.renameSync(aside, local); },
  },
];

// Wakes the folder and waits until its task thread has gone through an idle cycle.
async function idleCycle(agent) {
  const seen = occurrences(agent.stdout, 'got an empty task...\n');
  await agent.call('resumeASync', SYNC_ID);
  await waitFor(() => occurrences(agent.stdout, 'got an empty task...\n') > seen, LONG, 'an idle cycle');
}

for (const kase of cases) {
  test(`a sync folder is held while its root is gone: ${kase.name}`, async (t) => {
    const f = await syncedFolder(t);
    const { agent, c } = f;
    const before = await f.snapshot();

    await agent.stopFolder(SYNC_ID);
    const aside = path.join(f.run.dir, 'aside');
    kase.away(f.local, aside);
    const since = await f.requestCount();
    const alertsBefore = (await c.endpointQueries({ kind: 'alert' })).queries.length;

    await agent.call('startASync', SYNC_ID);
    const deletes = () => f.requestsSince(since, 'kelDepot.fileHandler.deleteByIds');
    await waitFor(async () => agent.stdout.includes(f.local + HELD_LINE) || (await deletes()).length > 0, LONG,
      'the hold');
    assert.deepStrictEqual(await deletes(), []);
    // Idle cycles go by while it is held; a wake-up brings each one at once.
    for (let i = 0; i < 2; i++) await idleCycle(agent);

    assert.deepStrictEqual(await deletes(), []);
    assert.deepStrictEqual(await f.snapshot(), before);
    const alerts = (await c.endpointQueries({ kind: 'alert', since: alertsBefore })).queries.map((q) => q.decoded);
    assert.deepStrictEqual(alerts, [{ text: heldText(f.local), action: '', taskId: SYNC_ID }]);
    assert.strictEqual(occurrences(agent.stdout, HELD_LINE), 1, 'logged once');

    kase.back(f.local, aside);
    await idleCycle(agent);
    // The sync goes on: a file made in the cloud comes down.
    await c.putFile({ parentId: f.root.fileId, name: 'later.txt', text: 'later\n' });
    await waitFor(() => fs.existsSync(f.at('later.txt')), LONG, 'later.txt');
    await f.waitSynced();

    const after = await f.snapshot();
    delete after['/Sync/later.txt'];
    assert.deepStrictEqual(after, before, 'the same cloud items with the same versions');
    assert.deepStrictEqual(await f.uploadsSince(since), [], 'nothing uploaded again');
    assert.deepStrictEqual(await deletes(), []);
    assert.strictEqual((await c.endpointQueries({ kind: 'alert', since: alertsBefore })).queries.length, 1);
    assert.strictEqual(fs.readFileSync(f.at('a.txt'), 'utf8'), 'alpha\n');
  });
}
