'use strict';
// A sync folder removed and added again under the same sync id starts from
// a new folder database: its files go up into the new cloud folder, and the
// old database is kept aside, not reused.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { waitFor, LONG } = require('./support');
const { startUpFolder } = require('./up-folder');

test('a local folder added again under the same sync id goes up again', async (t) => {
  const { run, agent, peers, c, up } = await startUpFolder(t, [7]);

  const ready = async (since) => (await c.endpointQueries({ kind: 'alert', since })).queries
    .map((q) => q.decoded).find((x) => x.action === 'syncUpReady');
  // Both files in the cloud folder made for Up inside the destination.
  const uploaded = async (id, destination) => {
    const names = (await c.tree({ root: id })).items.map((i) => i.namePath);
    const top = `/${destination.fileName}/Up`;
    return names.includes(`${top}/one.txt`) && names.includes(`${top}/inner/two.txt`);
  };
  const addInto = async (destination, createTime) => {
    const since = (await c.endpointQueries({})).queries.length;
    await agent.call('addASync', 7, true, JSON.stringify(destination), up, '[]', createTime, 0);
    const alert = await waitFor(() => ready(since), LONG, 'syncUpReady');
    const newId = alert.text.split('--')[0];
    await waitFor(() => uploaded(newId, destination), LONG, 'the uploads');
    return newId;
  };

  const { item: first } = await c.mkdir({ parentId: peers.topFolderId, name: 'First' });
  const firstId = await addInto(first, 1234);
  await agent.call('removeASync', 7);
  await agent.waitForOutput(/------------removeASync----------------end\n/);

  const { item: second } = await c.mkdir({ parentId: peers.topFolderId, name: 'Second' });
  const secondId = await addInto(second, 1235);
  assert.notStrictEqual(secondId, firstId);
  assert.ok(await uploaded(firstId, first), 'the first cloud folder is left as it was');
  const aside = fs.readdirSync(run.dataDir).filter((n) => n.startsWith('data7.sqlite.'));
  assert.strictEqual(aside.filter((n) => /^data7\.sqlite\.old-\d{8}-\d{6}$/.test(n)).length, 1, aside.join(' '));
});
