'use strict';
// Rules that wait: one that lets some requests through before it serves, and
// one whose answer is held back until the test releases it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withPeers, request } = require('./helpers');

test('rules that pass requests first or hold their answer', async (t) => {
  const peers = await withPeers();
  t.after(() => peers.close());
  const c = peers.control;
  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  const { item: file } = await c.putFile({ parentId: root.fileId, name: 'a.txt', text: 'alpha' });
  const ask = () => request(peers, `/keldepot/getOriginFileUrl.do?fileId=${file.fileId}&version=1`);

  await t.test('"after" lets that many matching requests pass untouched', async () => {
    await c.script({ target: 'http:/keldepot/getOriginFileUrl.do', after: 2, status: 500, body: 'refused' });
    const statuses = [];
    for (let i = 0; i < 4; i++) statuses.push((await ask()).status);
    assert.deepEqual(statuses, [200, 200, 500, 200]);
    await assert.rejects(c.script({ target: 'http:/download', after: -1 }), /after/);
  });

  await t.test('"answerOnRelease" gives the answer only at release', async () => {
    await c.script({ target: 'http:/keldepot/getOriginFileUrl.do', answerOnRelease: true });
    const before = (await c.requests({ kind: 'http' })).requests.length;
    let settled = false;
    const pending = ask().then((r) => { settled = true; return r; });
    await c.waitFor(async () => (await c.requests({ kind: 'http', since: before })).requests.length > 0,
      { what: 'the held request' });
    assert.equal(settled, false);
    const [held] = (await c.requests({ kind: 'http', since: before })).requests;
    assert.equal(held.closed, undefined, 'a request that lasts has not closed');
    assert.equal((await c.release()).released, 1);
    const reply = await pending;
    assert.equal(reply.status, 200);
    assert.equal(reply.json.success, true);
    const done = await c.waitFor(async () => {
      const [entry] = (await c.requests({ kind: 'http', since: before })).requests;
      return entry.closed !== undefined && entry;
    }, { what: 'the end of the reply noted' });
    assert.ok(done.closed >= held.time);
  });
});
