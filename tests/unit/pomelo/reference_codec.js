// Encodes and decodes Pomelo packages and messages with the pomelo-protocol
// package, so the C++ codec is compared with an implementation we did not
// write. Reads a JSON array of cases on stdin and prints a JSON array of
// results.
//   encode: {kind:"package", type, body:hex} or
//           {kind:"message", type, id, compressRoute, route (text or code), body:text}  -> hex
//   decode: {kind:"package"|"message", hex} -> the fields above
'use strict';
const { Package, Message } = require('pomelo-protocol');

const mode = process.argv[2];
const cases = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const hex = (b) => Buffer.from(b).toString('hex');

const out = cases.map((c) => {
  if (mode === 'encode') {
    if (c.kind === 'package') {
      return hex(Package.encode(c.type, c.body ? Buffer.from(c.body, 'hex') : undefined));
    }
    return hex(Message.encode(c.id, c.type, c.compressRoute, c.route, Buffer.from(c.body, 'utf8')));
  }
  const bytes = Buffer.from(c.hex, 'hex');
  if (c.kind === 'package') {
    let pkgs = Package.decode(bytes);
    if (!Array.isArray(pkgs)) pkgs = [pkgs];
    return pkgs.map((p) => ({ type: p.type, body: p.body ? hex(p.body) : '' }));
  }
  const m = Message.decode(bytes);
  return { type: m.type, id: m.id, compressRoute: m.compressRoute, route: m.route,
           body: Buffer.from(m.body).toString('utf8') };
});
process.stdout.write(JSON.stringify(out));
