'use strict';
// The desktop application's local endpoint: answers every query with 200 and an
// empty body, and records the decoded setSyncStatus, alert and handleError queries.
const http = require('http');
const { sendReply, beforeReply, decodeQuery } = require('./http-reply');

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
    if (rule && !(await beforeReply(req, rule, this.held))) return;
    await sendReply(req, res, { status: 200, text: '' }, rule, this.held);
  }
}

module.exports = { DesktopEndpoint };
