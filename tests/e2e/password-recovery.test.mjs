// The first administrator's password recovery on the login page of the real
// program, with a database of its own and a loopback stand-in for the cloud
// service (support/fake-cloud.mjs), which "e-mails" its code to the test. No
// channel is answered here.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { databaseMissing, privateDatabase } from './support/database.mjs';
import { startFakeCloud } from './support/fake-cloud.mjs';
import { useShell } from './support/hooks.mjs';
import { startupFinished } from './support/provisioned.mjs';
import { binaryMissing, openWindow, waitUntil } from './support/shell.mjs';

const missing = binaryMissing();
const noDatabase = missing || (await databaseMissing());

describe('password recovery of the first administrator', { skip: noDatabase || false, timeout: 300_000 }, () => {
  let database;
  let cloud;
  const live = useShell(async () => {
    database = privateDatabase('recovery');
    cloud = await startFakeCloud();
    return { env: { ...database.env, QUINTAVELOR_API_BASE_URL: cloud.base }, timeoutMs: 30_000 };
  });
  after(async () => {
    database?.drop();
    await cloud?.close();
  });
  before(async () => {
    assert.equal((await startupFinished(live.shell)).percent, 100);
  });

  const message = (page) => page.$eval('#login-message', (m) => (m.hidden ? null : m.textContent));
  const recoveryMessage = (page) => page.$eval('#recovery-message', (m) => (m.hidden ? null : m.textContent));
  const visible = (page, id) => page.$eval(`#${id}`, (e) => !e.hidden && e.offsetParent !== null);

  test('five wrong passwords, the code from the e-mail, a new password that then logs in', async (t) => {
    const { context, page } = await openWindow(live.browser, live.shell, 'main');
    t.after(() => context.close());
    await page.waitForSelector('#first-access:not([hidden])', { timeout: 15_000 });
    await page.fill('#fa-usuario', 'Maria Dias');
    await page.fill('#fa-senha', 'segredo1');
    await page.fill('#fa-confirmar', 'segredo1');
    await page.click('#btn-salvar-acesso');
    await waitUntil(() => page.$eval('#nome', (s) => s.value === 'Maria Dias').catch(() => false), { message: 'the login page' });

    for (let n = 1; n <= 5; n += 1) {
      await page.fill('#senha', `errada${n}`);
      await page.click('#btn-entrar');
      await waitUntil(async () => !(await page.$eval('#btn-entrar', (b) => b.disabled)) && (await message(page)), { message: `attempt ${n}` });
    }
    await waitUntil(() => visible(page, 'btn-esqueci'), { message: 'the recovery entry point' });
    await page.click('#btn-esqueci');
    await waitUntil(() => visible(page, 'recovery-step-forgot'), { message: 'the e-mail stage' });
    assert.equal(await page.$eval('#recovery-text', (p) => p.textContent), 'Recuperação exclusiva do administrador inicial: Maria Dias');
    assert.equal(await visible(page, 'login-form'), false);

    await page.fill('#recovery-email', ' maria@loja.com.br ');
    await page.click('#recovery-send');
    await waitUntil(() => visible(page, 'recovery-step-verify'), { message: 'the code stage' });
    assert.equal(await recoveryMessage(page), 'Enviamos um código para o e-mail cadastrado.');
    assert.equal(cloud.codes.length, 1);
    assert.equal(cloud.codes[0].email, 'maria@loja.com.br');
    const forgot = cloud.requests.find((r) => r.url === '/api/v1/recovery/desktop/forgot');
    assert.equal(forgot.body.localUserId, 1);
    assert.match(forgot.body.databaseId, /^[0-9a-f-]{36}$/);

    await page.fill('#recovery-code', cloud.codes[0].code === '000000' ? '111111' : '000000');
    await page.click('#recovery-validate');
    await waitUntil(async () => (await recoveryMessage(page)) === 'Código inválido ou expirado.', { message: 'the refused code' });
    await page.fill('#recovery-code', cloud.codes[0].code);
    await page.click('#recovery-validate');
    await waitUntil(() => visible(page, 'recovery-step-reset'), { message: 'the password stage' });
    assert.equal(await recoveryMessage(page), 'Use ao menos 8 caracteres e no máximo 72 bytes.');

    // Another code within the minute is refused on the page, nothing sent.
    await page.click('#recovery-again');
    await waitUntil(() => visible(page, 'recovery-step-forgot'), { message: 'back to the e-mail' });
    assert.equal(await page.$eval('#recovery-email', (i) => i.value.trim()), 'maria@loja.com.br');
    await page.click('#recovery-send');
    await waitUntil(async () => (await recoveryMessage(page)) === 'Aguarde 60 segundos antes de reenviar.', { message: 'the wait' });
    assert.equal(cloud.codes.length, 1);
    // Closed and opened again, the verified code leads straight to the new password.
    await page.click('#recovery-close');
    await waitUntil(() => visible(page, 'login-form'), { message: 'the login form' });
    assert.equal(await page.$eval('#recovery-code', (i) => i.value), '');
    // The e-mail stays for the next code.
    assert.equal(await page.$eval('#recovery-email', (i) => i.value.trim()), 'maria@loja.com.br');
    await page.click('#btn-esqueci');
    await waitUntil(() => visible(page, 'recovery-step-reset'), { message: 'the pending reset' });

    await page.fill('#recovery-senha', 'NovaSenha9');
    await page.fill('#recovery-confirmar', 'novasenha9');
    await page.click('#recovery-save');
    await waitUntil(async () => (await recoveryMessage(page)) === 'As senhas não conferem.', { message: 'the mismatch' });
    await page.fill('#recovery-confirmar', 'NovaSenha9');
    await page.click('#recovery-save');
    await waitUntil(async () => (await message(page)) === 'Senha alterada. Entre com a nova senha.', { message: 'the end of the recovery' });
    assert.equal(await visible(page, 'login-form'), true);
    assert.equal(await page.$eval('#senha', (i) => i.value), '');
    assert.equal(cloud.resets.length, 1);
    assert.match(cloud.resets[0].credential.hash, /^\$2b\$12\$/);

    // The login throttle of the five failures has to pass for real.
    await new Promise((resolve) => setTimeout(resolve, 2_100));
    await page.fill('#senha', 'NovaSenha9');
    await page.click('#btn-entrar');
    await page.waitForURL((u) => u.pathname === '/app.html', { timeout: 15_000 });
  });
});
