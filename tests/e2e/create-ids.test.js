'use strict';
// A folder create that the server answers as a success, but without an id
// of a new folder of its own, is a refused create: the row takes its refused
// state with one failed-files row, the create is not sent again, and nothing
// of the folder goes up into whatever item the id names.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { startBuiltFolder, waitFor, LONG } = require('./built-folder');

const CREATE_DIR = 'kelDepot.fileHandler.createDir';

test('folder creates answered without a usable id', async (t) => {
  const f = await startBuiltFolder(t, {
    build: async (c, rootId) => ({ other: (await c.mkdir({ parentId: rootId, name: 'other' })).item }),
  });
  const { c, agent, items, root } = f;
  const cases = [
    { what: 'a success without any id', name: 'no-id', reply: () => ({ resultCode: 0 }) },
    { what: 'a success with the id -1', name: 'minus', reply: () => ({ resultCode: 0, did: '-1' }) },
    { what: 'the name taken, with the sync folder\'s own id', name: 'rooted',
      reply: () => ({ resultCode: 10004, did: String(root.fileId) }) },
    { what: 'a success with the id of another folder', name: 'borrowed',
      reply: () => ({ resultCode: 0, fileInfo: { fileId: String(items.other.fileId) } }) },
  ];
  for (const [i, k] of cases.entries()) {
    await t.test(k.what, async () => {
      const failed = f.failedRows().split('\n').filter(Boolean).length;
      await c.script({ target: `pomelo:${CREATE_DIR}`, match: { dirName: k.name }, reply: k.reply(), times: -1 });
      fs.mkdirSync(f.at(k.name));
      fs.writeFileSync(f.at(`${k.name}/inner-${k.name}.txt`), `inside ${k.name}\n`);
      await agent.call('createAnItem', f.at(k.name));
      await waitFor(() => f.query(`select l_status from halvo_files where path='./Sync/${k.name}'`) === '30',
        LONG, 'the refused create');
      // A later upload shows that the passes after the refusal went by.
      await f.uploadNew(`z-after-${i}.txt`, `after ${i}\n`);
      assert.strictEqual((await f.requests(CREATE_DIR, (b) => b.dirName === k.name)).length, 1, 'sent once');
      const names = (await f.tree()).map((item) => item.fileName);
      assert.ok(!names.includes(`inner-${k.name}.txt`), 'nothing of the folder went up');
      const rows = f.failedRows().split('\n').filter(Boolean);
      assert.strictEqual(rows.length, failed + 1, 'one failed-files row');
      assert.strictEqual(rows[rows.length - 1], '30\t1');
      assert.strictEqual(f.statusOf(items.other.fileId), '0', 'the other folder keeps its row');
      assert.strictEqual(f.query(`select count(*) from halvo_files where fileId=${Number(root.fileId)}`), '1');
    });
  }
});
