// The service-order page with a large history, measured the way the shop sees
// it: the real program on a database of its own, 50,000 orders (5,000 of them
// open) with their payments, Chromium at 1366 x 900. Prints the time from
// "Buscar" to the first 100 rows drawn (bound 1 s) and from the dashboard
// tab to its cards and charts drawn (bound 1.5 s); exits 1 above a bound.
// Run by hand, with the variables of scripts/test and a built program:
//   QV_BINARY=build/quintavelor node bench/os_screen_bench.mjs [runs]

import { launchBrowser } from '../tests/e2e/support/browser.mjs';
import { FIREBIRD } from '../tests/e2e/support/database.mjs';
import { provisionedShell, runScript } from '../tests/e2e/support/provisioned.mjs';
import { openShellPage } from '../tests/e2e/support/shell-page.mjs';
import { waitUntil } from '../tests/e2e/support/shell.mjs';

const ORDERS = 50000;
const OPEN = 5000;
const runs = Math.max(1, Number(process.argv[2]) || 5);

const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const report = (what, xs, bound) => {
  const p95 = percentile(xs, 0.95);
  console.log(`  ${what.padEnd(48)} p50 ${percentile(xs, 0.5).toFixed(0).padStart(6)} ms   p95 ${p95.toFixed(0).padStart(6)} ms   bound ${bound} ms   (${xs.length} runs)`);
  return p95 <= bound;
};

const { shell, database } = await provisionedShell('osbench', { firstAdmin: { username: 'Operador', senha: 'caixa123' } });
const browser = await launchBrowser();
let ok = true;
try {
  // The open ones are the last ids, spread over the year like the rest.
  runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${database.file}';
SET TERM ^ ;
EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN
  WHILE (i <= 200) DO BEGIN
    INSERT INTO CLIENTES (ID, NOME, CONTATO) VALUES (:i, 'Cliente ' || :i, '(11) 9' || (10000000 + :i));
    i = i + 1; END
  i = 1;
  WHILE (i <= ${ORDERS}) DO BEGIN
    INSERT INTO ORDENS_SERVICO (ID, ID_CLIENTE, STATUS, EQUIPAMENTO, VALOR_TOTAL, DATA_ENTRADA, DATA_SAIDA)
    VALUES (:i, MOD(:i, 200) + 1,
            IIF(:i > ${ORDERS - OPEN}, IIF(MOD(:i, 3) = 0, 'Aguardando Peças', 'Na fila'), 'Finalizada'),
            'EQUIPAMENTO ' || MOD(:i, 97), 50 + MOD(:i, 400),
            DATEADD(-MOD(:i, 360) DAY TO CURRENT_TIMESTAMP),
            IIF(:i > ${ORDERS - OPEN}, NULL, DATEADD(-MOD(:i, 360) + 1 DAY TO CURRENT_TIMESTAMP)));
    IF (:i <= ${ORDERS - OPEN}) THEN
      INSERT INTO ORDENS_SERVICO_PAGAMENTOS (ID_OS, METODO, VALOR) VALUES (:i, IIF(MOD(:i, 2) = 0, 'DINHEIRO', 'PIX'), 50 + MOD(:i, 400));
    i = i + 1; END
END^
SET TERM ; ^
COMMIT;`);
  console.log(`${ORDERS} orders, ${OPEN} open`);
  assert(( await shell.ipc('login', { nome: 'Operador', senha: 'caixa123' })).ok?.success === true, 'login');

  const listing = [];
  const dashboard = [];
  for (let run = 0; run < runs; run += 1) {
    const s = await openShellPage(browser, shell, {});
    await s.page.setViewportSize({ width: 1366, height: 900 });
    await s.page.click('#btn-tab-os');
    const frame = await waitUntil(() => s.page.frames().find((f) => f.url().endsWith('/screens/os/os.html')), { message: 'the os frame' });
    await frame.waitForLoadState('load');
    await waitUntil(() => frame.$$eval('#os-list-body tr', (r) => r.length >= 100), { message: 'the first list', timeoutMs: 60_000 });
    listing.push(await frame.evaluate(() => new Promise((resolve) => {
      const body = document.getElementById('os-list-body');
      body.innerHTML = '';
      const t0 = performance.now();
      const o = new MutationObserver(() => {
        if (body.querySelectorAll('tr .btn-visualizar').length >= 100) {
          o.disconnect();
          resolve(performance.now() - t0);
        }
      });
      o.observe(body, { childList: true });
      document.getElementById('btn-os-buscar').click();
    })));
    dashboard.push(await frame.evaluate(() => new Promise((resolve) => {
      const tab = document.getElementById('tab-dashboard');
      tab.removeAttribute('data-charts');
      const t0 = performance.now();
      const o = new MutationObserver(() => {
        if (tab.getAttribute('data-charts') === '1') {
          o.disconnect();
          resolve(performance.now() - t0);
        }
      });
      o.observe(tab, { attributes: true });
      document.querySelector('.os-tab[data-tab="dashboard"]').click();
    })));
    await s.close();
  }
  ok = report('"Buscar" → first 100 rows drawn', listing, 1000) && ok;
  ok = report('dashboard tab → cards and charts drawn', dashboard, 1500) && ok;
} finally {
  await browser.close();
  await shell.stop();
  database.drop();
}
process.exit(ok ? 0 : 1);

function assert(condition, what) {
  if (!condition) throw new Error(`failed: ${what}`);
}
