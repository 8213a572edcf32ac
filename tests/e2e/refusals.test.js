'use strict';
// A local rename, move or folder create that the server refuses with a code
// of its own is recorded as refused, with one failed-files row, and is not
// sent again; the rest of the folder's work goes on. Moves of one pass go
// out shallowest first, so an inverted hierarchy converges.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { startBuiltFolder, waitFor, LONG } = require('./built-folder');

const RENAME = 'kelDepot.fileHandler.rename';
const MOVE = 'kelDepot.fileHandler.move';
const CREATE_DIR = 'kelDepot.fileHandler.createDir';

test('refusals the reply table does not name', async (t) => {
  const f = await startBuiltFolder(t, {
    build: async (c, rootId) => {
      const { item: r } = await c.putFile({ parentId: rootId, name: 'r.txt', text: 'rename me\n' });
      const { item: m } = await c.mkdir({ parentId: rootId, name: 'm' });
      const { item: mv } = await c.putFile({ parentId: m.fileId, name: 'mv.txt', text: 'move me\n' });
      await c.mkdir({ parentId: rootId, name: 'dst' });
      const { item: p } = await c.mkdir({ parentId: rootId, name: 'p' });
      const { item: q } = await c.mkdir({ parentId: p.fileId, name: 'q' });
      return { r, mv, p, q };
    },
  });
  const { c, agent, items } = f;
  const failedBefore = () => f.failedRows().split('\n').filter(Boolean).length;

  // Every case refuses for good; what the folder does next is what a later
  // upload (whose path sorts after the refused item's) shows.
  const cases = [
    {
      what: 'a rename refused as a name the server forbids',
      script: () => ({ target: `pomelo:${RENAME}`, match: { fid: items.r.fileId }, reply: { resultCode: 312 }, times: -1 }),
      act: async () => {
        fs.renameSync(f.at('r.txt'), f.at('r:2.txt'));
        await agent.call('renameAnItem', f.at('r.txt'), f.at('r:2.txt'));
      },
      row: () => f.statusOf(items.r.fileId), state: '22',
      sent: () => f.requests(RENAME, (b) => b.fid === items.r.fileId),
    },
    {
      what: 'a move refused because the name is taken',
      script: () => ({ target: `pomelo:${MOVE}`, match: { fid: items.mv.fileId }, reply: { resultCode: 311 }, times: -1 }),
      act: async () => {
        fs.renameSync(f.at('m/mv.txt'), f.at('dst/mv.txt'));
        await agent.call('renameAnItem', f.at('m/mv.txt'), f.at('dst/mv.txt'));
      },
      row: () => f.statusOf(items.mv.fileId), state: '23',
      sent: () => f.requests(MOVE, (b) => b.fid === items.mv.fileId),
    },
    {
      what: 'a folder create refused',
      script: () => ({ target: `pomelo:${CREATE_DIR}`, match: { dirName: 'bad' }, reply: { resultCode: 313 }, times: -1 }),
      act: async () => {
        fs.mkdirSync(f.at('bad'));
        await agent.call('createAnItem', f.at('bad'));
      },
      row: () => f.query("select l_status from halvo_files where path='./Sync/bad'"), state: '30',
      sent: () => f.requests(CREATE_DIR, (b) => b.dirName === 'bad'),
    },
  ];
  for (const [i, k] of cases.entries()) {
    await t.test(k.what, async () => {
      const failed = failedBefore();
      await c.script(k.script());
      await k.act();
      await waitFor(() => k.row() === k.state, LONG, `state ${k.state}`);
      await f.uploadNew(`z-after-${i}.txt`, `after refusal ${i}\n`);
      assert.strictEqual((await k.sent()).length, 1, 'sent once, not again');
      const rows = f.failedRows().split('\n').filter(Boolean);
      assert.strictEqual(rows.length, failed + 1, 'one failed-files row');
      assert.strictEqual(rows[rows.length - 1], `${k.state}\t1`);
    });
  }

  await t.test('a refused folder renamed locally is created under its new name', async () => {
    fs.renameSync(f.at('bad'), f.at('good'));
    await agent.call('renameAnItem', f.at('bad'), f.at('good'));
    const item = await waitFor(() => f.byName('/Sync/good'), LONG, 'the folder in the cloud');
    assert.strictEqual(item.type, 2);
    await waitFor(() => f.query("select l_status from halvo_files where path='./Sync/good'") === '0', LONG,
      'the row synced');
  });

  await t.test('an inverted hierarchy converges', async () => {
    // Both moves are recorded before the engine's next pass.
    await c.script({ target: 'pomelo:kelDepot.fileExHandler.getRedisFileModifyTime', delay: 3000 });
    fs.renameSync(f.at('p/q'), f.at('q'));
    fs.renameSync(f.at('p'), f.at('q/p'));
    await agent.call('renameAnItem', f.at('p/q'), f.at('q'));
    await agent.call('renameAnItem', f.at('p'), f.at('q/p'));
    await waitFor(async () => {
      const p = await f.item(items.p.fileId);
      const q = await f.item(items.q.fileId);
      return q.parentId === f.root.fileId && p.parentId === items.q.fileId;
    }, LONG, 'q at the top and p below it in the cloud');
    await waitFor(() => f.statusOf(items.p.fileId) === '0' && f.statusOf(items.q.fileId) === '0', LONG,
      'both rows synced');
  });
});
