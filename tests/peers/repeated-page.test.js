'use strict';
// A scripted server that repeats its first page of changes whatever page is
// asked for.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withPeers, loggedInClient } = require('./helpers');

const CHANGES = 'kelDepot.fileHandler.getAllTouchedItemsByFolder';

test('the first page again for every page asked for', async (t) => {
  const peers = await withPeers();
  t.after(() => peers.close());
  const client = await loggedInClient(peers);
  t.after(() => client.close());
  const { item: folder } = await peers.control.mkdir({ parentId: peers.topFolderId, name: 'Many' });
  const calls = [];
  for (let i = 0; i < 1001; i += 1) calls.push({ name: 'putFile', body: { parentId: folder.fileId, name: `f${i}`, text: '' } });
  await peers.control.batch({ calls });
  const ask = { sequence: '-1', folderId: folder.fileId, exIds: [] };
  const first = await client.request(CHANGES, { ...ask, lastPath: '/0/' });
  assert.equal(first.fileArr.length, 1000);
  const lastPath = first.fileArr[999].path;

  await peers.control.script({ target: `pomelo:${CHANGES}`, ignoreLastPath: true, times: 2 });
  for (let i = 0; i < 2; i += 1) {
    const again = await client.request(CHANGES, { ...ask, lastPath });
    assert.deepEqual(again.fileArr.map((x) => x.fileId), first.fileArr.map((x) => x.fileId));
  }
  const next = await client.request(CHANGES, { ...ask, lastPath });
  assert.deepEqual(next.fileArr.map((x) => x.fileName), ['f1000'], 'without the rule: the page after it');
  const sent = (await peers.control.requests({ route: CHANGES })).requests.filter((r) => r.kind === 'request');
  assert.equal(sent[1].body.lastPath, lastPath, 'the request is logged as it was sent');
});
