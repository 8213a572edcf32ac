'use strict';
// The desktop application's local endpoint: answers every query with 200 and an
// empty body, and records the decoded setSyncStatus, alert and handleError queries.
const http = require('http');
const { sendReply, beforeReply } = require('./http-reply');

// Percent-decoding of UTF-8 bytes; either hex case; a stray '%' stays as it is.
function decodeComponent(text) {
  const bytes = [];
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '%' && /^[0-9a-fA-F]{2}$/.test(text.slice(i + 1, i + 3))) {
      bytes.push(parseInt(text.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      bytes.push(...Buffer.from(c, 'utf8'));
    }
  }
  return Buffer.from(bytes).toString('utf8');
}

function decodeQuery(raw) {
  const out = {};
  if (!raw) return out;
  for (const pair of raw.split('&')) {
    const i = pair.indexOf('=');
    const key = decodeComponent(i < 0 ? pair : pair.slice(0, i));
    out[key] = i < 0 ? '' : decodeComponent(pair.slice(i + 1));
  }
  return out;
}

class DesktopEndpoint {
  constructor({ scripts, log, held }) {
    this.scripts = scripts;
    this.log = log;
    this.held = held;
    this.queries = [];
    this.server = http.createServer((req, res) => this._serve(req, res).catch(() => res.destroy()));
    held.track(this.server);
  }

  listen(host) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, host, () => resolve(this.server.address().port));
    });
  }

  close() {
    return new Promise((r) => this.server.close(() => r()));
  }

  async _serve(req, res) {
    const raw = req.url;
    const q = raw.indexOf('?');
    const pathPart = q < 0 ? raw : raw.slice(0, q);
    const name = pathPart.replace(/^\/+/, '');
    const entry = {
      index: this.queries.length, kind: name, query: decodeQuery(q < 0 ? '' : raw.slice(q + 1)), raw,
      method: req.method, cookie: req.headers.cookie ? true : false, time: Date.now(),
    };
    if (name === 'setSyncStatus' || name === 'alert' || name === 'handleError') {
      const v = entry.query;
      if (name === 'setSyncStatus') entry.decoded = { task: Number(v.task), text: v.text, syncing: v.syncing, failed: Number(v.failed) };
      if (name === 'alert') entry.decoded = { text: v.text, action: v.action, taskId: Number(v.taskId) };
      if (name === 'handleError') entry.decoded = { err: v.err };
    }
    this.queries.push(entry);
    const rule = this.scripts.take(`endpoint:${pathPart}`, entry.query);
    if (!(await beforeReply(req, rule, this.held))) return;
    await sendReply(req, res, { status: 200, text: '' }, rule, this.held);
  }
}

module.exports = { DesktopEndpoint, decodeQuery, decodeComponent };
