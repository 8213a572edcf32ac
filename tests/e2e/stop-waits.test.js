'use strict';
// stopASync does not hold the script's thread while the folder's engine
// waits for the server: the engine's own waits end at once and what must
// wait for replies on their way waits elsewhere.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { waitFor, LONG } = require('./support');
const { syncedFolder, occurrences, SYNC_ID } = require('./synced-folder');

const MODIFY_TIME = 'kelDepot.fileExHandler.getRedisFileModifyTime';
// What the engine logs when the change query's answer (or its time-out) comes.
const ANSWERED = 'I AM HERE...\n';
const STOPPED = '------------stopASync----------------end\n';
// What it logs once a stopped engine has closed its folder databases.
const CLOSED = '============the storage has been stoped';

// Bytes the process has read so far, files and sockets alike.
const bytesRead = (pid) => Number(/^rchar: (\d+)$/m.exec(fs.readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);
// Whether the process holds the file open.
const holdsOpen = (pid, file) => fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
  try { return fs.readlinkSync(path.join(`/proc/${pid}/fd`, fd)) === file; } catch { return false; }
});

// The change query is left unanswered and the folder is stopped.
async function stopWhileAQueryWaits(f) {
  await f.c.script({ target: `pomelo:${MODIFY_TIME}`, noAnswer: true, times: -1 });
  const since = await f.requestCount();
  await f.agent.call('resumeASync', SYNC_ID);
  await waitFor(async () => (await f.c.requests({ since, route: MODIFY_TIME })).requests
    .some((r) => r.kind === 'request'), LONG, 'a change query');
  const answered = occurrences(f.agent.stdout, ANSWERED);
  const stops = occurrences(f.agent.stdout, STOPPED);
  await f.agent.call('stopASync', SYNC_ID);
  await waitFor(() => occurrences(f.agent.stdout, STOPPED) > stops, LONG, 'the end of stopASync');
  return answered;
}

test('stopASync returns while the server leaves a change query unanswered', async (t) => {
  const f = await syncedFolder(t);
  const answered = await stopWhileAQueryWaits(f);
  // Before the stop returned, the query had neither an answer nor its time-out.
  const beforeStop = f.agent.stdout.slice(0, f.agent.stdout.indexOf(STOPPED));
  assert.strictEqual(occurrences(beforeStop, ANSWERED), answered);

  // The folder starts again once the stopped engine is gone, and syncs.
  await f.c.clearScripts({ target: `pomelo:${MODIFY_TIME}` });
  await f.agent.call('startASync', SYNC_ID);
  await f.c.putFile({ parentId: f.root.fileId, name: 'after.txt', text: 'after\n' });
  await waitFor(() => fs.existsSync(f.at('after.txt')), LONG, 'after.txt');
});

test('stopASync returns while the scan hashes a large file', async (t) => {
  const f = await syncedFolder(t);
  await f.agent.stopFolder(SYNC_ID);
  // Sparse, it takes no room, yet its digest reads every byte; its new
  // time makes the start scan read it.
  const big = 8 * 2 ** 30;
  fs.truncateSync(f.at('a.txt'), big);
  const later = new Date(Date.now() + 10000);
  fs.utimesSync(f.at('a.txt'), later, later);
  const row = f.rows("path = './Sync/a.txt'");
  const pid = f.agent.child.pid;
  const readBefore = bytesRead(pid);

  await f.agent.call('startASync', SYNC_ID);
  await waitFor(() => holdsOpen(pid, f.at('a.txt')), LONG, 'the digest of a.txt');
  const closed = occurrences(f.agent.stdout, CLOSED);
  await f.agent.call('stopASync', SYNC_ID);
  // The stop returned before the digest had read the file to its end.
  assert.ok(bytesRead(pid) - readBefore < big, `${bytesRead(pid) - readBefore} bytes read`);

  // The unfinished digest recorded nothing: the next scan reads it again.
  await waitFor(() => occurrences(f.agent.stdout, CLOSED) > closed, LONG, 'the engine closed');
  assert.strictEqual(f.rows("path = './Sync/a.txt'"), row);
});

test('the process ends cleanly while a stopped engine still closes', async (t) => {
  const f = await syncedFolder(t);
  await stopWhileAQueryWaits(f);
  assert.strictEqual(occurrences(f.agent.stdout, CLOSED), 0);
  await f.agent.send({ op: 'exit' });
  assert.deepStrictEqual(await f.agent.exited, { code: 0, signal: null });
});
