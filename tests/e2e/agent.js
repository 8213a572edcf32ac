'use strict';
// The process that loads the add-on for an end-to-end test. The add-on loads
// once per process and its engine writes its diagnostics to this process's
// stdout, so each test drives its own agent: commands arrive as JSON lines on
// stdin, answers leave as JSON lines on file descriptor 3, and stdout stays
// the engine's.
const fs = require('fs');
const path = require('path');
const readline = require('readline');

const addon = require(path.join(__dirname, '..', '..', 'build', 'halvosync.node'));
let object = null;

// Values JSON cannot carry.
function revive(value) {
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    if ('$symbol' in value) return Symbol(value.$symbol);
    if ('$bigint' in value) return BigInt(value.$bigint);
    if ('$function' in value) return () => {};
    if ('$throwingValueOf' in value) return { valueOf() { throw new Error(value.$throwingValueOf); } };
    if ('$undefined' in value) return undefined;
  }
  return value;
}

function answer(message) {
  fs.writeSync(3, JSON.stringify(message) + '\n');
}

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const command = JSON.parse(line);
  try {
    let value;
    if (command.op === 'construct') {
      object = new addon.HalvoSync();
      value = typeof object;
    } else if (command.op === 'callConstructor') {
      value = addon.HalvoSync() === undefined ? 'undefined' : 'something';
    } else if (command.op === 'call') {
      value = object[command.method](...(command.args || []).map(revive));
    } else if (command.op === 'exit') {
      answer({ id: command.id, value: null });
      process.exit(0);
    }
    answer({ id: command.id, value: value === undefined ? null : value });
  } catch (error) {
    answer({ id: command.id, error: { name: error.constructor.name, message: error.message } });
  }
});
lines.on('close', () => process.exit(0));
