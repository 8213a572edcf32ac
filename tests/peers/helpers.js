'use strict';
// Shared set-up of the peers' own tests: one peers process in a fresh data directory.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startPeers } = require('./index');

async function withPeers(options = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-peers-test-'));
  const peers = await startPeers({ dataDir, ...options });
  const close = peers.close;
  peers.close = async () => {
    await close();
    fs.rmSync(dataDir, { recursive: true, force: true });
  };
  peers.ca = fs.readFileSync(path.join(dataDir, 'cacert.pem'));
  return peers;
}

module.exports = { withPeers };
