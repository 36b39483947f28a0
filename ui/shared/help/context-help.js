// The help drawer of the shell page: it works out which screen, tab or dialog
// the active module frame shows and opens the matching topic of the offline
// catalogue, with search over every topic. It only reads the module pages.
(function () {
  'use strict';

  var STORAGE_KEY = 'quintavelor.contextHelpEnabled';
  var SETTING_KEY = 'AJUDA_CONTEXTUAL_ATIVA';
  var CATALOG_ADDRESS = 'shared/help/help-catalog.js';
  // Same address as the catalogue's, for when the catalogue could not load.
  var MANUAL_BASE_URL = 'https://quintavelor.com.br/manual/';
  var CLOSE_DELAY_MS = 200;
  var MAX_RESULTS = 25;
  var MAX_RELATED = 6;
  var KEY_BOUND_MARK = '__contextHelpKeyBound';
  var OFF_VALUES = ['0', 'FALSE', 'NAO', 'NÃO', 'OFF', 'NO'];

  var DEFAULT_TOPIC = { pdv: 'venda', os: 'nova-os', gestao: 'clientes', fiscal: 'modulo-fiscal', food: 'food-mesas-comandas' };

  var PDV_RULES = [
    [['fiscal-rejection-diag-modal', 'fiscal-rejection-dict-modal'], 'rejeicoes-fiscais'],
    [['payment-modal', 'post-sale-modal'], 'pagamento-venda'],
    [['f2-operation-choice-modal', 'orcamento-salvo-modal', 'load-orcamento-modal'], 'orcamento'],
    [['exchange-modal'], 'troca-mercadorias'],
    [['load-dav-order-modal'], 'movimentacao-comercial'],
    [['cash-session-modal', 'sangria-modal', 'suprimento-modal', 'cash-history-modal', 'cash-movement-modal', 'post-movement-modal'], 'caixa'],
    [['sales-history-modal', 'sale-details-modal'], 'historico-vendas'],
    [['contas-receber-modal-pdv', 'recorrentes-manager-modal', 'recorrente-modal'], 'contas-receber'],
    [['client-search-modal', 'pdv-customer-modal'], 'clientes']
  ];

  var OS_MAIN_TABS = { dashboard: 'dashboard-os', historico: 'finalizar-os', agenda: 'agendamentos-os', configuracoes: 'configuracao-os' };

  var GESTAO_SUBTABS = {
    clientes: 'clientes', produtos: 'produtos', 'alertas-estoque': 'estoque', fornecedores: 'fornecedores',
    transportadoras: 'transportadoras', 'compras-xml': 'compras-xml', 'tabelas-preco': 'tabelas-preco',
    'mov-comercial': 'movimentacao-comercial', 'contas-pagar': 'contas-pagar', 'contas-receber': 'contas-receber',
    'fluxo-caixa': 'fluxo-caixa', 'livro-caixa': 'livro-caixa-dre', 'bancos-ofx': 'bancos-ofx', cheques: 'controle-cheques',
    atualizacoes: 'atualizacoes', 'cartoes-taxas': 'cartoes-conciliacao', 'plano-contas': 'plano-contas-acoes',
    operacoes: 'relatorios', 'faturamento-lucro': 'faturamento-lucro', 'mov-caixa-rel': 'mov-caixa-rel',
    'estoque-rel': 'estoque-rel', 'produtos-rel': 'relatorios', 'mov-estoque': 'estoque', 'analise-vendas': 'analise-vendas',
    'dados-empresa': 'empresa', 'taxas-juros': 'taxas-juros', impressora: 'impressora', usuarios: 'usuarios',
    backup: 'backup-local', perifericos: 'perifericos-busca-preco'
  };

  var GESTAO_MAIN_TABS = { cadastro: 'clientes', financeiro: 'contas-pagar', relatorios: 'relatorios', configuracoes: 'empresa' };

  var el = {};
  var detectedKey = 'venda';
  var displayedKey = 'venda';
  var helpEnabled = true;
  var catalogLoad = null;
  var openGeneration = 0;
  // Whether the drawer should end up open: a close that comes before the
  // opening's animation frame must win over it.
  var wantOpen = false;

  function byId(id) {
    return document.getElementById(id);
  }

  function catalog() {
    var c = window.QuintavelorHelpCatalog;
    return c && typeof c === 'object' ? c : null;
  }

  // ---- What the user is looking at ---------------------------------------

  function currentModule() {
    var frame = document.querySelector('iframe.module-frame.active');
    if (frame && frame.id && frame.id.indexOf('frame-') === 0) return frame.id.slice(6);
    var button = document.querySelector('.side-tab.active');
    var key = button && button.getAttribute('data-module');
    return key || 'pdv';
  }

  function isVisible(doc, node) {
    if (!node || node.hidden) return false;
    var style = doc.defaultView ? doc.defaultView.getComputedStyle(node) : null;
    if (!style) return true;
    if (style.display === 'none' || style.visibility === 'hidden') return false;
    var opacity = style.opacity === '' || style.opacity === undefined ? 1 : Number(style.opacity);
    return opacity !== 0;
  }

  function anyVisible(doc, ids) {
    return ids.some(function (id) {
      return isVisible(doc, doc.getElementById(id));
    });
  }

  function activeAttr(root, selector, attribute) {
    var node = root ? root.querySelector(selector) : null;
    return node ? node.getAttribute(attribute) || '' : '';
  }

  function activeLabel(doc, containerId) {
    var container = doc.getElementById(containerId);
    var pill = container ? container.querySelector('.mod-pill.active') : null;
    return pill ? (pill.textContent || '').toLowerCase() : '';
  }

  function containsAny(text, words) {
    return words.some(function (w) {
      return text.indexOf(w) >= 0;
    });
  }

  var REJECTION_DIALOGS = ['fiscal-rejection-diag-modal', 'fiscal-rejection-dict-modal'];

  var DETECT = {
    pdv: function (doc) {
      for (var i = 0; i < PDV_RULES.length; i += 1) if (anyVisible(doc, PDV_RULES[i][0])) return PDV_RULES[i][1];
      return 'venda';
    },
    os: function (doc) {
      if (anyVisible(doc, REJECTION_DIALOGS)) return 'rejeicoes-fiscais';
      if (anyVisible(doc, ['os-payment-modal'])) return 'receber-os';
      if (anyVisible(doc, ['os-agenda-modal', 'os-import-agenda-modal'])) return 'agendamentos-os';
      var modal = doc.getElementById('os-modal');
      if (isVisible(doc, modal)) {
        var tab = activeAttr(modal, '.modal-nav-link.active', 'data-tab');
        return tab === 'produtos' || tab === 'observacoes' ? 'andamento-os' : 'nova-os';
      }
      var main = activeAttr(doc, '[data-os-tab].active', 'data-os-tab');
      return OS_MAIN_TABS[main] || 'nova-os';
    },
    gestao: function (doc) {
      var mainTab = activeAttr(doc, '.main-nav-link.active', 'data-main-tab') || 'cadastro';
      var sub = activeAttr(doc.getElementById('main-tab-content-' + mainTab), '.sub-nav-link.active', 'data-tab');
      if (sub === 'cadastros-avancados') {
        var label = activeLabel(doc, 'tab-content-cadastros-avancados');
        if (containsAny(label, ['massa', 'bulk'])) return 'alteracao-massa-estoque';
        if (containsAny(label, ['kit', 'composi'])) return 'kits-composicao';
        if (containsAny(label, ['vendedor', 'fidelid', 'promo', 'meta'])) return 'vendedores-fidelidade-promocoes';
        if (containsAny(label, ['nutric', 'balan', 'etiquet'])) return 'nutricional-balancas';
        return 'cadastros-avancados-lotes';
      }
      if (sub === 'config-pdv') {
        return containsAny(activeLabel(doc, 'tab-content-config-pdv'), ['busca', 'perif']) ? 'perifericos-busca-preco' : 'configuracao-pdv';
      }
      if (sub === 'produtos') {
        var product = doc.getElementById('product-modal');
        if (isVisible(doc, product) && activeAttr(product, '[data-product-tab].active', 'data-product-tab') === 'fiscal') {
          return 'busca-gtin-sugestao-fiscal';
        }
      }
      if (Object.prototype.hasOwnProperty.call(GESTAO_SUBTABS, sub)) return GESTAO_SUBTABS[sub];
      return GESTAO_MAIN_TABS[mainTab] || 'clientes';
    },
    fiscal: function (doc) {
      if (anyVisible(doc, REJECTION_DIALOGS)) return 'rejeicoes-fiscais';
      var tab = activeAttr(doc, '.sub-nav-link.active', 'data-tab');
      if (tab === 'config-fiscal') return 'certificado-fiscal';
      if (tab === 'cfop-naturezas') return 'cfop-naturezas-operacao';
      return 'modulo-fiscal';
    },
    food: function (doc) {
      var tab = activeAttr(doc, '.food-tab-btn.active', 'data-tab');
      if (tab === 'garcom') return 'food-garcom-lan';
      if (tab === 'delivery' || tab === 'ifood') return 'food-delivery-ifood';
      return 'food-mesas-comandas';
    }
  };

  function currentTopic() {
    var module = currentModule();
    if (!DETECT[module]) return 'venda';
    var doc = null;
    try {
      var frame = byId('frame-' + module);
      doc = frame ? frame.contentDocument : null;
    } catch (e) {
      doc = null;
    }
    if (!doc || !doc.documentElement) return DEFAULT_TOPIC[module];
    try {
      return DETECT[module](doc);
    } catch (e) {
      return DEFAULT_TOPIC[module];
    }
  }

  // ---- Catalogue ---------------------------------------------------------

  function loadCatalog() {
    if (catalog()) return Promise.resolve(catalog());
    if (catalogLoad) return catalogLoad;
    var script = document.createElement('script');
    catalogLoad = new Promise(function (resolve, reject) {
      script.src = CATALOG_ADDRESS;
      script.onload = function () {
        if (catalog()) resolve(catalog());
        else reject(new Error('Catálogo de ajuda indisponível.'));
      };
      script.onerror = function () {
        reject(new Error('Falha ao carregar catálogo de ajuda.'));
      };
      document.head.appendChild(script);
    }).then(
      function (c) {
        catalogLoad = null;
        return c;
      },
      function (error) {
        // A failed load is forgotten so that the next opening tries again.
        catalogLoad = null;
        if (script.parentNode) script.parentNode.removeChild(script);
        throw error;
      }
    );
    return catalogLoad;
  }

  function normalise(text) {
    return String(text).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().trim();
  }

  // ---- Rendering ---------------------------------------------------------

  function node(tag, className, text) {
    var n = document.createElement(tag);
    if (className) n.className = className;
    if (text !== undefined) n.textContent = text;
    return n;
  }

  // Catalogue fragments are the catalogue's own markup (strong, em, code).
  function markup(tag, className, html) {
    var n = node(tag, className);
    n.innerHTML = html;
    return n;
  }

  function emptyState(html) {
    el.body.textContent = '';
    el.body.appendChild(markup('div', 'context-help-empty', html));
  }

  function topicButton(topic, subText) {
    var button = node('button', 'context-help-topic-btn');
    button.type = 'button';
    button.setAttribute('data-topic', topic.id);
    button.appendChild(node('span', 'context-help-topic-title', topic.title));
    button.appendChild(node('span', 'context-help-topic-sub', subText));
    button.addEventListener('click', function () {
      clearSearchField();
      showTopic(topic.id, topic.id === detectedKey);
    });
    return button;
  }

  function showTopic(key, asDetected) {
    var c = catalog();
    if (!c) return;
    var topics = c.topics || {};
    var topic = topics[key] || topics.venda || topics[(c.order || [])[0]];
    if (!topic) return;
    displayedKey = topic.id;
    el.category.textContent = topic.category || 'Manual';
    el.title.textContent = topic.title || 'Ajuda';
    el.route.textContent = topic.route || '';
    var isDetected = asDetected || topic.id === detectedKey;
    el.pill.hidden = !isDetected;
    el.backBar.classList.toggle('visible', topic.id !== detectedKey);

    var body = el.body;
    body.textContent = '';
    if (topic.lead) body.appendChild(markup('div', 'context-help-lead', topic.lead));
    if (topic.steps && topic.steps.length) {
      body.appendChild(node('h3', 'context-help-section', 'Como utilizar'));
      var list = node('ol', 'context-help-steps');
      topic.steps.forEach(function (step) {
        list.appendChild(markup('li', '', step));
      });
      body.appendChild(list);
    }
    if (topic.note) {
      var note = node('div', 'context-help-note');
      note.appendChild(node('strong', 'context-help-note-title', 'Observe'));
      note.appendChild(markup('p', '', topic.note));
      body.appendChild(note);
    }
    var related = (c.order || []).filter(function (k) {
      return k !== topic.id && topics[k] && topics[k].category === topic.category;
    }).slice(0, MAX_RELATED);
    if (related.length) {
      body.appendChild(node('h3', 'context-help-section', 'Tópicos relacionados'));
      var box = node('div', 'context-help-related');
      related.forEach(function (k) {
        box.appendChild(topicButton(topics[k], topics[k].route || topics[k].category));
      });
      body.appendChild(box);
    }
    body.scrollTop = 0;
  }

  function runSearch() {
    var raw = el.search.value;
    el.searchClear.classList.toggle('visible', raw.trim() !== '');
    var c = catalog();
    if (!c) return;
    var query = normalise(raw);
    if (query === '') return showTopic(displayedKey, displayedKey === detectedKey);
    var words = query.split(/\s+/);
    var topics = c.topics || {};
    var matches = (c.order || []).filter(function (k) {
      var text = topics[k] && topics[k].searchText;
      return typeof text === 'string' && words.every(function (w) {
        return text.indexOf(w) >= 0;
      });
    }).slice(0, MAX_RESULTS);
    if (!matches.length) {
      return emptyState('Nenhum tópico encontrado para <strong>"' + raw.replace(/</g, '&lt;') +
        '"</strong>. Tente outro termo ou abra o manual online.');
    }
    el.body.textContent = '';
    el.body.appendChild(node('h3', 'context-help-section', 'Resultados no manual (' + matches.length + ')'));
    var box = node('div', 'context-help-results');
    matches.forEach(function (k) {
      var t = topics[k];
      box.appendChild(topicButton(t, t.category + (t.route ? ' · ' + t.route : '')));
    });
    el.body.appendChild(box);
    el.body.scrollTop = 0;
  }

  function clearSearchField() {
    el.search.value = '';
    el.searchClear.classList.remove('visible');
  }

  // ---- Opening and closing -----------------------------------------------

  function isShown() {
    return !el.overlay.hidden;
  }

  function openHelp(key) {
    var explicit = typeof key === 'string' && key !== '';
    if (!helpEnabled && !explicit) return;
    detectedKey = explicit ? key : currentTopic();
    clearSearchField();
    if (!catalog()) emptyState('Carregando manual...');
    openGeneration += 1;
    wantOpen = true;
    el.overlay.hidden = false;
    window.requestAnimationFrame(function () {
      if (wantOpen) el.overlay.classList.add('open');
    });
    loadCatalog().then(
      function () {
        showTopic(detectedKey, true);
      },
      function (error) {
        console.warn('[Ajuda] Falha ao carregar catálogo de ajuda:', error);
        emptyState('Não foi possível carregar o catálogo local. Utilize o botão <strong>Abrir no Manual Online</strong> abaixo.');
      }
    );
  }

  function closeHelp() {
    wantOpen = false;
    el.overlay.classList.remove('open');
    var generation = openGeneration;
    setTimeout(function () {
      if (generation === openGeneration && !wantOpen) el.overlay.hidden = true;
    }, CLOSE_DELAY_MS);
  }

  function openOnline() {
    var c = catalog();
    var base = c && typeof c.baseUrl === 'string' && c.baseUrl ? c.baseUrl : MANUAL_BASE_URL;
    var address = base + '#' + encodeURIComponent(displayedKey || detectedKey || 'venda');
    Promise.resolve()
      .then(function () {
        return window.api.invoke('open-external-url', { url: address });
      })
      .catch(function (error) {
        console.warn('[Ajuda] Falha ao abrir manual via IPC, usando fallback:', error);
        window.open(address, '_blank', 'noopener,noreferrer');
      });
  }

  // ---- Visibility --------------------------------------------------------

  function flagOf(value) {
    if (value === undefined || value === null || value === '') return true;
    return OFF_VALUES.indexOf(String(value).trim().toUpperCase()) < 0;
  }

  function setEnabled(flag) {
    helpEnabled = !!flag;
    el.button.classList.toggle('is-hidden', !helpEnabled);
    el.button.setAttribute('aria-hidden', helpEnabled ? 'false' : 'true');
    try {
      window.localStorage.setItem(STORAGE_KEY, helpEnabled ? '1' : '0');
    } catch (e) {
      // The setting still holds for this page's life.
    }
    if (!helpEnabled && isShown()) closeHelp();
  }

  function readSetting() {
    var cached = null;
    try {
      cached = window.localStorage.getItem(STORAGE_KEY);
    } catch (e) {
      cached = null;
    }
    if (cached !== null) setEnabled(flagOf(cached));
    if (!window.api) return;
    window.api.invoke('get-all-settings').then(
      function (settings) {
        if (settings && typeof settings === 'object' && !Array.isArray(settings)) setEnabled(flagOf(settings[SETTING_KEY]));
      },
      function () {
        // Before the database answers the cache (or the default) stands.
      }
    );
  }

  // ---- Keys --------------------------------------------------------------

  function onKey(event) {
    if (event.key === 'Escape' && isShown()) {
      event.preventDefault();
      closeHelp();
    } else if (event.key === 'F1' && event.shiftKey && helpEnabled) {
      event.preventDefault();
      if (isShown()) closeHelp();
      else openHelp();
    }
  }

  function bindFrameKeys(frame) {
    var doc;
    try {
      doc = frame.contentDocument;
    } catch (e) {
      doc = null;
    }
    if (!doc || doc[KEY_BOUND_MARK]) return;
    doc[KEY_BOUND_MARK] = true;
    doc.addEventListener('keydown', onKey);
  }

  function start() {
    el.button = byId('btn-context-help');
    el.overlay = byId('context-help-overlay');
    if (!el.button || !el.overlay) return;
    el.drawer = byId('context-help-drawer');
    el.category = byId('context-help-category');
    el.pill = byId('context-help-detected-pill');
    el.title = byId('context-help-title');
    el.route = byId('context-help-route');
    el.search = byId('context-help-search');
    el.searchClear = byId('context-help-search-clear');
    el.backBar = byId('context-help-back-bar');
    el.body = byId('context-help-body');

    el.button.addEventListener('click', function () {
      openHelp();
    });
    byId('context-help-close').addEventListener('click', closeHelp);
    el.overlay.addEventListener('click', function (event) {
      if (event.target === el.overlay) closeHelp();
    });
    el.search.addEventListener('input', runSearch);
    el.searchClear.addEventListener('click', function () {
      clearSearchField();
      el.search.focus();
      showTopic(displayedKey, displayedKey === detectedKey);
    });
    byId('context-help-back-btn').addEventListener('click', function () {
      clearSearchField();
      showTopic(detectedKey, true);
    });
    byId('context-help-online-btn').addEventListener('click', openOnline);
    window.addEventListener('keydown', onKey);
    document.querySelectorAll('iframe.module-frame').forEach(function (frame) {
      frame.addEventListener('load', function () {
        bindFrameKeys(frame);
      });
      bindFrameKeys(frame);
    });
    window.addEventListener('message', function (event) {
      var data = event.data;
      if (!data || typeof data !== 'object') return;
      if (data.type === 'quintavelor:help-visibility') {
        setEnabled(typeof data.enabled === 'boolean' ? data.enabled : flagOf(data.enabled));
      } else if (data.type === 'quintavelor:open-help') {
        openHelp(typeof data.topicId === 'string' ? data.topicId : undefined);
      }
    });
    window.openContextHelp = function (key) {
      openHelp(typeof key === 'string' ? key : undefined);
    };
    window.setContextHelpEnabled = function (flag) {
      setEnabled(!!flag);
    };
    readSetting();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
