// A font set for the browser without any emoji or symbol font, as on a
// machine that has none: a fontconfig file that takes the machine's own
// configuration and rejects every font able to draw one of the pictographs
// (and every colour font). Handed to the browser as FONTCONFIG_FILE.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// Emoji and dingbats of the kind pages once used as icons: the shopping cart,
// wrench, chart, receipt, plate, rocket and check mark emoji; the menu, close,
// check, full-screen and down-arrow symbols.
export const PICTOGRAPHS = [0x1f6d2, 0x1f527, 0x1f4ca, 0x1f9fe, 0x1f37d, 0x1f680, 0x2705, 0x2630, 0x2715, 0x2713, 0x26f6, 0x2b07];

const hex = (code) => code.toString(16);

function fcList(env, args) {
  return execFileSync('fc-list', args, { env, encoding: 'utf8' }).split('\n').map((l) => l.trim()).filter(Boolean);
}

const escapeXml = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// { env, remaining, dispose() }; throws when the condition cannot be made.
export function fontsWithoutPictographs() {
  const system = process.env.FONTCONFIG_FILE || '/etc/fonts/fonts.conf';
  const files = new Set();
  for (const code of PICTOGRAPHS) {
    for (const file of fcList(process.env, ['--format', '%{file}\n', `:charset=${hex(code)}`])) files.add(file);
  }
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-fonts-'));
  const config = path.join(dir, 'fonts.conf');
  writeFileSync(config, [
    '<?xml version="1.0"?>',
    '<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">',
    '<fontconfig>',
    `  <include ignore_missing="no">${escapeXml(system)}</include>`,
    `  <cachedir>${escapeXml(path.join(dir, 'cache'))}</cachedir>`,
    '  <selectfont>',
    '    <rejectfont>',
    ...[...files].map((file) => `      <glob>${escapeXml(file)}</glob>`),
    '      <pattern><patelt name="color"><bool>true</bool></patelt></pattern>',
    '    </rejectfont>',
    '  </selectfont>',
    '</fontconfig>',
    '',
  ].join('\n'));
  const env = { FONTCONFIG_FILE: config };
  const merged = { ...process.env, ...env };
  // The condition, checked the way the browser will see it.
  for (const code of PICTOGRAPHS) {
    const left = fcList(merged, ['--format', '%{family}\n', `:charset=${hex(code)}`]);
    if (left.length) throw new Error(`a font still draws U+${hex(code).toUpperCase()}: ${left.join(', ')}`);
  }
  const remaining = [...new Set(fcList(merged, ['--format', '%{family[0]}\n']))].sort();
  if (remaining.length === 0) throw new Error('no text font is left once the emoji and symbol fonts are rejected');
  return { env, rejected: [...files].sort(), remaining, dispose: () => rmSync(dir, { recursive: true, force: true }) };
}
