// The back office's product register with a large catalogue, measured the
// way the shop owner sees it: the real program on a database of its own,
// 20,000 products, Chromium at 1366 x 768. Prints the time from the click on
// "Produtos" to the first rows drawn, and from the last key of a search to
// its rows, for a few runs each.
// Run by hand, with the variables of scripts/test and a built program:
//   QV_BINARY=build/quintavelor node bench/products_screen_bench.mjs [runs]

import { launchBrowser } from '../tests/e2e/support/browser.mjs';
import { FIREBIRD } from '../tests/e2e/support/database.mjs';
import { ADMIN_LOGIN, gestaoBackend, openGestaoAs } from '../tests/e2e/support/gestao.mjs';
import { runScript } from '../tests/e2e/support/provisioned.mjs';
import { waitUntil } from '../tests/e2e/support/shell.mjs';

const PRODUCTS = 20000;
const runs = Math.max(1, Number(process.argv[2]) || 5);

const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const report = (what, xs) => console.log(`  ${what.padEnd(52)} p50 ${percentile(xs, 0.5).toFixed(0).padStart(6)} ms   max ${Math.max(...xs).toFixed(0).padStart(6)} ms   (${xs.length} runs)`);

const backend = await gestaoBackend('prodbench');
const browser = await launchBrowser();
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
try {
  await backend.login(ADMIN_LOGIN);
  await backend.shell.ipc('catalog-groups-list', {});
  runScript(`CONNECT '${FIREBIRD.host}/${FIREBIRD.port}:${backend.database.file}';
INSERT INTO PRODUTO_GRUPOS (NOME, NIVEL) VALUES ('Mercearia', 1);
SET TERM ^ ;
EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= ${PRODUCTS}) DO BEGIN
  INSERT INTO ESTOQUE (DESCRICAO, CODIGO_BARRAS, TIPO, ATIVO, PRECO_CUSTO, PRECO_VENDA, ESTOQUE_ATUAL, UNIDADE_SAIDA, NCM, CSOSN, ID_GRUPO)
  VALUES (IIF(MOD(:i, 7) = 0, 'Caderno ', 'Produto ') || :i || ' ' || IIF(MOD(:i, 3) = 0, 'Grande', 'Pequeno'),
          '789' || (1000000 + :i), 'Produto', 1, 1.00, 2.50, MOD(:i, 40), 'UN', '48202000', '102',
          IIF(MOD(:i, 2) = 0, (SELECT FIRST 1 ID FROM PRODUTO_GRUPOS), NULL));
  i = i + 1; END END^
SET TERM ; ^
COMMIT;`);
  console.log(`${PRODUCTS} products`);

  const opening = [];
  const searching = [];
  for (let run = 0; run < runs; run += 1) {
    const g = await openGestaoAs(t, browser, backend, ADMIN_LOGIN);
    const f = g.frame;
    await g.open('clientes').catch(() => {});
    const started = await f.evaluate(() => {
      const link = document.querySelector('.sub-nav-link[data-tab="produtos"]');
      const t0 = performance.now();
      link.click();
      return t0;
    });
    const drawnAt = await f.evaluate(() => new Promise((resolve) => {
      const seen = () => document.querySelector('#products-body tr[data-id]');
      if (seen()) return resolve(performance.now());
      const o = new MutationObserver(() => {
        if (seen()) {
          o.disconnect();
          resolve(performance.now());
        }
      });
      o.observe(document.body, { childList: true, subtree: true });
    }));
    opening.push(drawnAt - started);

    for (const term of ['caderno 7', '1000123', 'grande']) {
      const ms = await f.evaluate((typed) => new Promise((resolve) => {
        const box = document.getElementById('product-search');
        const body = document.getElementById('products-body');
        let t0 = 0;
        const o = new MutationObserver(() => {
          if (t0 && document.getElementById('products-count').textContent !== '') {
            o.disconnect();
            resolve(performance.now() - t0);
          }
        });
        box.value = '';
        // Each key as the user types it; the clock starts at the last one.
        let i = 0;
        const typeNext = () => {
          box.value = typed.slice(0, ++i);
          box.dispatchEvent(new Event('input', { bubbles: true }));
          if (i < typed.length) return setTimeout(typeNext, 60);
          t0 = performance.now();
          document.getElementById('products-count').textContent = '';
          o.observe(body, { childList: true });
          return undefined;
        };
        typeNext();
      }), term);
      searching.push(ms);
    }
    await waitUntil(() => true);
    await g.close();
  }
  report('"Produtos" clicked → first rows drawn', opening);
  report('last key of a search → its rows drawn', searching);
} finally {
  for (const fn of cleanups.reverse()) await Promise.resolve(fn()).catch(() => {});
  await browser.close();
  await backend.close();
}
