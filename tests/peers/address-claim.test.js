'use strict';
// Test processes side by side each take a loopback address of their own. A
// Pomelo front that is down keeps its address: a second peers process that
// asks for it is refused, and the first front comes up again where it was.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withPeers, loggedInClient } = require('./helpers');

test('a front that is down keeps its address from other peers processes', async (t) => {
  const first = await withPeers();
  let second = null;
  t.after(async () => {
    if (second) await second.close();
    await first.close();
  });
  await first.control.pomeloDown({ mode: 'refuse' });

  await assert.rejects(async () => { second = await withPeers({ address: first.address }); });

  await first.control.pomeloUp();
  const client = await loggedInClient(first);
  client.close();
});
