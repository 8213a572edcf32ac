'use strict';
// Scripted raw answers of the Pomelo front: bytes that JSON.stringify would
// never write reach the client exactly as the rule gives them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withPeers, loggedInClient } = require('./helpers');

const CHANGES = 'kelDepot.fileHandler.getAllTouchedItemsByFolder';

test('raw answers and raw page items', async (t) => {
  const peers = await withPeers();
  t.after(() => peers.close());
  const client = await loggedInClient(peers);
  t.after(() => client.close());
  const { item: folder } = await peers.control.mkdir({ parentId: peers.topFolderId, name: 'Raw' });
  await peers.control.putFile({ parentId: folder.fileId, name: 'a.txt', text: 'a' });
  await peers.control.putFile({ parentId: folder.fileId, name: 'b.txt', text: 'b' });
  const ask = { sequence: '-1', folderId: folder.fileId, exIds: [], lastPath: '/0/' };

  await t.test('items go into the page byte for byte, at their place', async () => {
    const lone = '{"fileId":"9","fileName":"x\\ud800","size":99999999999999999999999}';
    await peers.control.script({
      target: `pomelo:${CHANGES}`,
      rawItems: [{ text: lone, at: 1 }, { base64: Buffer.from('{"fileName":"\xff"}', 'latin1').toString('base64') }],
    });
    const raw = await client.requestRaw(CHANGES, ask);
    const text = raw.toString('latin1');
    const at = text.indexOf(lone);
    assert.ok(at > 0, text);
    assert.ok(text.indexOf('"a.txt"') < at && at < text.indexOf('"b.txt"'), 'between the two items');
    assert.ok(raw.includes(Buffer.from([0x22, 0xff, 0x22])), 'the byte that is not UTF-8 as it was');
    assert.ok(text.endsWith('{"fileName":"\xff"}]}'), 'the last one at the end of the array');
    // Without the raw items the page is the normal answer.
    const plain = await client.request(CHANGES, ask);
    assert.deepEqual(plain.fileArr.map((i) => i.fileName), ['a.txt', 'b.txt']);
  });

  await t.test('a whole raw answer replaces the reply', async () => {
    await peers.control.script({ target: `pomelo:${CHANGES}`, rawReply: { text: '{"resultCode":0,"fileArr":[' } });
    const raw = await client.requestRaw(CHANGES, ask);
    assert.equal(raw.toString('utf8'), '{"resultCode":0,"fileArr":[');
  });
});
