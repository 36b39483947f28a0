// The help drawer of the shell page, served by the real program: the
// catalogue, which topic each module screen leads to, search, the back bar,
// the help setting and the online manual. Module pages are stand-in
// documents whose markup each case sets.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { describe, test } from 'node:test';
import { useShell } from './support/hooks.mjs';
import { binaryMissing, waitUntil } from './support/shell.mjs';
import { ADMIN, held, modulePage, openShellPage } from './support/shell-page.mjs';

const missing = binaryMissing();

const CATEGORIES = [
  ['Comece por aqui', ['novidades-1-0-37', 'novidades-1-0-36', 'novidades-1-0-35', 'novidades-1-0-34', 'novidades-1-0-33',
    'novidades-1-0-32', 'novidades-1-0-31', 'novidades-1-0-30', 'novidades-1-0-29', 'novidades-1-0-26', 'novidades-1-0-23',
    'novidades-1-0-22', 'receber-os', 'primeiro-acesso', 'modulo-os', 'conexao-firebird', 'espaco-instalacao', 'login', 'navegacao']],
  ['Cadastros e estoque', ['clientes', 'produtos', 'etiquetas', 'fornecedores', 'estoque', 'alteracao-massa-estoque',
    'transportadoras', 'compras-xml', 'tabelas-preco', 'cadastros-avancados-lotes', 'kits-composicao',
    'vendedores-fidelidade-promocoes', 'nutricional-balancas']],
  ['Vendas e caixa', ['venda', 'pagamento-venda', 'orcamento', 'caixa', 'historico-vendas', 'troca-mercadorias', 'movimentacao-comercial']],
  ['Food Service, Cozinha e App Garçom', ['food-mesas-comandas', 'food-delivery-ifood', 'food-kds', 'food-garcom-lan']],
  ['Assistência técnica', ['nova-os', 'agendamentos-os', 'andamento-os', 'finalizar-os', 'dashboard-os', 'tecnicos', 'configuracao-os']],
  ['Módulo Fiscal e Reforma Tributária', ['modulo-fiscal', 'certificado-fiscal', 'fiscal-produtos', 'busca-gtin-sugestao-fiscal',
    'cfop-naturezas-operacao', 'rejeicoes-fiscais']],
  ['Financeiro e relatórios', ['contas-pagar', 'contas-receber', 'fluxo-caixa', 'relatorios', 'faturamento-lucro', 'mov-caixa-rel',
    'estoque-rel', 'analise-vendas', 'livro-caixa-dre', 'bancos-ofx', 'controle-cheques', 'cartoes-conciliacao', 'plano-contas-acoes']],
  ['Configurações e segurança dos dados', ['empresa', 'impressora', 'usuarios', 'atualizacoes', 'backup-local', 'backup-nuvem',
    'restauracao', 'ajuda', 'configuracao-pdv', 'perifericos-busca-preco']],
  ['Segurança operacional e diagnóstico', ['rascunhos', 'monitor-erros', 'teste-restauracao', 'taxas-juros']],
  ['Instalação segura e encerramento de OS', ['instalacao-segura', 'reparar-instalacao', 'abandono-os']],
];

// The search text as Python's own Unicode tables make it: tags to spaces,
// entities decoded, white space collapsed, canonical decomposition without
// the combining marks U+0300-U+036F, lower case.
const ORACLE = `
import html, json, re, sys, unicodedata
out = {}
for t in json.load(sys.stdin):
    parts = [t['title'], t['category'], t['route'], t['lead'], *t['steps'], t['note']]
    s = html.unescape(re.sub(r'<[^>]*>', ' ', ' '.join(parts)))
    s = re.sub(r'\\s+', ' ', s).strip()
    s = ''.join(c for c in unicodedata.normalize('NFD', s) if not 0x300 <= ord(c) <= 0x36f).lower()
    out[t['id']] = s
print(json.dumps(out))
`;

const ALL_PAGES = Object.assign({}, ...['pdv', 'os', 'gestao', 'fiscal', 'food'].map((k) => modulePage(k)));

