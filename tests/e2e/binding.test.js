'use strict';
// The script class before and at its start: construction, argument checks,
// the desktop functions, and initialize against the simulated peers (the
// Pomelo session over TLS from inside node's process, the heartbeat).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { makeRun, writeAccountDB, Agent, initArgs, startPeers, waitForLogin } = require('./support');

test('the add-on before and at its start', async (t) => {
  const run = makeRun();
  const agent = new Agent();
  let peers;
  t.after(async () => {
    await agent.close();
    if (peers) await peers.close();
    run.remove();
  });

  await t.test('the constructor works only with new', async () => {
    assert.deepStrictEqual(await agent.send({ op: 'callConstructor' }), { id: 1, value: 'undefined' });
    assert.strictEqual((await agent.construct()).value, 'object');
  });

  await t.test('controller methods before initialize throw', async () => {
    for (const [method, args] of [['touch', [1]], ['startSync', []], ['removeASync', [1]],
      ['createAnItem', ['x']], ['settingChanged', []]]) {
      const r = await agent.call(method, ...args);
      assert.deepStrictEqual(r.error, { name: 'Error', message: 'HalvoSync is not initialized' }, method);
    }
  });

  await t.test('initialize refuses bad arguments and stores nothing', async () => {
    const s = (n) => Array.from({ length: n }, () => 'x');
    const cases = [
      { args: s(6), error: ['TypeError', '6: Wrong arguments'] },
      { args: [...s(6), 0], error: ['TypeError', '6: Wrong arguments'] },
      { args: [1, ...s(5), 0, true], error: ['TypeError', '0: Wrong arguments'] },
      { args: ['1', 's', 5, 'm', 'h', 'p', 0, true], error: ['TypeError', '2: Wrong arguments'] },
      { args: ['1', 's', 'd', 'm', 'h', null, 0, true], error: ['TypeError', '5: Wrong arguments'] },
      { args: ['1', 's', 'd', 'm', 'h', 'p', 0, 'true'], error: ['TypeError', '6: Wrong arguments'] },
      { args: ['1', 's', 'd', 'a/b', 'h', 'p', 0, true], error: ['TypeError', '3: Wrong arguments'] },
      { args: ['1', 's', 'd', '', 'h', 'p', 0, true], error: ['TypeError', '3: Wrong arguments'] },
      { args: ['1', 's', 'd', '..', 'h', 'p', 0, true], error: ['TypeError', '3: Wrong arguments'] },
      { args: ['1', 's', 'd', 'm', 'h', 'p', { $symbol: 'x' }, true], error: ['TypeError', /Symbol/] },
      { args: ['1', 's', 'd', 'm', 'h', 'p', 0, true, { $bigint: '5' }], error: ['TypeError', /BigInt/] },
      { args: ['1', 's', 'd', 'm', 'h', 'p', 0, true, 0, { $throwingValueOf: 'boom' }], error: ['Error', 'boom'] },
    ];
    for (const c of cases) {
      const r = await agent.call('initialize', ...c.args);
      assert.ok(r.error, JSON.stringify(c.args));
      assert.strictEqual(r.error.name, c.error[0], JSON.stringify(c.args));
      if (c.error[1] instanceof RegExp) assert.match(r.error.message, c.error[1]);
      else assert.strictEqual(r.error.message, c.error[1], JSON.stringify(c.args));
    }
    // Still not started.
    assert.strictEqual((await agent.call('touch')).error.message, 'HalvoSync is not initialized');
  });

  await t.test('desktop functions work before initialize and print their line first', async () => {
    const file = path.join(run.dir, 'free.txt');
    fs.writeFileSync(file, 'x');
    const before = agent.stdout.length;
    assert.strictEqual((await agent.call('fileIsLocked', file)).value, 0);
    const wrong = await agent.call('fileIsLocked', 3);
    assert.deepStrictEqual(wrong.error, { name: 'TypeError', message: '0: Wrong arguments' });
    await agent.waitForOutput(/HELLO FROM CPP MODULE[\s\S]*HELLO FROM CPP MODULE/);
    assert.ok(agent.stdout.slice(before).split('HELLO FROM CPP MODULE').length >= 3);

    // Another process holding the file open for writing.
    const holder = spawn(process.execPath, ['-e',
      `const fd = require('fs').openSync(${JSON.stringify(file)}, 'a'); console.log('open'); setInterval(() => {}, 1000);`],
    { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((r) => holder.stdout.once('data', r));
    try {
      assert.strictEqual((await agent.call('fileIsLocked', file)).value, 1);
    } finally {
      holder.kill();
    }

    assert.strictEqual((await agent.call('setFileAttrReadOnly', file, 2)).value, null);
    assert.strictEqual(fs.statSync(file).mode & 0o222, 0);
    await agent.call('setFileAttrReadOnly', file, 0);
    assert.notStrictEqual(fs.statSync(file).mode & 0o200, 0);
    assert.strictEqual((await agent.call('setFileAttrReadOnly', file, '1')).error.message, '1: Wrong arguments');

    await agent.call('notifyExplorer1', file, 8192, '42');
    await agent.waitForOutput(new RegExp(`notifyExplorer_1:${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}, 8192, 42`));
    for (const [args, message] of [[[1, 2, '3'], '0: Wrong arguments'], [['p', '2', '3'], '1: Wrong arguments'],
      [['p', 2, 3], '2: Wrong arguments']]) {
      assert.strictEqual((await agent.call('notifyExplorer1', ...args)).error.message, message);
    }
  });

  await t.test('initialize starts the engine and its session; a second one is refused', async () => {
    peers = await startPeers({ dataDir: run.dataDir });
    writeAccountDB(run.dataDir, { userId: peers.userId, sessionId: peers.sessionId });
    fs.writeFileSync(path.join(run.dataDir, 'SystemSetting.ini'), '[General]\r\nLanguage=en\r\n');
    // User id and session id come from the account database.
    const r = await agent.call('initialize', ...initArgs(peers, run.dataDir, { userId: '-1', sessionId: '' }));
    assert.strictEqual(r.error, undefined, JSON.stringify(r.error));
    assert.match(agent.stdout, /LANGUAGE-TYPE:1\n/);
    assert.match(agent.stdout, /99999999999999999999999999999999999\n0,0\n999999999999999999999999999999999999999999\n/);
    assert.match(agent.stdout, new RegExp(`begin getSyncFolders:${peers.userId}\\.\\.\\.`));
    assert.ok(fs.statSync(path.join(run.dataDir, 'trash')).isDirectory());
    assert.ok(fs.statSync(path.join(run.dataDir, 'log')).isDirectory());

    await agent.call('touch');
    await agent.waitForOutput(/_internalBEAT:1, networkingStat:0\n/);

    // The TLS session of the engine inside node's process logs in.
    await waitForLogin(peers, 60000);
    await agent.waitForOutput(/reconnected\.\.\.\.\n/);
    await agent.call('touch', 1);
    await agent.waitForOutput(/_internalBEAT:2, networkingStat:1\n/);

    const again = await agent.call('initialize', ...initArgs(peers, run.dataDir));
    assert.deepStrictEqual(again.error, { name: 'Error', message: 'HalvoSync is already initialized' });
  });
});
