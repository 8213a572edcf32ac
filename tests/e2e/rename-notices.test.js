'use strict';
// Rename notices the engine used to pass over: an editor's safe save (a
// temporary file renamed over the synced file) goes up as a new version of
// the same cloud file, and a file moved from one sync folder into another
// leaves the first folder's cloud and arrives in the second's at once.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { writeAccountDB, initArgs, startRun, waitFor, LONG } = require('./support');
const { syncedFolder, md5 } = require('./synced-folder');

// The temporary file an editor writes before it renames it over a.txt.
const saves = [
  { what: 'a hidden temporary file', temp: '.a.txt.swp' },
  { what: 'a temporary file in view, never reported', temp: 'a.txt.tmp' },
];

for (const save of saves) {
  test(`a safe save through ${save.what} is a new version of the same file`, async (t) => {
    const f = await syncedFolder(t);
    const before = await f.byName('/Sync/a.txt');
    const temp = f.at(save.temp);
    fs.writeFileSync(temp, 'alpha, saved by an editor\n');
    const later = new Date(Date.now() + 10000);
    fs.utimesSync(temp, later, later);
    fs.renameSync(temp, f.at('a.txt'));
    await f.agent.call('renameAnItem', temp, f.at('a.txt'));

    const now = await waitFor(async () => {
      const item = await f.byName('/Sync/a.txt');
      return item && item.currentVersion > before.currentVersion ? item : null;
    }, LONG, 'the new version');
    assert.strictEqual(now.fileId, before.fileId, 'the same cloud file');
    assert.strictEqual(now.md5, md5(f.at('a.txt')));
    assert.strictEqual(await f.byName(`/Sync/${save.temp}`), undefined);
    await f.waitSynced();
  });
}

test('a file moved into another sync folder leaves the first and arrives in the second', async (t) => {
  const { run, agent, peers } = await startRun(t);
  const c = peers.control;
  await c.setInterval({ interval: 1 });
  const folders = [];
  for (const [id, name] of [[3, 'One'], [4, 'Two']]) {
    const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name });
    await c.putFile({ parentId: root.fileId, name: `${name}.txt`, text: `in ${name}\n` });
    fs.mkdirSync(path.join(run.local, name));
    folders.push({ id, fileId: root.fileId, name, localPath: path.join(run.local, name), fileInfo: root });
  }
  writeAccountDB(run.dataDir, { userId: peers.userId, sessionId: peers.sessionId, settings: { syncTimeInterval: '0' }, folders });
  await agent.construct();
  assert.strictEqual((await agent.call('initialize', ...initArgs(peers, run.dataDir))).error, undefined);
  const from = path.join(run.local, 'One', 'One.txt');
  const to = path.join(run.local, 'Two', 'One.txt');
  await waitFor(() => fs.existsSync(from) && fs.existsSync(path.join(run.local, 'Two', 'Two.txt')), LONG, 'both folders down');
  const tree = async (i) => (await c.tree({ root: folders[i].fileId })).items;
  const original = (await tree(0)).find((i) => i.namePath === '/One/One.txt');

  fs.renameSync(from, to);
  await agent.call('renameAnItem', from, to);

  const arrived = await waitFor(async () => (await tree(1)).find((i) => i.namePath === '/Two/One.txt'), LONG,
    'the file in the second folder');
  assert.strictEqual(arrived.md5, md5(to));
  await waitFor(async () => (await c.item({ id: original.fileId })).item.status === 1, LONG,
    'the first folder\'s item in the recycle bin');
  assert.ok(fs.existsSync(to), 'the moved file stays');
});
