'use strict';
// The codec of the pomelo-protocol package, as the front uses it. The package
// makes each of its buffers with `new Buffer(...)`, which Node.js deprecated:
// for the first 10,000 such calls of a process Node.js looks through the call
// stack to tell whether the call comes from a package, which costs more than
// the request it frames. So the package's own source is run here unchanged,
// with `Buffer` standing for a function that makes the same buffers on the
// current API: zero-filled for a size, a copy of bytes, the UTF-8 of a text.
const fs = require('fs');
const vm = require('vm');

function ByteArray(from) {
  return typeof from === 'number' ? Buffer.alloc(from) : Buffer.from(from);
}

function load() {
  const file = require.resolve('pomelo-protocol/lib/protocol.js');
  const run = vm.compileFunction(fs.readFileSync(file, 'utf8'),
    ['exports', 'require', 'module', '__filename', '__dirname', 'Buffer'], { filename: file });
  const module = { exports: {} };
  run.call(module.exports, module.exports, require, module, file, require('path').dirname(file), ByteArray);
  return module.exports;
}

module.exports = load();
