'use strict';
// The status texts the desktop application receives never say
// "Synchronized" while work waits: not before the session has logged in,
// not while a move waits for its answer; and a refusal recorded for good is
// reported once, by name, and counted among the failed items.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { writeAccountDB, initArgs, startRun, waitFor, LONG } = require('./support');
const { startBuiltFolder, SYNC_ID } = require('./built-folder');

// The texts are in the user's language: Chinese unless the desktop
// application's settings say English.
const IDLE = ['Synchronized', '已同步'];
const isIdle = (text) => IDLE.includes(text);

async function texts(c, since = 0) {
  return (await c.endpointQueries({ kind: 'setSyncStatus', since })).queries.filter((q) => q.decoded.task === SYNC_ID);
}

test('before the first login the idle word is the waiting header', async (t) => {
  const { run, agent, peers } = await startRun(t);
  const c = peers.control;
  const { item: root } = await c.mkdir({ parentId: peers.topFolderId, name: 'Sync' });
  await c.putFile({ parentId: root.fileId, name: 'later.txt', text: 'later\n' });
  const local = path.join(run.local, 'Sync');
  fs.mkdirSync(local);
  writeAccountDB(run.dataDir, {
    userId: peers.userId, sessionId: peers.sessionId, settings: { syncTimeInterval: '0' },
    folders: [{ id: SYNC_ID, fileId: root.fileId, name: 'Sync', localPath: local, fileInfo: root }],
  });
  await c.pomeloDown({ mode: 'refuse' });
  await agent.construct();
  assert.strictEqual((await agent.call('initialize', ...initArgs(peers, run.dataDir))).error, undefined);
  const offline = await waitFor(async () => {
    const sent = await texts(c);
    return sent.length >= 2 ? sent : null;
  }, LONG, 'texts while the session is down');
  assert.deepStrictEqual(offline.filter((q) => isIdle(q.decoded.text)), [], 'no idle word before the login');
  assert.ok(offline.some((q) => /^(Waiting for sync\.\.\.\.\.|等待同步\.\.\.\.\.\. )$/.test(q.decoded.text)),
    JSON.stringify(offline.map((q) => q.decoded.text)));

  await c.pomeloUp();
  await waitFor(() => fs.existsSync(path.join(local, 'later.txt')), LONG, 'the download after the login');
});

test('waiting and refused work in the status', async (t) => {
  const f = await startBuiltFolder(t, {
    build: async (c, rootId) => {
      const { item: dst } = await c.mkdir({ parentId: rootId, name: 'dst' });
      const { item: mv } = await c.putFile({ parentId: rootId, name: 'mv.txt', text: 'move me\n' });
      const { item: ren } = await c.putFile({ parentId: rootId, name: 'ren.txt', text: 'rename me\n' });
      const { item: del } = await c.putFile({ parentId: rootId, name: 'del.txt', text: 'keep me\n' });
      return { dst, mv, ren, del };
    },
  });
  const { c, agent, items } = f;
  const errors = async (name) =>
    (await c.endpointQueries({ kind: 'handleError' })).queries.filter((q) => q.decoded.err === name);

  await t.test('a move waiting for its answer is counted with the renames', async () => {
    const delay = 4000;
    await c.script({ target: 'pomelo:kelDepot.fileHandler.move', delay });
    const since = (await c.endpointQueries({})).queries.length;
    fs.renameSync(f.at('mv.txt'), f.at('dst/mv.txt'));
    await agent.call('renameAnItem', f.at('mv.txt'), f.at('dst/mv.txt'));
    await waitFor(async () => (await f.item(items.mv.fileId)).parentId === items.dst.fileId, LONG, 'the move');
    const [sent] = await f.requests('kelDepot.fileHandler.move');
    // Texts that reached the endpoint before the server could answer. Until
    // the engine has taken the notice it may still be idle; from its first
    // text that counts the move on, it is not.
    const before = (await texts(c, since)).filter((q) => q.time < sent.time + delay).map((q) => q.decoded.text);
    const counted = before.findIndex((text) => /To rename:1|待重命名:1/.test(text));
    assert.ok(counted >= 0, JSON.stringify(before));
    assert.ok(!before.slice(counted).some(isIdle), JSON.stringify(before));
  });

  const refusals = [
    {
      what: 'a refused rename is reported once as CANT_RENAME', error: 'CANT_RENAME',
      route: 'kelDepot.fileHandler.rename', fileId: items.ren.fileId, state: '22',
      act: async () => {
        fs.renameSync(f.at('ren.txt'), f.at('ren2.txt'));
        await agent.call('renameAnItem', f.at('ren.txt'), f.at('ren2.txt'));
      },
    },
    {
      what: 'a refused delete is reported once as CANT_DELETE', error: 'CANT_DELETE',
      route: 'kelDepot.fileHandler.deleteByIds', fileId: items.del.fileId, state: '21',
      act: async () => {
        fs.unlinkSync(f.at('del.txt'));
        await agent.call('removeAnItem', f.at('del.txt'));
      },
    },
  ];
  for (const [i, k] of refusals.entries()) {
    await t.test(k.what, async () => {
      await c.script({ target: `pomelo:${k.route}`, reply: { resultCode: 12 } });
      const failed = f.failedRows().split('\n').filter(Boolean).length;
      await k.act();
      await waitFor(() => f.statusOf(k.fileId) === k.state, LONG, `state ${k.state}`);
      const since = (await c.endpointQueries({})).queries.length;
      // The folder goes on, and its texts count the refusal.
      await f.uploadNew(`after-${i}.txt`, `after ${i}\n`);
      assert.strictEqual((await errors(k.error)).length, 1);
      assert.deepStrictEqual(f.failedRows().split('\n').filter(Boolean).slice(failed), [`${k.state}\t1`]);
      await waitFor(async () => (await texts(c, since)).some((q) => q.decoded.failed === failed + 1), LONG,
        'a text that counts the refusal');
    });
  }
});
