'use strict';
// Edits that used to stay local while the folder said it was in step: each
// case makes the change that was lost, and both sides must agree again
// while the engine runs, without a restart.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { startBuiltFolder, waitFor, md5, LONG } = require('./built-folder');

const CONFLICT = / \(conflict \d{4}-\d\d-\d\d \d{6}\)/;

test('edits reach the other side', async (t) => {
  const f = await startBuiltFolder(t, {
    build: async (c, rootId) => {
      const put = async (parentId, name) => (await c.putFile({ parentId, name, text: `${name} as synced\n` })).item;
      const dir = async (parentId, name) => (await c.mkdir({ parentId, name })).item;
      const dst = await dir(rootId, 'dst');
      const folder = await dir(rootId, 'F');
      const holder = await dir(rootId, 'P');
      return {
        renamed: await put(rootId, 'r.txt'), moved: await put(rootId, 'mv.txt'), dst,
        folder, inFolder: await put(folder.fileId, 'x.txt'),
        typeChanged: await put(rootId, 't.txt'), both: await put(rootId, 'c.txt'), holder,
      };
    },
  });
  const { c, agent, items } = f;
  const open = [];
  t.after(() => open.forEach((fd) => fs.closeSync(fd)));
  const held = (name) => f.tree().then((all) => all.find((i) => i.namePath === name));

  // Writes new content with a time after the download's.
  function edit(rel, text, fd) {
    if (fd === undefined) {
      fs.writeFileSync(f.at(rel), text);
    } else {
      fs.ftruncateSync(fd, 0);
      fs.writeSync(fd, text, 0);
    }
    const later = new Date(Date.now() + 10000);
    fs.utimesSync(f.at(rel), later, later);
  }
  const inCloudAs = (namePath, file) => waitFor(async () => {
    const item = await held(namePath);
    return item && item.md5 === md5(file) ? item : null;
  }, LONG, `${namePath} in the cloud as the local file`);
  // Until the route's request has reached the server (its answer may be held back).
  const sent = (route, match) => waitFor(async () => (await f.requests(route, match)).length > 0, LONG, route);
  // Until the engine's next look at the cloud has been asked and is held back.
  async function holdNextFetch() {
    await c.script({ target: 'pomelo:kelDepot.fileExHandler.getRedisFileModifyTime', delay: 3000 });
    await waitFor(async () => (await c.scripts({})).rules.length === 0, LONG, 'the fetch held back');
  }

  const cases = [
    {
      what: 'an edit noticed while a local rename waits for its answer',
      act: async () => {
        await c.script({ target: 'pomelo:kelDepot.fileHandler.rename', delay: 3000 });
        fs.renameSync(f.at('r.txt'), f.at('r2.txt'));
        await agent.call('renameAnItem', f.at('r.txt'), f.at('r2.txt'));
        await sent('kelDepot.fileHandler.rename', (b) => b.fid === items.renamed.fileId);
        edit('r2.txt', 'edited after the rename\n');
        await agent.call('newVersion', f.at('r2.txt'));
      },
      agree: () => inCloudAs('/Sync/r2.txt', f.at('r2.txt')),
    },
    {
      what: 'an edit noticed while a local move waits for its answer',
      act: async () => {
        await c.script({ target: 'pomelo:kelDepot.fileHandler.move', delay: 3000 });
        fs.renameSync(f.at('mv.txt'), f.at('dst/mv.txt'));
        await agent.call('renameAnItem', f.at('mv.txt'), f.at('dst/mv.txt'));
        await sent('kelDepot.fileHandler.move', (b) => b.fid === items.moved.fileId);
        edit('dst/mv.txt', 'edited after the move\n');
        await agent.call('newVersion', f.at('dst/mv.txt'));
      },
      agree: () => inCloudAs('/Sync/dst/mv.txt', f.at('dst/mv.txt')),
    },
    {
      what: 'a rename in the cloud inside a folder whose local rename waits',
      act: async () => {
        await holdNextFetch();
        await c.rename({ id: items.inFolder.fileId, name: 'y.txt' });
        fs.renameSync(f.at('F'), f.at('G'));
        await agent.call('renameAnItem', f.at('F'), f.at('G'));
      },
      agree: async () => {
        await waitFor(() => fs.existsSync(f.at('G/y.txt')), LONG, 'the cloud rename followed locally');
        assert.ok(!fs.existsSync(f.at('G/x.txt')));
        assert.strictEqual((await f.item(items.inFolder.fileId)).namePath, '/Sync/G/y.txt');
      },
    },
    {
      what: 'a local edit of a file another client turned into a folder',
      act: async () => {
        // Held open, so that the edit waits for the file to be closed.
        const fd = fs.openSync(f.at('t.txt'), 'r+');
        open.push(fd);
        edit('t.txt', 'edited here\n', fd);
        await agent.call('newVersion', f.at('t.txt'));
        await waitFor(() => f.statusOf(items.typeChanged.fileId) === '8', LONG, 'the edit recorded');
        await c.remove({ id: items.typeChanged.fileId });
        await c.mkdir({ parentId: f.root.fileId, name: 't.txt' });
      },
      agree: async () => {
        await waitFor(() => fs.existsSync(f.at('t.txt')) && fs.statSync(f.at('t.txt')).isDirectory(), LONG,
          'the folder made locally');
        const copy = await waitFor(() => fs.readdirSync(f.local).find((n) => /^t \(conflict /.test(n)), LONG,
          'the local content kept aside');
        assert.strictEqual(fs.readFileSync(f.at(copy), 'utf8'), 'edited here\n');
        await inCloudAs(`/Sync/${copy}`, f.at(copy));
        assert.strictEqual((await held('/Sync/t.txt')).type, 2);
      },
    },
    {
      what: 'the conflict copy of a file changed on both sides',
      act: async () => {
        edit('c.txt', 'changed here, unnoticed\n');
        await c.update({ id: items.both.fileId, text: 'changed in the cloud\n' });
      },
      agree: async () => {
        await waitFor(() => fs.readFileSync(f.at('c.txt'), 'utf8') === 'changed in the cloud\n', LONG,
          'the cloud edit downloaded');
        const copy = fs.readdirSync(f.local).find((n) => /^c \(conflict /.test(n));
        assert.ok(copy && CONFLICT.test(copy), 'the local edit kept aside');
        assert.strictEqual(fs.readFileSync(f.at(copy), 'utf8'), 'changed here, unnoticed\n');
        await inCloudAs(`/Sync/${copy}`, f.at(copy));
      },
    },
    {
      what: 'a folder that waited for its missing local parent once the parent is back',
      act: async () => {
        const away = path.join(f.run.dir, 'P-away');
        fs.renameSync(f.at('P'), away);
        const { item: q } = await c.mkdir({ parentId: items.holder.fileId, name: 'Q' });
        await waitFor(() => f.statusOf(q.fileId) === '15', LONG, 'the folder waiting for its parent');
        fs.renameSync(away, f.at('P'));
        await agent.call('createAnItem', f.at('P'));
      },
      agree: () => waitFor(() => fs.existsSync(f.at('P/Q')) && fs.statSync(f.at('P/Q')).isDirectory(), LONG,
        'the folder made below its parent'),
    },
  ];
  for (const k of cases) {
    await t.test(k.what, async () => {
      await k.act();
      await k.agree();
      await c.clearScripts({});
    });
  }
});
