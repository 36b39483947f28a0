// The app's own dialog (ui/shared/dialog.js) answered as a user would: what it
// says and offers is read, the answers typed or chosen field by field, then
// "ok" clicked; null cancels, an answer left undefined keeps the field.

import { waitUntil } from './shell.mjs';

export async function answerAppDialog(frame, values = [], { submit = true } = {}) {
  await waitUntil(() => frame.isVisible('.qv-dialog'), { message: 'the dialog' });
  const seen = await frame.$eval('.qv-dialog', (box) => ({
    title: box.querySelector('h2')?.textContent ?? '',
    texts: Array.from(box.querySelectorAll('.qv-dialog-text')).map((e) => e.textContent),
    fields: Array.from(box.querySelectorAll('.qv-dialog-field')).map((f) => {
      const input = f.querySelector('input, select');
      return {
        label: f.querySelector('span').textContent,
        value: input.value,
        ...(input.tagName === 'SELECT' ? { options: Array.from(input.options).map((o) => [o.value, o.textContent]) } : {}),
      };
    }),
  }));
  if (values === null) {
    await frame.click('.qv-dialog [data-dialog="cancel"]');
    return seen;
  }
  const inputs = await frame.$$('.qv-dialog .qv-dialog-field input, .qv-dialog .qv-dialog-field select');
  for (let i = 0; i < values.length; i += 1) {
    if (values[i] === undefined) continue;
    if (await inputs[i].evaluate((e) => e.tagName === 'SELECT')) await inputs[i].selectOption(String(values[i]));
    else await inputs[i].fill(String(values[i]));
  }
  if (submit) await frame.click('.qv-dialog [data-dialog="ok"]');
  return seen;
}
