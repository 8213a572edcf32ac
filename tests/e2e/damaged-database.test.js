'use strict';
// A folder database damaged while its engine is stopped (cut short, garbage
// in its header, a garbled page) no longer stops the process at every start:
// it is moved aside and made anew, the desktop application hears it once,
// the folder is fetched whole before it is scanned, so its files meet their
// cloud items and nothing goes up again as new, and the sync goes on.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { waitFor, sql, LONG } = require('./support');
const { syncedFolder, SYNC_ID } = require('./synced-folder');

const rebuiltText = (local) => `${local}：本地同步数据库已损坏，已重新建立。`;

function overwrite(file, offset, bytes) {
  const fd = fs.openSync(file, 'r+');
  fs.writeSync(fd, bytes, 0, bytes.length, offset);
  fs.closeSync(fd);
}

const damages = [
  { name: 'cut short', damage: (db) => fs.truncateSync(db, Math.floor(fs.statSync(db).size / 2) + 100) },
  { name: 'garbage in its header', damage: (db) => overwrite(db, 0, Buffer.alloc(100, 'x')) },
  // The second page holds the rows of the folder's items.
  { name: 'a garbled page', damage: (db) => overwrite(db, 4096, Buffer.alloc(4096, 0x5a)) },
];

for (const kase of damages) {
  test(`a damaged folder database is rebuilt from the cloud: ${kase.name}`, async (t) => {
    const f = await syncedFolder(t);
    const { agent, c } = f;
    const before = await f.snapshot();
    const rowsBefore = f.rows();

    await agent.stopFolder(SYNC_ID);
    // The stopped engine left one whole file, with no log beside it.
    assert.ok(!fs.existsSync(`${f.db}-wal`));
    kase.damage(f.db);
    const since = await f.requestCount();
    const alertsBefore = (await c.endpointQueries({ kind: 'alert' })).queries.length;

    await agent.call('startASync', SYNC_ID);
    const alerts = async () => (await c.endpointQueries({ kind: 'alert' })).queries.slice(alertsBefore)
      .map((q) => q.decoded);
    await waitFor(async () => (await alerts()).length > 0, LONG, 'the alert');
    assert.deepStrictEqual(await alerts(), [{ text: rebuiltText(f.local), action: '', taskId: SYNC_ID }]);
    const aside = fs.readdirSync(f.run.dataDir).filter((n) => /^data3\.sqlite\.corrupt-\d{8}-\d{6}$/.test(n));
    assert.strictEqual(aside.length, 1, fs.readdirSync(f.run.dataDir).join(' '));

    // The folder is in step again, with the same rows, the same files and
    // the same cloud items: nothing went up as new.
    await waitFor(() => f.rows() === rowsBefore, LONG, 'the rows of the synced folder');
    await f.waitSynced();
    assert.strictEqual(fs.readFileSync(f.at('a.txt'), 'utf8'), 'alpha\n');
    assert.strictEqual(fs.readFileSync(f.at('sub/b.txt'), 'utf8'), 'beta\n');
    assert.deepStrictEqual(await f.uploadsSince(since), []);
    assert.deepStrictEqual(await f.snapshot(), before);

    // And the sync goes on.
    await c.putFile({ parentId: f.root.fileId, name: 'after.txt', text: 'after\n' });
    await waitFor(() => fs.existsSync(f.at('after.txt')), LONG, 'after.txt');
    assert.strictEqual(agent.child.exitCode, null);
    assert.strictEqual(sql(f.db, "select count(*) from halvo_files where path like '%conflict%'").trim(), '0');
  });
}
