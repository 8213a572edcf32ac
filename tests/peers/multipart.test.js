'use strict';
// The form parse of the upload posts: fields by name, their text decoded as
// UTF-8, file parts as views of the body's bytes.
const test = require('node:test');
const assert = require('node:assert/strict');
const { parseMultipart } = require('./http-api');

const part = (boundary, disposition, data, extra = '') =>
  Buffer.concat([Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; ${disposition}\r\n${extra}\r\n`), Buffer.from(data), Buffer.from('\r\n')]);
const end = (boundary) => Buffer.from(`--${boundary}--\r\n`);
const binary = Buffer.from([0x2d, 0x2d, 0x62, 0x00, 0x0d, 0x0a, 0x2d, 0x2d, 0x63, 0xff, 0x0d, 0x0a, 0x0d, 0x0a, 0xe4, 0xb8]);

function shown(fields) {
  const out = {};
  for (const k of Object.keys(fields)) {
    const f = fields[k];
    out[k] = { value: f.value, hex: f.data.toString('hex'), filename: f.filename };
  }
  return out;
}

test('multipart forms: fields, file parts and what ends a form', () => {
  const cases = [
    {
      what: 'fields and a file part holding CRLF, dashes, the boundary without its CRLF and bytes that are not UTF-8',
      type: 'multipart/form-data; boundary=b',
      body: Buffer.concat([part('b', 'name="file"; filename="a.bin"', binary, 'Content-Type: application/octet-stream\r\n'),
        part('b', 'name="sid"', 'abc'), part('b', 'name="fileName"', 'a.bin'), end('b')]),
      fields: {
        file: { value: binary.toString('utf8'), hex: binary.toString('hex'), filename: 'a.bin' },
        sid: { value: 'abc', hex: '616263', filename: undefined },
        fileName: { value: 'a.bin', hex: '612e62696e', filename: undefined },
      },
    },
    {
      what: 'a name, a file name and a value in UTF-8',
      type: 'multipart/form-data; boundary=------------------------0fb3ac086d673aa4',
      body: Buffer.concat([part('------------------------0fb3ac086d673aa4', 'name="file"; filename="\u4e2d\u6587.txt"', 'x'),
        part('------------------------0fb3ac086d673aa4', 'name="n\u00e9"', '\u00e9t\u00e9'), end('------------------------0fb3ac086d673aa4')]),
      fields: {
        file: { value: 'x', hex: '78', filename: '\u4e2d\u6587.txt' },
        'n\u00e9': { value: '\u00e9t\u00e9', hex: 'c3a974c3a9', filename: undefined },
      },
    },
    {
      what: 'a quoted boundary that is not ASCII (its UTF-8 bytes are the delimiter)',
      type: 'multipart/form-data; boundary="b\u00e9"',
      body: Buffer.concat([part('b\u00e9', 'name="a"', '1'), end('b\u00e9')]),
      fields: { a: { value: '1', hex: '31', filename: undefined } },
    },
    {
      what: 'a part without a disposition is passed over; the closing delimiter ends the form',
      type: 'multipart/form-data; boundary=b',
      body: Buffer.concat([Buffer.from('preamble\r\n--b\r\nContent-Type: text/plain\r\n\r\nnobody\r\n'), part('b', 'name="a"', '1'), end('b'),
        part('b', 'name="late"', '2')]),
      fields: { a: { value: '1', hex: '31', filename: undefined } },
    },
    {
      what: 'a form without its last delimiter keeps what came whole before it',
      type: 'multipart/form-data; boundary=b',
      body: Buffer.concat([part('b', 'name="a"', '1'), Buffer.from('--b\r\nContent-Disposition: form-data; name="b"')]),
      fields: { a: { value: '1', hex: '31', filename: undefined } },
    },
    { what: 'a part that never ends', type: 'multipart/form-data; boundary=b', body: Buffer.from('--b\r\nContent-Disposition: form-data; name="a"\r\n\r\n1'),
      throws: /unterminated multipart part/ },
    { what: 'no boundary', type: 'multipart/form-data', body: end('b'), throws: /no multipart boundary/ },
  ];
  for (const k of cases) {
    if (k.throws) assert.throws(() => parseMultipart(k.body, k.type), k.throws, k.what);
    else assert.deepEqual(shown(parseMultipart(k.body, k.type)), k.fields, k.what);
  }
});
