'use strict';
// Scripted replies: a test queues rules for a target ("pomelo:<route>", "http:<path>",
// "endpoint:<path>"); the next matching request takes the oldest rule that fits.

function subsetMatches(want, have) {
  if (want === undefined || want === null) return true;
  if (typeof want !== 'object') return want === have;
  if (have === null || typeof have !== 'object') return false;
  return Object.keys(want).every((k) => subsetMatches(want[k], have[k]));
}

// "http:/file/*" covers every path that begins with "/file/".
function targetMatches(pattern, target) {
  return pattern === target || (pattern.endsWith('*') && target.startsWith(pattern.slice(0, -1)));
}

const KNOWN_PREFIXES = ['pomelo:', 'http:', 'endpoint:'];

class ReplyScripts {
  constructor() {
    this.rules = [];
    this.nextId = 1;
  }

  add(rule) {
    if (!rule || typeof rule.target !== 'string' || !KNOWN_PREFIXES.some((p) => rule.target.startsWith(p))) {
      throw new Error('a rule needs a "target" beginning with pomelo:, http: or endpoint:');
    }
    const times = rule.times === undefined ? 1 : rule.times;
    if (!Number.isInteger(times) || times === 0 || times < -1) {
      throw new Error('"times" is a positive integer, or -1 for every request until cleared');
    }
    const after = rule.after === undefined ? 0 : rule.after;
    if (!Number.isInteger(after) || after < 0) throw new Error('"after" is a count of requests, 0 or more');
    const stored = { ...rule, times, after, id: this.nextId++, used: 0, passed: 0 };
    this.rules.push(stored);
    return stored.id;
  }

  // Removes and returns the rule to apply to this request, or null. A rule
  // that is to let "after" requests pass counts this one and is passed over.
  take(target, fields) {
    const i = this.rules.findIndex((r) => {
      if (!targetMatches(r.target, target) || !subsetMatches(r.match, fields)) return false;
      if (r.passed < r.after) { r.passed += 1; return false; }
      return true;
    });
    if (i < 0) return null;
    const rule = this.rules[i];
    rule.used += 1;
    if (rule.times > 0 && rule.used >= rule.times) this.rules.splice(i, 1);
    return rule;
  }

  clear(target) {
    const before = this.rules.length;
    this.rules = target ? this.rules.filter((r) => r.target !== target) : [];
    return before - this.rules.length;
  }

  list() {
    return this.rules.map((r) => ({ ...r }));
  }
}

module.exports = { ReplyScripts, subsetMatches };