describe('context help drawer', { skip: missing || false, timeout: 300_000 }, () => {
  const live = useShell();

  const open = async (t, options = {}) => {
    const s = await openShellPage(live.browser, live.shell, {
      ...options,
      replies: { 'get-usuario-logado': ADMIN, ...(options.replies || {}) },
      pages: { ...ALL_PAGES, ...(options.pages || {}) },
    });
    t.after(() => s.close());
    await waitUntil(() => s.callsOf('get-usuario-logado').some((c) => c.reply), { message: 'the user' });
    return s;
  };

  const drawer = (page) => page.evaluate(() => {
    const g = (i) => document.getElementById(i);
    return {
      open: !g('context-help-overlay').hidden,
      title: g('context-help-title').textContent,
      category: g('context-help-category').textContent,
      detected: !g('context-help-detected-pill').hidden,
      backBar: g('context-help-back-bar').classList.contains('visible'),
      body: g('context-help-body').textContent,
      results: Array.from(g('context-help-body').querySelectorAll('[data-topic]')).map((b) => b.dataset.topic),
    };
  });
  const catalogue = (page) => page.evaluate(() => window.QuintavelorHelpCatalog);
  const moduleFrame = (s, key) =>
    waitUntil(async () => {
      const f = s.page.frame({ url: new RegExp(`/screens/${key}/${key}\\.html$`) });
      return f && (await f.evaluate(() => window.__modulePage)) === key && f;
    }, { message: `the ${key} page` });

  test('the catalogue holds the 86 topics in their 10 categories, each with its search text', async (t) => {
    const s = await open(t);
    await s.page.click('#btn-context-help');
    await waitUntil(() => catalogue(s.page), { message: 'the catalogue' });
    const c = await catalogue(s.page);
    assert.deepEqual(c.order, CATEGORIES.flatMap(([, keys]) => keys));
    assert.equal(c.order.length, 86);
    assert.match(c.baseUrl, /^https:\/\/quintavelor\.com\.br\/.*\/$/);
    const topics = c.order.map((k) => c.topics[k]);
    assert.deepEqual(Object.keys(c.topics).sort(), [...c.order].sort());
    for (const [category, keys] of CATEGORIES) for (const k of keys) assert.equal(c.topics[k].category, category, k);
    assert.equal(new Set(topics.map((x) => x.title)).size, 86, 'titles tell the topics apart');
    for (const x of topics) {
      assert.equal(x.id, c.order[topics.indexOf(x)]);
      assert.ok(x.steps.length >= 3 && x.steps.length <= 7, `${x.id}: ${x.steps.length} steps`);
      for (const field of [x.lead, x.note, ...x.steps]) {
        assert.ok(field.trim() !== '', `${x.id}: an empty fragment`);
        for (const tag of field.match(/<\/?([a-z0-9]+)/gi) || []) assert.match(tag, /^<\/?(strong|em|code)$/, `${x.id}: ${tag}`);
      }
    }
    const oracle = spawnSync('python3', ['-c', ORACLE], { input: JSON.stringify(topics), encoding: 'utf8' });
    assert.equal(oracle.status, 0, oracle.stderr);
    const expected = JSON.parse(oracle.stdout);
    for (const x of topics) assert.equal(x.searchText, expected[x.id], x.id);
  });

  describe('the topic of the current screen', () => {
    const g = (main, sub, extra = '') =>
      (main ? `<a class="main-nav-link active" data-main-tab="${main}"></a>` : '') +
      `<div id="main-tab-content-${main || 'cadastro'}">${sub ? `<a class="sub-nav-link active" data-tab="${sub}"></a>` : ''}</div>${extra}`;
    const pill = (panel, label) => `<div id="${panel}"><button class="mod-pill">Outro</button><button class="mod-pill active">${label}</button></div>`;
    const CASES = {
      pdv: [
        ['', 'venda'],
        ['<div id="payment-modal"></div>', 'pagamento-venda'],
        ['<div id="post-sale-modal"></div>', 'pagamento-venda'],
        ['<div id="payment-modal" hidden></div>', 'venda'],
        ['<div id="payment-modal" style="display:none"></div>', 'venda'],
        ['<div id="payment-modal" style="visibility:hidden"></div>', 'venda'],
        ['<div id="payment-modal" style="opacity:0"></div>', 'venda'],
        ['<div id="payment-modal" style="opacity:0.2"></div>', 'pagamento-venda'],
        ['<div id="payment-modal"></div><div id="fiscal-rejection-dict-modal"></div>', 'rejeicoes-fiscais'],
        ['<div id="f2-operation-choice-modal"></div>', 'orcamento'],
        ['<div id="load-orcamento-modal"></div><div id="exchange-modal"></div>', 'orcamento'],
        ['<div id="exchange-modal"></div>', 'troca-mercadorias'],
        ['<div id="load-dav-order-modal"></div>', 'movimentacao-comercial'],
        ['<div id="sangria-modal"></div>', 'caixa'],
        ['<div id="post-movement-modal"></div>', 'caixa'],
        ['<div id="sale-details-modal"></div>', 'historico-vendas'],
        ['<div id="recorrente-modal"></div>', 'contas-receber'],
        ['<div id="pdv-customer-modal"></div>', 'clientes'],
      ],
      os: [
        ['', 'nova-os'],
        ['<div id="fiscal-rejection-diag-modal"></div><div id="os-payment-modal"></div>', 'rejeicoes-fiscais'],
        ['<div id="os-payment-modal"></div>', 'receber-os'],
        ['<div id="os-import-agenda-modal"></div>', 'agendamentos-os'],
        ['<div id="os-modal"><a class="modal-nav-link active" data-tab="observacoes"></a></div>', 'andamento-os'],
        ['<div id="os-modal"><a class="modal-nav-link active" data-tab="produtos"></a></div>', 'andamento-os'],
        ['<div id="os-modal"><a class="modal-nav-link active" data-tab="cliente"></a></div>', 'nova-os'],
        ['<div id="os-modal" hidden></div><a class="active" data-os-tab="dashboard"></a>', 'dashboard-os'],
        ['<a data-os-tab="dashboard"></a><a class="active" data-os-tab="historico"></a>', 'finalizar-os'],
        ['<a class="active" data-os-tab="agenda"></a>', 'agendamentos-os'],
        ['<a class="active" data-os-tab="configuracoes"></a>', 'configuracao-os'],
        ['<a class="active" data-os-tab="ordens"></a>', 'nova-os'],
      ],
      gestao: [
        ['', 'clientes'],
        [g('financeiro', ''), 'contas-pagar'],
        [g('relatorios', 'desconhecida'), 'relatorios'],
        [g('configuracoes', ''), 'empresa'],
        [g('cadastro', 'cadastros-avancados', pill('tab-content-cadastros-avancados', 'Vendedores &amp; Metas')), 'vendedores-fidelidade-promocoes'],
        [g('cadastro', 'cadastros-avancados', pill('tab-content-cadastros-avancados', 'Grupos &amp; Campos')), 'cadastros-avancados-lotes'],
        [g('cadastro', 'cadastros-avancados', pill('tab-content-cadastros-avancados', 'Alteração em Massa')), 'alteracao-massa-estoque'],
        [g('cadastro', 'cadastros-avancados', pill('tab-content-cadastros-avancados', 'Kits e Composição')), 'kits-composicao'],
        [g('cadastro', 'cadastros-avancados', pill('tab-content-cadastros-avancados', 'Etiquetas Nutricionais')), 'nutricional-balancas'],
        [g('configuracoes', 'config-pdv', pill('tab-content-config-pdv', 'Busca-Preço (Terminal)')), 'perifericos-busca-preco'],
        [g('configuracoes', 'config-pdv', pill('tab-content-config-pdv', 'Periféricos (Balança &amp; Gaveta)')), 'perifericos-busca-preco'],
        [g('configuracoes', 'config-pdv', pill('tab-content-config-pdv', 'Geral')), 'configuracao-pdv'],
        [g('cadastro', 'produtos', '<div id="product-modal"><a data-product-tab="geral"></a><a class="active" data-product-tab="fiscal"></a></div>'),
          'busca-gtin-sugestao-fiscal'],
        [g('cadastro', 'produtos', '<div id="product-modal" hidden><a class="active" data-product-tab="fiscal"></a></div>'), 'produtos'],
        [g('financeiro', 'cheques'), 'controle-cheques'],
        [g('financeiro', 'livro-caixa'), 'livro-caixa-dre'],
        [g('relatorios', 'produtos-rel'), 'relatorios'],
        [g('configuracoes', 'backup'), 'backup-local'],
        [g('configuracoes', 'perifericos'), 'perifericos-busca-preco'],
        // A sub-tab counts only inside the container of the active main tab.
        ['<a class="main-nav-link active" data-main-tab="financeiro"></a><div id="main-tab-content-cadastro">' +
          '<a class="sub-nav-link active" data-tab="cheques"></a></div>', 'contas-pagar'],
      ],
      fiscal: [
        ['', 'modulo-fiscal'],
        ['<a class="sub-nav-link active" data-tab="config-fiscal"></a>', 'certificado-fiscal'],
        ['<a class="sub-nav-link active" data-tab="cfop-naturezas"></a>', 'cfop-naturezas-operacao'],
        ['<a class="sub-nav-link active" data-tab="notas"></a><div id="fiscal-rejection-dict-modal"></div>', 'rejeicoes-fiscais'],
      ],
      food: [
        ['', 'food-mesas-comandas'],
        ['<button class="food-tab-btn active" data-tab="garcom"></button>', 'food-garcom-lan'],
        ['<button class="food-tab-btn active" data-tab="delivery"></button>', 'food-delivery-ifood'],
        ['<button class="food-tab-btn active" data-tab="ifood"></button>', 'food-delivery-ifood'],
        ['<button class="food-tab-btn" data-tab="garcom"></button><button class="food-tab-btn active" data-tab="kds"></button>', 'food-mesas-comandas'],
      ],
    };

    for (const [module, cases] of Object.entries(CASES)) {
      test(module, async (t) => {
        const s = await open(t);
        await s.page.evaluate((m) => window.switchModule(m), module);
        const frame = await moduleFrame(s, module);
        await s.page.evaluate(() => window.openContextHelp());
        await waitUntil(() => catalogue(s.page), { message: 'the catalogue' });
        const c = await catalogue(s.page);
        const seen = [];
        for (const [html, expected] of cases) {
          await frame.evaluate((h) => (document.body.innerHTML = h), html);
          const title = await s.page.evaluate(async () => {
            window.openContextHelp();
            await new Promise((r) => setTimeout(r, 0));
            return document.getElementById('context-help-title').textContent;
          });
          seen.push([html, Object.keys(c.topics).find((k) => c.topics[k].title === title)]);
        }
        assert.deepEqual(seen, cases);
      });
    }

    test('Shift+F1 inside a frame loaded on first use opens and closes the drawer; Escape closes it', async (t) => {
      const s = await open(t);
      await s.page.evaluate(() => window.switchModule('fiscal'));
      const frame = await moduleFrame(s, 'fiscal');
      await frame.evaluate(() => (document.body.innerHTML = '<a class="sub-nav-link active" data-tab="config-fiscal"></a>'));
      await frame.locator('body').press('Shift+F1');
      await waitUntil(async () => (await drawer(s.page)).title === 'Certificado digital', { message: 'the drawer' });
      await frame.locator('body').press('Shift+F1');
      await waitUntil(async () => !(await drawer(s.page)).open, { message: 'the close' });
      await frame.locator('body').press('Shift+F1');
      await waitUntil(async () => (await drawer(s.page)).open, { message: 'the drawer again' });
      await frame.locator('body').press('Escape');
      await waitUntil(async () => !(await drawer(s.page)).open, { message: 'the close by Escape' });
    });
  });

  describe('search and navigation', () => {
    test('accents do not matter, every word must match, 25 results at most, an escaped no-match text', async (t) => {
      const s = await open(t);
      await s.page.click('#btn-context-help');
      await waitUntil(() => catalogue(s.page), { message: 'the catalogue' });
      const c = await catalogue(s.page);
      const search = async (q) => {
        await s.page.fill('#context-help-search', q);
        return drawer(s.page);
      };
      const accented = (await search('relatório')).results;
      assert.ok(accented.length > 0);
      assert.deepEqual((await search('  RELATORIO ')).results, accented);

      const both = (await search('caixa nfc-e')).results;
      const expected = c.order.filter((k) => c.topics[k].searchText.includes('caixa') && c.topics[k].searchText.includes('nfc-e'));
      assert.deepEqual(both, expected);
      assert.ok((await search('caixa')).results.length > both.length);

      const many = await search('a');
      assert.equal(many.results.length, 25);
      assert.deepEqual(many.results, c.order.slice(0, 25));
      assert.match(many.body, /^Resultados no manual \(25\)/);

      const none = await search('<b>zz');
      assert.equal(none.body, 'Nenhum tópico encontrado para "<b>zz". Tente outro termo ou abra o manual online.');
      assert.equal(await s.page.evaluate(() => document.querySelectorAll('#context-help-body b').length), 0);
      assert.equal(await s.page.evaluate(() => document.getElementById('context-help-search-clear').classList.contains('visible')), true);

      await s.page.click('#context-help-search-clear');
      const cleared = await drawer(s.page);
      assert.equal(cleared.title, c.topics.venda.title);
      assert.equal(await s.page.inputValue('#context-help-search'), '');
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'context-help-search');
    });

    test('the back bar appears on another topic and its button returns to the screen\'s topic', async (t) => {
      const s = await open(t, { pages: modulePage('pdv', '<div id="payment-modal"></div>') });
      await moduleFrame(s, 'pdv');
      await s.page.keyboard.press('Shift+F1');
      await waitUntil(async () => (await drawer(s.page)).title === 'Pagamento da venda', { message: 'the topic' });
      let d = await drawer(s.page);
      assert.deepEqual([d.category, d.detected, d.backBar], ['Vendas e caixa', true, false]);
      // Related: the other topics of the category, in catalogue order, at most 6.
      assert.deepEqual(d.results, ['venda', 'orcamento', 'caixa', 'historico-vendas', 'troca-mercadorias', 'movimentacao-comercial']);

      await s.page.click('#context-help-body [data-topic="caixa"]');
      d = await drawer(s.page);
      assert.deepEqual([d.title, d.detected, d.backBar], ['Caixa', false, true]);
      await s.page.click('#context-help-back-btn');
      d = await drawer(s.page);
      assert.deepEqual([d.title, d.detected, d.backBar], ['Pagamento da venda', true, false]);

      await s.page.evaluate(() => window.openContextHelp('nao-existe'));
      await waitUntil(async () => (await drawer(s.page)).title === 'Fazer uma venda', { message: 'the fallback topic' });
      assert.equal((await drawer(s.page)).backBar, true);
    });
  });

  describe('help setting', () => {
    const hidden = (page) => page.evaluate(() => {
      const b = document.getElementById('btn-context-help');
      return { cls: b.classList.contains('is-hidden'), aria: b.getAttribute('aria-hidden'), stored: localStorage.getItem('quintavelor.contextHelpEnabled') };
    });

    test('the cached "0" hides the button before the settings reply', async (t) => {
      const reply = held();
      const s = await open(t, {
        replies: { 'get-all-settings': () => reply.promise },
        initScripts: [[() => window.top === window && localStorage.setItem('quintavelor.contextHelpEnabled', '0')]],
      });
      await waitUntil(() => s.callsOf('get-all-settings').length, { message: 'the settings call' });
      assert.deepEqual(await hidden(s.page), { cls: true, aria: 'true', stored: '0' });
      reply.ok({ AJUDA_CONTEXTUAL_ATIVA: '1' });
      await waitUntil(async () => !(await hidden(s.page)).cls, { message: 'the setting' });
      assert.deepEqual(await hidden(s.page), { cls: false, aria: 'false', stored: '1' });
    });

    test('a failed settings call leaves the default on', async (t) => {
      // The program refuses it: nobody is logged in on its side.
      const s = await open(t);
      await waitUntil(() => s.callsOf('get-all-settings').some((c) => c.reply), { message: 'the settings call' });
      assert.deepEqual(s.callsOf('get-all-settings')[0].reply, { err: 'Autenticação obrigatória.' });
      assert.equal((await hidden(s.page)).cls, false);
    });

    for (const [value, off] of [
      ['0', true], ['FALSE', true], ['nao', true], ['NÃO', true], [' off ', true], ['No', true],
      ['1', false], ['', false], [undefined, false], ['SIM', false], ['desligado', false],
    ]) {
      test(`AJUDA_CONTEXTUAL_ATIVA ${JSON.stringify(value)} turns the help ${off ? 'off' : 'on'}`, async (t) => {
        const settings = value === undefined ? { OUTRA: '0' } : { AJUDA_CONTEXTUAL_ATIVA: value };
        const s = await open(t, { replies: { 'get-all-settings': settings } });
        await waitUntil(() => s.callsOf('get-all-settings').some((c) => c.reply), { message: 'the settings call' });
        await waitUntil(async () => (await hidden(s.page)).stored !== null, { message: 'the setting' });
        assert.deepEqual(await hidden(s.page), { cls: off, aria: off ? 'true' : 'false', stored: off ? '0' : '1' });
      });
    }

    test('while disabled Shift+F1 does nothing, but the open-help message opens its topic', async (t) => {
      const s = await open(t, { replies: { 'get-all-settings': { AJUDA_CONTEXTUAL_ATIVA: '0' } } });
      await waitUntil(async () => (await hidden(s.page)).cls, { message: 'the setting' });
      await s.page.keyboard.press('Shift+F1');
      await s.page.waitForTimeout(100);
      assert.equal((await drawer(s.page)).open, false);
      const frame = await moduleFrame(s, 'pdv');
      await frame.evaluate(() => parent.postMessage({ type: 'quintavelor:open-help', topicId: 'caixa' }, '*'));
      await waitUntil(async () => (await drawer(s.page)).title === 'Caixa', { message: 'the caixa topic' });
      assert.equal((await drawer(s.page)).detected, true);
    });

    test('the visibility message turning the help off closes the open drawer', async (t) => {
      const s = await open(t);
      await s.page.keyboard.press('Shift+F1');
      await waitUntil(async () => (await drawer(s.page)).open, { message: 'the drawer' });
      const frame = await moduleFrame(s, 'pdv');
      await frame.evaluate(() => parent.postMessage({ type: 'quintavelor:help-visibility', enabled: false }, '*'));
      await waitUntil(async () => !(await drawer(s.page)).open, { message: 'the close' });
      assert.deepEqual(await hidden(s.page), { cls: true, aria: 'true', stored: '0' });
    });
  });

  describe('online manual', () => {
    const spyOpen = () => {
      window.__opened = [];
      window.open = (...args) => {
        window.__opened.push(args);
        return null;
      };
    };

    test('goes through "open-external-url" with the shown topic', async (t) => {
      const s = await open(t, { replies: { 'open-external-url': { success: true } }, initScripts: [[spyOpen]] });
      await s.page.evaluate(() => window.openContextHelp('caixa'));
      await waitUntil(async () => (await drawer(s.page)).title === 'Caixa', { message: 'the topic' });
      await s.page.click('#context-help-online-btn');
      await waitUntil(() => s.callsOf('open-external-url').some((c) => c.reply), { message: 'the call' });
      assert.deepEqual(s.callsOf('open-external-url')[0].data, { url: 'https://quintavelor.com.br/manual/#caixa' });
      assert.deepEqual(await s.page.evaluate(() => window.__opened), []);
    });

    test('opens the address itself when the program refuses', async (t) => {
      // The program answers: nobody is logged in on its side.
      const s = await open(t, { initScripts: [[spyOpen]] });
      await s.page.evaluate(() => window.openContextHelp('novidades-1-0-37'));
      await waitUntil(async () => (await drawer(s.page)).title === 'Novidades da versão 1.0.37', { message: 'the topic' });
      await s.page.click('#context-help-online-btn');
      await waitUntil(() => s.page.evaluate(() => window.__opened.length), { message: 'the fallback' });
      assert.deepEqual(s.callsOf('open-external-url')[0].reply, { err: 'Autenticação obrigatória.' });
      assert.deepEqual(await s.page.evaluate(() => window.__opened),
        [['https://quintavelor.com.br/manual/#novidades-1-0-37', '_blank', 'noopener,noreferrer']]);
      assert.ok((await s.storedConsole()).some((l) => l.type === 'warn' &&
        l.text === '[Ajuda] Falha ao abrir manual via IPC, usando fallback: Error: Autenticação obrigatória.'));
    });
  });
});
