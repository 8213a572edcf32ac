'use strict';
// The engine never asks the same thing again and again: a server that
// answers every page of changes with its first, full page ends the fetch
// as failed, once per cycle, and the folder's uploads go on; a cloud file
// whose local place holds a folder waits with a failed row instead of being
// fetched again every cycle.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { waitFor, LONG } = require('./support');
const { startSyncFolder } = require('./built-folder');

const TOUCHED = 'kelDepot.fileHandler.getAllTouchedItemsByFolder';
const MODIFY_TIME = 'kelDepot.fileExHandler.getRedisFileModifyTime';

const startFolder = (t, build) => startSyncFolder(t, { build });

const requests = async (c, route) => (await c.requests({ route })).requests.filter((r) => r.kind === 'request');

test('a server that repeats its full first page', async (t) => {
  const f = await startFolder(t, async (c, root) => {
    // Files the user may not download: the page is applied, nothing comes down.
    const calls = [];
    for (let i = 0; i < 1001; i += 1) {
      calls.push({ name: 'putFile', body: { parentId: root.fileId, name: `f${i}.txt`, text: '', actions: 3877 & ~0x20 } });
    }
    await c.batch({ calls });
    await c.script({ target: `pomelo:${TOUCHED}`, ignoreLastPath: true, times: -1 });
  });
  const file = path.join(f.local, 'up.txt');
  fs.writeFileSync(file, 'goes up anyway\n');
  await f.agent.call('createAnItem', file);

  // Each fetch starts with the first page; the loop shows as many requests
  // within one.
  const starts = async () => (await requests(f.c, TOUCHED)).filter((r) => r.body.lastPath === '/0/').length;
  await waitFor(async () => (await starts()) >= 4 || (await requests(f.c, TOUCHED)).length > 100, LONG,
    'several fetches');
  const sent = (await requests(f.c, TOUCHED)).length;
  const began = await starts();
  assert.ok(sent <= 2 * began + 1, `${sent} page requests in ${began} fetches`);
  await waitFor(async () => (await f.c.tree({ root: f.root.fileId })).items.some((i) => i.fileName === 'up.txt'),
    LONG, 'the upload');
  // The first page is applied; what lies beyond it cannot be had from this server.
  assert.strictEqual(f.query('select count(*) from halvo_files where l_status=10'), '1000');
  assert.match(f.agent.stdout, /the server sent the page after [^\n]* again/);
});

test('cloud files whose local places hold folders', async (t) => {
  const f = await startFolder(t, async (c, root) => {
    await c.putFile({ parentId: root.fileId, name: 'a.txt', text: 'a\n' });
  });
  await waitFor(() => fs.existsSync(path.join(f.local, 'a.txt')), LONG, 'a.txt');
  // The folders are made without a word to the engine; the files come from a collaborator.
  for (const name of ['x', 'y']) {
    fs.mkdirSync(path.join(f.local, name));
    fs.writeFileSync(path.join(f.local, name, 'inside.txt'), `mine in ${name}\n`);
  }
  const { item: x } = await f.c.putFile({ parentId: f.root.fileId, name: 'x', text: 'cloud x\n' });
  const { item: y } = await f.c.putFile({ parentId: f.root.fileId, name: 'y', text: 'cloud y\n' });

  const fetched = async (item) => (await f.c.requests({ kind: 'http' })).requests
    .filter((r) => r.path === '/keldepot/getOriginFileUrl.do' && r.query.fileId === String(item.fileId)).length;
  await waitFor(() => f.query(`select count(*) from halvo_files where fileId in (${x.fileId}, ${y.fileId})`) === '2',
    LONG, 'the rows of x and y');
  const cycles = async () => (await requests(f.c, MODIFY_TIME)).length;
  const from = await cycles();
  await waitFor(async () => (await cycles()) >= from + 6 || (await fetched(x)) > 3, LONG, 'several cycles');
  assert.ok((await fetched(x)) <= 1, `x fetched ${await fetched(x)} times`);
  assert.strictEqual(f.query('select count(*) from failed_files where flag=0 and l_status=19'), '2',
    'a failed row each');

  await t.test('the cloud file renamed: it comes down at its new place, the folder stays', async () => {
    await f.c.rename({ id: x.fileId, name: 'x-cloud' });
    await waitFor(() => fs.existsSync(path.join(f.local, 'x-cloud')), LONG, 'x-cloud');
    assert.strictEqual(fs.readFileSync(path.join(f.local, 'x-cloud'), 'utf8'), 'cloud x\n');
    assert.strictEqual(fs.readFileSync(path.join(f.local, 'x', 'inside.txt'), 'utf8'), 'mine in x\n');
  });

  await t.test('the local folder gone: the file comes down', async () => {
    fs.rmSync(path.join(f.local, 'y'), { recursive: true });
    await waitFor(() => fs.existsSync(path.join(f.local, 'y')) && fs.statSync(path.join(f.local, 'y')).isFile(),
      LONG, 'y downloaded');
    assert.strictEqual(fs.readFileSync(path.join(f.local, 'y'), 'utf8'), 'cloud y\n');
  });
});
