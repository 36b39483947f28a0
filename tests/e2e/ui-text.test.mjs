// What no screen may contain, read from the asset set itself: a pictograph
// that needs an emoji font, the browser's own prompt/alert/confirm, the
// browser's date and number inputs (they follow the browser's language, not
// dd/mm/aaaa and 1.234,56), and a failure handler that drops the back end's
// reason for a text of its own.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');
// The chart library is copied from npm by the build and draws on a canvas.
const THIRD_PARTY = new Set(['shared/chart.umd.js']);

function sources(dir = ROOT) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sources(full));
    else if (/\.(js|html|css)$/.test(entry.name)) {
      const rel = path.relative(ROOT, full).split(path.sep).join('/');
      if (!THIRD_PARTY.has(rel)) out.push({ rel, text: readFileSync(full, 'utf8') });
    }
  }
  return out;
}

const FILES = sources();

function lineOf(text, index) {
  return text.slice(0, index).split('\n').length;
}

function findAll(pattern, { skip } = {}) {
  const found = [];
  for (const { rel, text } of FILES) {
    for (const m of text.matchAll(pattern)) {
      if (skip && skip(m, text)) continue;
      found.push(`${rel}:${lineOf(text, m.index)}: ${m[0].trim().slice(0, 80)}`);
    }
  }
  return found;
}

// Emoji, dingbats, technical and geometric symbols, and the variation selector
// that asks for an emoji form; plain arrows between words stay (every text
// font has them). Written literally or as an escape.
const PICTOGRAPH = /[\u2139\u219a-\u21ff\u2300-\u23ff\u2460-\u27bf\u2900-\u2bff\ufe0f\u{1f000}-\u{1faff}]|\\u(?:d83[c-e]|2[3-7][0-9a-f]{2}|fe0f)|\\u\{1f[0-9a-f]{3}\}|&#x(?:1f[0-9a-f]{3}|2[3-7][0-9a-f]{2});/giu;

test('no file of the screens holds a pictograph or emoji code point', () => {
  // Sanity of the pattern itself: it sees an emoji, a dingbat and an escape.
  for (const sample of ['🔄 Atualizar', '✅', "'\\u2705'", '⚠️']) assert.match(sample, new RegExp(PICTOGRAPH.source, 'iu'), sample);
  assert.doesNotMatch('Gestão → Cadastro — R$ 1.234,56 · ª º', new RegExp(PICTOGRAPH.source, 'iu'));
  assert.deepEqual(findAll(PICTOGRAPH), []);
});

test('no screen calls the browser prompt, alert or confirm', () => {
  const calls = /(?<![\w.$])(?:window\.)?(?:prompt|alert|confirm)\s*\(/g;
  // A function of that name declared by a page is its own, not the browser's.
  const declared = (m, text) => /function\s+$/.test(text.slice(Math.max(0, m.index - 12), m.index)) ||
    (!m[0].startsWith('window.') && new RegExp(`function\\s+${m[0].replace(/\W/g, '')}\\s*\\(`).test(text));
  assert.deepEqual(findAll(calls, { skip: declared }), []);
});

test("no screen uses the browser's date inputs", () => {
  assert.deepEqual(findAll(/type\s*=\s*["'](?:date|datetime-local|month|week)["']|\.type\s*=\s*["'](?:date|datetime-local|month|week)["']/g), []);
});

// A number input reads "9,49" by the browser's language (an English one
// gives 949): typed numbers go through the shared Brazilian reader instead.
test("no screen uses the browser's number inputs", () => {
  const NUMBER = /type\s*=\s*["']?number\b|\.type\s*=\s*["']number["']|setAttribute\(\s*["']type["']\s*,\s*["']number["']|\btype\s*:\s*["']number["']/g;
  for (const sample of ['<input type="number" id="q">', '<input type=number>', "input.type = 'number'", "e.setAttribute('type', 'number')",
    "h('input', { type: 'number', id: 'q' })", 'el("input", {type:"number"})']) {
    assert.match(sample, new RegExp(NUMBER.source), sample);
  }
  assert.doesNotMatch("if (input.getAttribute('type') === 'number')", new RegExp(NUMBER.source));
  assert.deepEqual(findAll(NUMBER), []);
});

// The body of the function whose "{" is at open, up to its matching "}"
// (strings and comments are skipped well enough for the screens' code).
function bodyFrom(text, open) {
  let depth = 0;
  for (let i = open; i < text.length; i += 1) {
    const c = text[i];
    if (c === "'" || c === '"' || c === '`') {
      for (i += 1; i < text.length && text[i] !== c; i += 1) if (text[i] === '\\') i += 1;
    } else if (c === '/' && text[i + 1] === '/') {
      while (i < text.length && text[i] !== '\n') i += 1;
    } else if (c === '{') depth += 1;
    else if (c === '}') {
      depth -= 1;
      if (depth === 0) return text.slice(open, i + 1);
    }
  }
  return text.slice(open);
}

test("no failure handler shows a text of its own in place of the back end's", () => {
  const SHOWS = /\b(?:toast|notify|showToast|showError|flash)\s*\(/;
  const found = [];
  for (const { rel, text } of FILES) {
    if (!rel.endsWith('.js')) continue;
    // A rejection handler that takes no error cannot pass its reason on.
    for (const m of text.matchAll(/(?:\.catch\(\s*|\}\s*,\s*)function\s*\(\s*\)\s*\{/g)) {
      const body = bodyFrom(text, m.index + m[0].length - 1);
      // The clipboard's refusal has no reason to pass on.
      if (SHOWS.test(body) && !/área de transferência/.test(body)) found.push(`${rel}:${lineOf(text, m.index)}: ${body.replace(/\s+/g, ' ').slice(0, 90)}`);
    }
    // A refusal reply shown as a fixed "Falha ao …" drops the reply's message.
    for (const m of text.matchAll(/success\s*!==\s*true\)\s*\{\s*(?:\w+\.)?toast\(\s*'(?:Falha|Erro) ao[^']*'\s*,/g)) {
      found.push(`${rel}:${lineOf(text, m.index)}: ${m[0]}`);
    }
  }
  assert.deepEqual(found, []);
});
