// Search-as-you-type pickers for the fiscal codes of a product: NCM, CEST,
// NFS-e services (cTribNac and NBS), cClassTrib, cBenef and ANP. Every list
// comes from the embedded reference tables through the catalogue channels,
// so the pickers work without a network. One drop-down at a time lives on
// the page; each bound input keeps a one-line caption that says whether the
// code typed is valid. Every text from a reply is put in as text, never as
// markup.
(function () {
  'use strict';

  var STYLE_ID = 'fiscal-code-picker-styles';
  var TYPE_DELAY_MS = 150;
  var CSS = [
    '.fcp-drop{position:fixed;z-index:10050;background:#fff;border:1px solid #cbd5e1;border-radius:8px;box-shadow:0 10px 28px rgba(15,23,42,.22);font-size:13px;color:#0f172a;display:flex;flex-direction:column}',
    '.fcp-head{display:flex;align-items:center;justify-content:space-between;gap:8px;padding:8px 10px;border-bottom:1px solid #e2e8f0;background:#f8fafc;border-radius:8px 8px 0 0}',
    '.fcp-toggle{font-size:12px;padding:3px 8px;border:1px solid #94a3b8;border-radius:6px;background:#fff;cursor:pointer}',
    '.fcp-search{margin:8px 10px;padding:6px 8px;border:1px solid #cbd5e1;border-radius:6px;font-size:13px}',
    '.fcp-list{max-height:270px;overflow-y:auto;padding:0 4px 6px}',
    '.fcp-item{padding:6px 8px;border-radius:6px;cursor:pointer}',
    '.fcp-item.active,.fcp-item:hover{background:#eef2ff}',
    '.fcp-top{display:flex;flex-wrap:wrap;align-items:center;gap:4px}',
    '.fcp-code{font-family:monospace;font-weight:700;background:#e2e8f0;border-radius:4px;padding:1px 5px}',
    '.fcp-badge{font-size:11px;border-radius:10px;padding:1px 6px}',
    '.fcp-green{background:#dcfce7;color:#166534}.fcp-amber{background:#fef3c7;color:#92400e}.fcp-red{background:#fee2e2;color:#991b1b}',
    '.fcp-indigo{background:#e0e7ff;color:#3730a3}.fcp-slate{background:#f1f5f9;color:#334155}',
    '.fcp-title{margin-top:2px}.fcp-sub{font-size:11px;color:#64748b}',
    '.fcp-empty{padding:10px;color:#64748b}',
    '.fcp-caption{display:block;font-size:11px;margin-top:3px;color:#64748b;min-height:14px}',
    '.fcp-caption.is-valid{color:#166534}.fcp-caption.is-warn{color:#b45309}.fcp-caption.is-error{color:#b91c1c}'
  ].join('\n');

  var open = null;
  var searchSeq = 0;
  var checks = [];
  var catalogInfo = null;

  function text(v) { return v === null || v === undefined ? '' : String(v); }
  function digits(v) { return text(v).replace(/[^0-9]/g, ''); }
  function el(tag, cls, content) {
    var n = document.createElement(tag);
    if (cls) n.className = cls;
    if (content !== undefined) n.textContent = text(content);
    return n;
  }
  function invoke(channel, data) { return window.api.invoke(channel, data); }
  function itemsOf(reply) { return reply && Array.isArray(reply.items) ? reply.items : []; }
  function fire(input, names) {
    names.forEach(function (n) { input.dispatchEvent(new Event(n, { bubbles: true })); });
  }
  function thousands(n) { return String(Math.round(Number(n) || 0)).replace(/\B(?=(\d{3})+(?!\d))/g, '.'); }
  function rounded(v) { return Math.round(Number(v) || 0); }

  // The table sizes, asked once per page; a failed call leaves the count out.
  function info() {
    if (!catalogInfo) catalogInfo = invoke('fiscal-catalog-info', {}).then(function (r) { return r || {}; }, function () { return {}; });
    return catalogInfo;
  }

  function ensureStyles() {
    if (document.getElementById(STYLE_ID)) return;
    var s = document.createElement('style');
    s.id = STYLE_ID;
    s.textContent = CSS;
    document.head.appendChild(s);
  }

  // ---- caption ----

  function caption(input) {
    if (input.__fcpCaption) return input.__fcpCaption;
    var host = input.closest('.form-group') || input.parentNode;
    var c = el('small', 'fcp-caption');
    host.appendChild(c);
    input.__fcpCaption = c;
    return c;
  }
  function setCaption(input, message, mark) {
    var c = caption(input);
    c.textContent = message;
    c.classList.remove('is-valid', 'is-warn', 'is-error');
    if (mark) c.classList.add(mark);
  }

  // A check numbered per input: only the latest one may write its caption.
  function latest(input, key) {
    input[key] = (input[key] || 0) + 1;
    var n = input[key];
    return function () { return input[key] === n; };
  }

  // ---- the drop-down ----

  function place() {
    if (!open) return;
    var r = open.input.getBoundingClientRect();
    var width = Math.min(470, window.innerWidth - 24);
    var left = Math.min(r.left, window.innerWidth - 12 - width);
    var root = open.root;
    root.style.width = width + 'px';
    root.style.left = Math.max(0, left) + 'px';
    var below = window.innerHeight - r.bottom - 12;
    if (below < 220 && r.top > 365) {
      root.style.top = '';
      root.style.bottom = '';
      var h = root.offsetHeight;
      root.style.top = Math.max(12, r.top - 4 - h) + 'px';
    } else {
      root.style.top = (r.bottom + 4) + 'px';
    }
  }

  function setHeader(parts) {
    open.title.textContent = '';
    open.title.appendChild(el('strong', '', parts[0]));
    if (parts[1]) open.title.appendChild(document.createTextNode(parts[1]));
  }

  function drawList() {
    var list = open.list;
    list.textContent = '';
    if (!open.items.length) {
      list.appendChild(el('div', 'fcp-empty', open.cfg.empty || 'Nenhum código encontrado para esta busca.'));
      return;
    }
    open.items.forEach(function (item, i) {
      var v = open.cfg.view(item);
      var row = el('div', 'fcp-item' + (i === open.active ? ' active' : ''));
      row.setAttribute('data-index', String(i));
      var top = el('div', 'fcp-top');
      top.appendChild(el('span', 'fcp-code', v.code));
      (v.badges || []).forEach(function (b) { if (b) top.appendChild(el('span', 'fcp-badge fcp-' + b[1], b[0])); });
      row.appendChild(top);
      row.appendChild(el('div', 'fcp-title', v.title));
      if (v.sub) row.appendChild(el('div', 'fcp-sub', v.sub));
      row.addEventListener('mousedown', function (e) {
        e.preventDefault();
        choose(i);
      });
      list.appendChild(row);
    });
  }

  function setActive(i) {
    open.active = i;
    var rows = open.list.querySelectorAll('.fcp-item');
    rows.forEach(function (r, k) { r.classList.toggle('active', k === i); });
    if (rows[i] && rows[i].scrollIntoView) rows[i].scrollIntoView({ block: 'nearest' });
  }

  function runSearch() {
    if (!open) return;
    var here = open;
    var seq = ++searchSeq;
    here.seq = seq;
    if (!here.items.length) {
      here.list.textContent = '';
      here.list.appendChild(el('div', 'fcp-empty', 'Pesquisando catálogo oficial...'));
    }
    var q = here.search.value.trim();
    Promise.resolve().then(function () { return here.cfg.search(q, here.toggleOn); }).then(function (r) {
      if (open !== here || here.seq !== seq) return;
      here.items = r.items;
      here.active = r.items.length ? 0 : -1;
      if (r.header) setHeader(r.header);
      drawList();
      place();
    }, function (error) {
      if (open !== here || here.seq !== seq) return;
      here.items = [];
      here.active = -1;
      here.list.textContent = '';
      here.list.appendChild(el('div', 'fcp-empty', (error && error.message) || (typeof error === 'string' && error) || 'Erro ao consultar catálogo.'));
    });
  }

  function close() {
    if (!open) return;
    clearTimeout(open.timer);
    open.root.remove();
    open = null;
  }

  function choose(i) {
    if (!open || i < 0 || i >= open.items.length) return;
    var here = open;
    var item = here.items[i];
    close();
    here.cfg.choose(item, here.input);
    here.binding.check();
    if (here.cfg.onSelect) here.cfg.onSelect(item);
  }

  function openFor(input, cfg, binding, query) {
    if (open && open.input === input) return;
    close();
    ensureStyles();
    var root = el('div', 'fcp-drop');
    root.setAttribute('data-fcp-kind', cfg.kind);
    var head = el('div', 'fcp-head');
    var title = el('span', 'fcp-header');
    head.appendChild(title);
    var toggle = null;
    if (cfg.toggle) {
      toggle = el('button', 'fcp-toggle', cfg.toggle);
      toggle.type = 'button';
      head.appendChild(toggle);
    }
    var search = el('input', 'fcp-search');
    search.type = 'text';
    search.autocomplete = 'off';
    search.placeholder = cfg.placeholder;
    search.setAttribute('data-own-enter', '');
    var list = el('div', 'fcp-list');
    root.appendChild(head);
    root.appendChild(search);
    root.appendChild(list);
    document.body.appendChild(root);
    open = { input: input, cfg: cfg, binding: binding, root: root, title: title, toggle: toggle, search: search, list: list,
      items: [], active: -1, toggleOn: false, timer: null, seq: 0 };
    setHeader([cfg.title, '']);
    search.value = text(query !== undefined && query !== null ? query : input.value).trim();
    place();
    var here = open;
    setTimeout(function () {
      if (open !== here) return;
      search.focus();
      search.select();
    }, 10);
    search.addEventListener('input', function () {
      clearTimeout(here.timer);
      here.timer = setTimeout(runSearch, TYPE_DELAY_MS);
    });
    if (toggle) {
      toggle.addEventListener('mousedown', function (e) { e.preventDefault(); });
      toggle.addEventListener('click', function () {
        here.toggleOn = !here.toggleOn;
        toggle.textContent = here.toggleOn ? cfg.filtered : cfg.toggle;
        runSearch();
      });
    }
    runSearch();
  }

  // Keys of the search field, ahead of the dialog keeper of the page, which
  // would otherwise close the whole dialog on Escape or save it on Enter.
  function onKey(e) {
    if (!open || e.target !== open.search) return;
    var n = open.items.length;
    if (e.key === 'Escape') close();
    else if (e.key === 'ArrowDown') { if (n) setActive((open.active + 1) % n); }
    else if (e.key === 'ArrowUp') { if (n) setActive(open.active <= 0 ? n - 1 : open.active - 1); }
    else if (e.key === 'Enter') { if (n && open.active >= 0) choose(open.active); }
    else return;
    e.preventDefault();
    e.stopPropagation();
  }

  function onPointer(e) {
    if (!open) return;
    if (open.root.contains(e.target) || e.target === open.input) return;
    close();
  }

  window.addEventListener('keydown', onKey, true);
  document.addEventListener('mousedown', onPointer, true);
  window.addEventListener('resize', place);

  // ---- binding ----

  function bind(input, cfg) {
    if (!input) return null;
    input.__fcpKinds = input.__fcpKinds || {};
    if (input.__fcpKinds[cfg.kind]) return input.__fcpKinds[cfg.kind];
    ensureStyles();
    caption(input);
    var binding = {
      check: function () {
        try {
          var p = cfg.check(input);
          if (p && p.then) p.then(null, function () {});
        } catch (e) { /* a failed check keeps the caption */ }
      }
    };
    input.__fcpKinds[cfg.kind] = binding;
    checks.push(binding.check);
    input.addEventListener('focus', function () { openFor(input, cfg, binding); });
    input.addEventListener('click', function () { if (!open) openFor(input, cfg, binding); });
    input.addEventListener('blur', function () { binding.check(); });
    binding.open = function (query) { openFor(input, cfg, binding, query); };
    binding.check();
    return binding;
  }

  function handle(binding) {
    return { refreshCaption: binding ? binding.check : function () {}, open: binding ? binding.open : function () {} };
  }

  // ---- NCM ----

  function attachNcm(input, options) {
    options = options || {};
    var cfg = {
      kind: 'ncm',
      title: 'Tabela Oficial NCM (Siscomex)',
      placeholder: 'Digite NCM (ex.: 2202) ou produto (ex.: refrigerante, arroz, sabonete)...',
      empty: 'Nenhum NCM encontrado. Tente outro termo ou prefixo numérico.',
      onSelect: options.onSelect,
      search: function (q) {
        return invoke('fiscal-ncm-search', { query: q, limit: 25 }).then(function (r) {
          var total = r && r.totalCatalogo !== undefined && r.totalCatalogo !== null ? r.totalCatalogo : 10516;
          return { items: itemsOf(r), header: ['Tabela Oficial NCM', ' · ' + thousands(total) + ' códigos (' + text((r && r.updated) || 'Vigente') + ')'] };
        });
      },
      view: function (it) {
        var badges = [];
        if (it.origem === 'ESTOQUE_LOCAL') badges.push(['Seu Estoque', 'green']);
        else if (it.origem === 'SINONIMO_VAREJO') badges.push(['Varejo', 'indigo']);
        if (Number(it.cestCount) > 0) badges.push([it.cestCount + ' CEST', 'amber']);
        if (it.cClassTribRtc) badges.push(['RTC ' + it.cClassTribRtc, 'slate']);
        if (it.vencido) badges.push(['Extinto', 'red']);
        var sub = it.posicao && it.origemDetalhe ? it.posicao + ' · ' + it.origemDetalhe : (it.origemDetalhe || '');
        return { code: it.codigoFormatado || it.codigo, badges: badges, title: it.descricao, sub: sub };
      },
      choose: function (it, inp) {
        inp.value = text(it.codigo);
        fire(inp, ['input', 'change']);
      },
      check: function (inp) {
        var d = digits(inp.value);
        var mine = latest(inp, '__fcpNcmSeq');
        if (!d) return setCaption(inp, 'Pesquise por código ou nome do produto (ex.: refrigerante, arroz, cabo usb).', '');
        if (d.length !== 8) return setCaption(inp, 'NCM deve conter 8 dígitos numéricos.', 'is-warn');
        return invoke('fiscal-ncm-search', { query: d, limit: 1 }).then(function (r) {
          if (!mine()) return;
          var it = itemsOf(r).filter(function (x) { return text(x.codigo) === d; })[0];
          if (!it) return setCaption(inp, 'NCM ' + d + ' não encontrado na Tabela Vigente Siscomex (pode estar extinto ou incorreto).', 'is-error');
          if (it.vencido) return setCaption(inp, 'ATENÇÃO: NCM ' + text(it.codigoFormatado) + ' expirado em ' + text(it.dtFim) + ' — ' + text(it.descricao), 'is-error');
          setCaption(inp, text(it.codigoFormatado) + ' — ' + text(it.descricao) + (Number(it.cestCount) > 0 ? ' · ' + it.cestCount + ' CEST(s) CONFAZ' : ''), 'is-valid');
        });
      }
    };
    return handle(bind(input, cfg));
  }

  // ---- CEST ----

  function attachCest(input, options) {
    options = options || {};
    var ncm = function () { return options.getNcm ? digits(options.getNcm()) : ''; };
    var cfg = {
      kind: 'cest',
      title: 'Tabela Oficial CEST (CONFAZ 142/2018)',
      placeholder: 'Filtrar CEST por código ou descrição...',
      toggle: 'Ver todos',
      filtered: 'Filtrar pelo NCM',
      empty: 'Nenhum CEST compatível com este NCM. Clique em "Ver todos" para busca livre.',
      onSelect: options.onSelect,
      search: function (q, all) {
        var n = ncm();
        var showAll = all || n.length < 2;
        return invoke('fiscal-cest-by-ncm', { ncm: n, query: q, showAll: showAll, limit: 40 }).then(function (r) {
          var header = showAll ? ['Tabela Completa CEST', ' · CONFAZ Convênio 142/2018']
            : ['CESTs para NCM ' + n, ' · ' + ((r && r.compatibleCount) || 0) + ' compatível(is) (Convênio 142/2018)'];
          return { items: itemsOf(r), header: header };
        });
      },
      view: function (it) {
        var badges = [[text(it.segmentoCodigo) + ' · ' + text(it.segmento), 'slate']];
        if (it.revogado) badges.push(['Revogado', 'red']);
        var pre = Array.isArray(it.ncmPrefixos) ? it.ncmPrefixos : [];
        var sub = pre.length ? 'NCMs: ' + pre.slice(0, 6).join(', ') + (pre.length > 6 ? '...' : '') : '';
        return { code: it.codigoFormatado || it.codigo, badges: badges, title: it.descricao, sub: sub };
      },
      choose: function (it, inp) {
        inp.value = text(it.codigo);
        fire(inp, ['input', 'change']);
      },
      check: function (inp) {
        var d = digits(inp.value);
        var n = ncm();
        var mine = latest(inp, '__fcpCestSeq');
        if (!d) {
          if (n.length !== 8) return setCaption(inp, 'Preencha o NCM para listar automaticamente os CESTs compatíveis.', '');
          return invoke('fiscal-cest-by-ncm', { ncm: n, limit: 5 }).then(function (r) {
            if (!mine()) return;
            var c = Number(r && r.compatibleCount) || 0;
            if (c > 0) setCaption(inp, c + ' CEST(s) compatível(is) com NCM ' + n + ' — clique para selecionar.', 'is-warn');
            else setCaption(inp, 'NCM ' + n + ' sem CEST obrigatório no Convênio 142/2018.', '');
          });
        }
        if (d.length !== 7) return setCaption(inp, 'CEST deve conter 7 dígitos numéricos.', 'is-warn');
        return invoke('fiscal-cest-by-ncm', { query: d, showAll: true, limit: 3 }).then(function (r) {
          if (!mine()) return;
          var it = itemsOf(r).filter(function (x) { return text(x.codigo) === d; })[0];
          if (!it) return setCaption(inp, 'CEST ' + d + ' não localizado no Convênio ICMS 142/2018.', 'is-warn');
          setCaption(inp, text(it.codigoFormatado) + ' (' + text(it.segmento) + ') — ' + text(it.descricao), 'is-valid');
        });
      }
    };
    return handle(bind(input, cfg));
  }

  // ---- services: cTribNac and NBS ----

  function attachService(codeInput, nbsInput, options) {
    options = options || {};
    var bindings = {};
    var checkOne = function (inp) {
      var d = digits(inp.value);
      if (!d) return setCaption(inp, 'Pesquise pela atividade (ex.: manutenção, barbearia, consultoria, instalação).', '');
      return invoke('fiscal-nbs-search', { query: d, limit: 3 }).then(function (r) {
        var it = itemsOf(r).filter(function (x) { return text(x.cTribNac) === d || text(x.nbs) === d; })[0];
        if (it) setCaption(inp, text(it.cTribNacFormatado) + ' / NBS ' + text(it.nbsFormatado) + ' — ' + text(it.descricao), 'is-valid');
        else setCaption(inp, 'Código informado manualmente (verifique na lista nacional NFS-e).', '');
      });
    };
    var make = function (kind) {
      return {
        kind: kind,
        title: 'Serviços NFS-e Nacional (LC 116 + NBS 2.0)',
        placeholder: 'Digite o serviço (ex.: manutenção celular, corte cabelo, oficina, frete)...',
        empty: 'Nenhum serviço encontrado para esta busca.',
        onSelect: options.onSelect,
        search: function (q) {
          return invoke('fiscal-nbs-search', { query: q, limit: 25 }).then(function (r) {
            return { items: itemsOf(r), header: ['Serviços NFS-e Nacional', ' · LC 116 (cTribNac) + NBS 2.0 + RTC'] };
          });
        },
        view: function (it) {
          var badges = [['NBS ' + text(it.nbsFormatado || it.nbs), 'indigo']];
          if (Number(it.reducaoRtc) > 0) badges.push(['RTC -' + rounded(it.reducaoRtc) + '%', 'green']);
          return { code: it.cTribNacFormatado || it.cTribNac, badges: badges, title: it.descricao,
            sub: 'cIndOp ' + text(it.cIndOp) + ' · CST IBS/CBS ' + text(it.cstIbsCbs) + ' · cClassTrib ' + text(it.cClassTrib) };
        },
        choose: function (it) {
          if (codeInput) { codeInput.value = text(it.cTribNacFormatado || it.cTribNac); fire(codeInput, ['input']); }
          if (nbsInput) { nbsInput.value = text(it.nbsFormatado || it.nbs); fire(nbsInput, ['input']); }
          if (bindings.code) bindings.code.check();
          if (bindings.nbs) bindings.nbs.check();
        },
        check: checkOne
      };
    };
    bindings.code = bind(codeInput, make('service-ctribnac'));
    bindings.nbs = bind(nbsInput, make('service-nbs'));
    return {
      refreshCaption: function () {
        if (bindings.code) bindings.code.check();
        if (bindings.nbs) bindings.nbs.check();
      }
    };
  }

  // ---- cClassTrib ----

  function attachCClassTrib(input, options) {
    options = options || {};
    var cfg = {
      kind: 'cclasstrib',
      title: 'Classificação Tributária LC 214/2025 (cClassTrib)',
      placeholder: 'Digite código (ex.: 200003) ou termo (ex.: cesta básica, medicamento, educação)...',
      toggle: 'Todos os CSTs',
      filtered: 'Filtrar pelo CST',
      empty: 'Nenhuma classificação encontrada para o CST selecionado.',
      onSelect: options.onSelect,
      search: function (q, all) {
        var cst = all ? '' : text(options.getCst ? options.getCst() : '').trim();
        return Promise.all([invoke('fiscal-cclasstrib-search', { query: q, cst: cst, limit: 40 }), cst ? null : info()]).then(function (both) {
          var header;
          if (cst) header = ['cClassTrib (CST ' + cst + ')', ' · LC 214/2025 (IT 2025.002)'];
          else {
            var n = both[1] && both[1].counts ? both[1].counts.cClassTrib : undefined;
            header = ['Tabela Completa cClassTrib', ' · ' + (typeof n === 'number' ? n + ' códigos ' : '') + '(LC 214/2025)'];
          }
          return { items: itemsOf(both[0]), header: header };
        });
      },
      view: function (it) {
        var badges = [['CST ' + text(it.cst), 'indigo']];
        if (Number(it.reducaoRtc) > 0) badges.push(['-' + rounded(it.reducaoRtc) + '%', 'green']);
        if (it.indNfce) badges.push(['NFC-e', 'slate']);
        if (it.indNfse) badges.push(['NFS-e', 'slate']);
        return { code: it.codigo, badges: badges, title: it.nome, sub: it.nomeCst };
      },
      choose: function (it, inp) {
        inp.value = text(it.codigo);
        fire(inp, ['input']);
      },
      check: function (inp) {
        var d = digits(inp.value);
        if (!d) return setCaption(inp, 'Pesquise por código ou descrição (ex.: cesta básica, saúde, integral).', '');
        return invoke('fiscal-cclasstrib-search', { query: d, limit: 3 }).then(function (r) {
          var it = itemsOf(r).filter(function (x) { return text(x.codigo) === d; })[0];
          if (!it) return setCaption(inp, 'cClassTrib ' + d + ' não encontrado na tabela IT 2025.002.', 'is-warn');
          setCaption(inp, 'CST ' + text(it.cst) + ' — ' + text(it.nome) + (Number(it.reducaoRtc) > 0 ? ' · Redução ' + rounded(it.reducaoRtc) + '%' : ''), 'is-valid');
        });
      }
    };
    return handle(bind(input, cfg));
  }

  // ---- cBenef ----

  function attachCBenef(input, options) {
    options = options || {};
    var cfg = {
      kind: 'cbenef',
      title: 'Código de Benefício Fiscal (cBenef)',
      placeholder: 'Buscar benefício por código ou descrição (ex.: cesta básica, isenção, hortifrúti)...',
      toggle: 'Todas as UFs',
      filtered: 'Minha UF',
      empty: 'Nenhum cBenef cadastrado para este filtro. Clique em "Todas as UFs".',
      onSelect: options.onSelect,
      search: function (q, all) {
        var cst = all ? '' : text(options.getCst ? options.getCst() : '').trim();
        return invoke('fiscal-cbenef-search', { query: q, cst: cst, showAll: !!all }).then(function (r) {
          var header = all ? ['Tabela cBenef', ' · Todas as UFs'] : ['Tabela cBenef (' + text((r && r.uf) || 'UF') + ')', ' · Benefícios Fiscais SEFAZ'];
          return { items: itemsOf(r), header: header };
        });
      },
      view: function (it) {
        var badges = [[text(it.uf), 'indigo']];
        if (Array.isArray(it.csts) && it.csts.length >= 1 && it.csts.length <= 4) badges.push(['CST ' + it.csts.join(','), 'slate']);
        return { code: it.codigo, badges: badges, title: it.descricao, sub: '' };
      },
      choose: function (it, inp) {
        inp.value = text(it.codigo);
        fire(inp, ['input']);
      },
      check: function (inp) {
        var t = inp.value.trim().toUpperCase();
        if (!t) return setCaption(inp, 'Opcional — clique para consultar códigos cBenef da sua UF.', '');
        return invoke('fiscal-cbenef-search', { query: t, showAll: true }).then(function (r) {
          var it = itemsOf(r).filter(function (x) { return text(x.codigo).toUpperCase() === t; })[0];
          if (it) setCaption(inp, text(it.codigo) + ' (' + text(it.uf) + ') — ' + text(it.descricao), 'is-valid');
          else setCaption(inp, 'Código ' + t + ' informado manualmente.', '');
        });
      }
    };
    return handle(bind(input, cfg));
  }

  // ---- ANP ----

  var FUEL_PREFIXES = ['2710', '2711', '2207', '3826'];

  function attachAnp(input, options) {
    options = options || {};
    var ncm = function () { return options.getNcm ? digits(options.getNcm()) : ''; };
    var cfg = {
      kind: 'anp',
      title: 'Tabela Oficial de Produtos ANP',
      placeholder: 'Buscar combustível ou lubrificante (ex.: gasolina, diesel, glp, óleo 5w30)...',
      empty: 'Nenhum código ANP encontrado.',
      onSelect: options.onSelect,
      search: function (q) {
        return invoke('fiscal-anp-search', { query: q, ncm: ncm() }).then(function (r) {
          return { items: itemsOf(r), header: ['Códigos ANP (9 dígitos)', ' · Combustíveis, GLP e Lubrificantes'] };
        });
      },
      view: function (it) {
        return { code: it.codigo, badges: [['NCM ' + text(it.ncmPrefixo), 'amber']], title: it.descricao, sub: '' };
      },
      choose: function (it, inp) {
        inp.value = text(it.codigo);
        fire(inp, ['input']);
      },
      check: function (inp) {
        var d = digits(inp.value);
        if (!d) {
          if (FUEL_PREFIXES.indexOf(ncm().slice(0, 4)) >= 0) return setCaption(inp, 'NCM de combustível/lubrificante/GLP — clique para selecionar o código ANP.', 'is-warn');
          return setCaption(inp, 'Obrigatório apenas para combustíveis, GLP, etanol e lubrificantes.', '');
        }
        return invoke('fiscal-anp-search', { query: d }).then(function (r) {
          var it = itemsOf(r).filter(function (x) { return text(x.codigo) === d; })[0];
          if (it) setCaption(inp, text(it.codigo) + ' — ' + text(it.descricao), 'is-valid');
          else setCaption(inp, 'Código ANP ' + d + ' (9 dígitos).', '');
        });
      }
    };
    return { refreshCaption: handle(bind(input, cfg)).refreshCaption };
  }

  window.FiscalCodePicker = {
    attachNcm: attachNcm,
    attachCest: attachCest,
    attachService: attachService,
    attachCClassTrib: function (input, options) { return { refreshCaption: attachCClassTrib(input, options).refreshCaption }; },
    attachCBenef: function (input, options) { return { refreshCaption: attachCBenef(input, options).refreshCaption }; },
    attachAnp: attachAnp,
    close: close,
    refreshAllCaptions: function () {
      checks.forEach(function (c) { try { c(); } catch (e) { /* the others still run */ } });
    }
  };
})();
