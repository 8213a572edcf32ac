'use strict';
// stopASync does not hold the script's thread while the folder's engine
// waits for the server: the engine's own waits end at once and what must
// wait for replies on their way waits elsewhere.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { waitFor, LONG } = require('./support');
const { syncedFolder, occurrences, SYNC_ID } = require('./synced-folder');

const MODIFY_TIME = 'kelDepot.fileExHandler.getRedisFileModifyTime';
// What the engine logs when the change query's answer (or its time-out) comes.
const ANSWERED = 'I AM HERE...\n';
const STOPPED = '------------stopASync----------------end\n';

test('stopASync returns while the server leaves a change query unanswered', async (t) => {
  const f = await syncedFolder(t);
  await f.c.script({ target: `pomelo:${MODIFY_TIME}`, noAnswer: true, times: -1 });
  const since = await f.requestCount();
  await f.agent.call('resumeASync', SYNC_ID);
  await waitFor(async () => (await f.c.requests({ since, route: MODIFY_TIME })).requests
    .some((r) => r.kind === 'request'), LONG, 'a change query');
  const answered = occurrences(f.agent.stdout, ANSWERED);

  await f.agent.call('stopASync', SYNC_ID);
  await f.agent.waitForOutput(new RegExp(STOPPED));
  // Before the stop returned, the query had neither an answer nor its time-out.
  const beforeStop = f.agent.stdout.slice(0, f.agent.stdout.indexOf(STOPPED));
  assert.strictEqual(occurrences(beforeStop, ANSWERED), answered);

  // The folder starts again once the stopped engine is gone, and syncs.
  await f.c.clearScripts({ target: `pomelo:${MODIFY_TIME}` });
  await f.agent.call('startASync', SYNC_ID);
  await f.c.putFile({ parentId: f.root.fileId, name: 'after.txt', text: 'after\n' });
  await waitFor(() => fs.existsSync(f.at('after.txt')), LONG, 'after.txt');
});
