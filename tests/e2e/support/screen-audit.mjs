// What a screen shows, checked the way a reviewer would: every visible text
// legible (contrast of at least 4.5:1 against what is really behind it, the
// shell's background included when the page leaves its own transparent), no
// pictograph, no "undefined"/"NaN"/"[object Object]", no ISO timestamp, no
// money written with a decimal point, and no date input of the browser's own.

// Runs in the frame. rootBackground is the colour behind the frame's
// document (the shell's, where the frame draws nothing of its own).
export function auditInPage(rootBackground) {
  const problems = [];
  const parse = (c) => {
    const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(c || '');
    return m ? [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])] : null;
  };
  const over = (top, below) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat(1);
  };
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [l1, l2] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (l1 + 0.05) / (l2 + 0.05);
  };
  // The colour behind an element: its own and its ancestors' backgrounds,
  // laid over one another down to the frame's root. An image or gradient
  // behind the text makes the answer unknown (null).
  const backgroundOf = (element) => {
    const layers = [];
    for (let e = element; e && e.nodeType === 1; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.backgroundImage && style.backgroundImage !== 'none') return null;
      const c = parse(style.backgroundColor);
      if (c && c[3] > 0) {
        layers.push(c);
        if (c[3] >= 1) break;
      }
    }
    let colour = parse(rootBackground) || [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; i -= 1) colour = over(layers[i], colour);
    return colour;
  };
  const faded = (element) => {
    for (let e = element; e && e.nodeType === 1; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (Number(style.opacity) < 1) return true;
      // Disabled controls are exempt from the contrast rule.
      if (e.matches(':disabled, [aria-disabled="true"]')) return true;
    }
    return false;
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.data.trim();
    if (!text) continue;
    const element = node.parentElement;
    if (!element || element.closest('script, style, noscript, option, canvas')) continue;
    if (element.getClientRects().length === 0) continue;
    const style = getComputedStyle(element);
    if (style.visibility === 'hidden' || faded(element)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const box = range.getBoundingClientRect();
    if (box.width === 0 || box.height === 0 || box.bottom < 0 || box.right < 0 || box.top > innerHeight || box.left > innerWidth) continue;
    const fg = parse(style.color);
    const bg = backgroundOf(element);
    if (!fg || !bg) continue;
    const r = ratio(over(fg, bg), bg);
    if (r < 4.5) {
      const key = `${text.slice(0, 40)}|${style.color}`;
      if (!seen.has(key)) {
        seen.add(key);
        problems.push(`contrast ${r.toFixed(2)}:1 for "${text.slice(0, 50)}" (${style.color} on rgb(${bg.slice(0, 3).map(Math.round).join(',')}))`);
      }
    }
  }
  const visible = document.body.innerText;
  const PATTERNS = [
    [/undefined|\bNaN\b|\[object Object\]/, 'a program value'],
    [/\b\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/, 'an ISO timestamp'],
    [/R\$\s*-?\d+\.\d{2}(?!\d)/, 'money with a decimal point'],
    [/R\$\s*-?\d{4,},\d{2}/, 'money without thousands dots'],
    [/[\u2139\u219a-\u21ff\u2300-\u23ff\u2460-\u27bf\u2900-\u2bff\ufe0f\u{1f000}-\u{1faff}]/u, 'a pictograph'],
  ];
  for (const [pattern, what] of PATTERNS) {
    const m = pattern.exec(visible);
    if (m) problems.push(`${what}: "${visible.slice(Math.max(0, m.index - 30), m.index + 30).replace(/\s+/g, ' ')}"`);
  }
  for (const input of document.querySelectorAll('input')) {
    if (/^(date|datetime-local|month|week)$/.test(input.type) && input.getClientRects().length) problems.push(`a native date input: #${input.id}`);
  }
  return problems;
}

// The background behind a frame, read in its parent document.
export function backgroundBehind(selector) {
  for (let e = document.querySelector(selector); e; e = e.parentElement) {
    const c = getComputedStyle(e).backgroundColor;
    if (c && !/rgba\(\d+, \d+, \d+, 0\)|transparent/.test(c)) return c;
  }
  return 'rgb(255, 255, 255)';
}

export async function auditFrame(page, frame) {
  const frameSelector = await frame.frameElement().then((h) => h.evaluate((e) => (e.id ? `#${e.id}` : 'iframe.active')));
  const behind = await page.evaluate(backgroundBehind, frameSelector);
  return frame.evaluate(auditInPage, behind);
}
