// CfopPicker: the autocomplete of every CFOP field (natures dialog, NF-e
// item rows, product form). The official list is asked once per page and
// filtered here; the dropdown floats over the page beside its field, and a
// caption under the field names the code typed. Every text goes into the
// page as text, never as markup.
(function () {
  'use strict';

  var MAX_ITEMS = 45;
  var WIDTH = 430;
  var EDGE = 12;
  var GAP = 4;
  var ROOM_BELOW = 315;

  var catalog = [];
  var byCode = new Map();
  var loaded = false;
  var pending = null;
  var fields = [];
  var open = null;  // { field, opts, root, list, header, toggle, search, items, hi, showAll }

  function fold(text) {
    return String(text == null ? '' : text).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().trim();
  }

  function digitsOf(text) {
    return String(text == null ? '' : text).replace(/[^0-9]/g, '');
  }

  function el(tag, className, text) {
    var e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function optionValue(value) {
    if (typeof value === 'function') {
      try {
        return value();
      } catch (e) {
        return undefined;
      }
    }
    return value;
  }

  function constraintsOf(opts) {
    var kind = optionValue(opts.tipoMov);
    var scope = optionValue(opts.escopo);
    var nfce = !!optionValue(opts.nfceOnly);
    return { kind: kind || '', scope: scope || '', nfce: nfce, any: !!(kind || scope || nfce) };
  }

  function getCatalog() {
    if (loaded) return Promise.resolve(catalog);
    if (pending) return pending;
    if (!window.api || typeof window.api.invoke !== 'function') return Promise.resolve([]);
    pending = window.api.invoke('fiscal-cfop-list', {}).then(function (reply) {
      catalog = reply && Array.isArray(reply.items) ? reply.items : [];
      byCode = new Map();
      catalog.forEach(function (item) {
        byCode.set(String(item.codigo), item);
      });
      loaded = true;
      pending = null;
      fields.forEach(refreshCaption);
      return catalog;
    }, function (error) {
      console.warn('[CfopPicker] Falha ao carregar catálogo oficial de CFOP:', error);
      pending = null;
      return [];
    });
    return pending;
  }

  function find(code) {
    var d = digitsOf(code);
    if (d.length !== 4) return null;
    return byCode.get(d) || null;
  }

  function refreshCaption(field) {
    if (!field || !field.__cfopPicker) return;
    var state = field.__cfopPicker;
    var d = digitsOf(field.value);
    var item = d.length === 4 ? byCode.get(d) : null;
    if (item) field.title = item.codigo + ' — ' + item.titulo;
    else if (d.length === 4) field.title = 'CFOP ' + d + ' (não encontrado na tabela padrão)';
    else field.title = '';
    var caption = state.caption;
    if (!caption) return;
    caption.classList.remove('cfop-caption-ok', 'cfop-caption-warn');
    if (!d) {
      caption.textContent = '';
    } else if (item) {
      caption.textContent = item.titulo + (item.indNfce ? ' · NFC-e OK' : '');
      caption.classList.add('cfop-caption-ok');
    } else if (d.length === 4) {
      caption.textContent = 'CFOP não localizado na tabela oficial curada.';
      caption.classList.add('cfop-caption-warn');
    } else {
      caption.textContent = 'Digite 4 dígitos ou pesquise por palavra-chave.';
    }
  }

  function badgesOf(item) {
    var out = [];
    if (item.indNfce) out.push(['NFC-e OK', 'nfce']);
    if (item.indSt) out.push(['ICMS-ST', 'st']);
    if (item.indDevolucao) out.push(['Devolução', 'dev']);
    if (item.indBonificacao) out.push(['Bonif.', 'bon']);
    if (item.indTransferencia) out.push(['Transf.', 'transf']);
    if (item.indExcIbsCbs) out.push(['IBS/CBS', 'ibs']);
    return out;
  }

  function shownItems() {
    var c = constraintsOf(open.opts);
    var apply = c.any && !open.showAll;
    var raw = open.search.value.trim() !== '' ? open.search.value : open.field.value;
    var query = fold(raw);
    var passes = function (item) {
      if (!apply) return true;
      if (c.kind && item.tipoMov !== c.kind) return false;
      if (c.scope && item.escopo !== c.scope) return false;
      if (c.nfce && !item.indNfce) return false;
      return true;
    };
    var d = digitsOf(query);
    var exact = d.length === 4 ? byCode.get(d) : null;
    var list;
    if (exact) {
      // A typed code comes first; the rest of what the field allows follows by code.
      list = [exact].concat(catalog.filter(function (item) {
        return item !== exact && passes(item);
      }).sort(function (a, b) {
        return a.codigo < b.codigo ? -1 : a.codigo > b.codigo ? 1 : 0;
      }));
    } else {
      list = catalog.filter(function (item) {
        if (!passes(item)) return false;
        if (!query) return true;
        return fold(item.codigo + ' ' + item.titulo + ' ' + item.descricao).indexOf(query) !== -1;
      });
    }
    return { items: list.slice(0, MAX_ITEMS), constraints: c, apply: apply };
  }

  function headerText(c, apply) {
    if (!apply) return 'Tabela Oficial CFOP (SINIEF + RTC)';
    var parts = [];
    if (c.kind) parts.push(c.kind === 'E' ? 'Entrada' : 'Saída');
    if (c.scope) parts.push(c.scope === 'INTERESTADUAL' ? 'Interestadual' : c.scope === 'EXTERIOR' ? 'Exterior' : 'Interno');
    if (c.nfce) parts.push('NFC-e');
    return 'CFOPs sugeridos (' + parts.join(' · ') + ')';
  }

  function redraw() {
    if (!open) return;
    var shown = shownItems();
    open.items = shown.items;
    open.hi = 0;
    open.header.textContent = headerText(shown.constraints, shown.apply);
    open.toggle.hidden = !shown.constraints.any;
    open.toggle.textContent = open.showAll ? 'Aplicar filtro' : 'Ver todos';
    open.list.textContent = '';
    if (!shown.items.length) {
      open.list.appendChild(el('div', 'cfop-picker-empty', 'Nenhum CFOP encontrado. Tente outro código ou clique em "Ver todos".'));
      return;
    }
    shown.items.forEach(function (item, i) {
      var row = el('div', 'cfop-picker-item' + (i === 0 ? ' active' : ''));
      row.setAttribute('role', 'option');
      row.dataset.codigo = item.codigo;
      var top = el('div', 'cfop-picker-item-top');
      top.appendChild(el('strong', 'cfop-picker-code', item.codigo));
      badgesOf(item).forEach(function (b) {
        var badge = el('span', 'cfop-badge cfop-badge-' + b[1], b[0]);
        if (b[1] === 'ibs') badge.title = 'Aceito para contribuinte exclusivo IBS/CBS (ENCAT IT 2023.002 v2.10)';
        top.appendChild(badge);
      });
      row.appendChild(top);
      row.appendChild(el('div', 'cfop-picker-title', item.titulo));
      row.addEventListener('mousedown', function (e) {
        e.preventDefault();
        select(item);
      });
      open.list.appendChild(row);
    });
  }

  function highlight(delta) {
    if (!open || !open.items.length) return;
    var n = open.items.length;
    open.hi = (open.hi + delta + n) % n;
    var rows = open.list.querySelectorAll('.cfop-picker-item');
    rows.forEach(function (r, i) {
      r.classList.toggle('active', i === open.hi);
    });
    if (rows[open.hi] && rows[open.hi].scrollIntoView) rows[open.hi].scrollIntoView({ block: 'nearest' });
  }

  function place() {
    if (!open) return;
    var rect = open.field.getBoundingClientRect();
    var vw = window.innerWidth;
    var vh = window.innerHeight;
    var width = Math.min(WIDTH, vw - 24);
    var left = rect.left;
    if (left + width > vw - EDGE) left = vw - EDGE - width;
    if (left < EDGE) left = EDGE;
    open.root.style.width = width + 'px';
    open.root.style.left = left + 'px';
    var below = vh - rect.bottom;
    if (below < ROOM_BELOW && rect.top > below) {
      open.root.style.top = Math.max(0, rect.top - GAP - open.root.offsetHeight) + 'px';
    } else {
      open.root.style.top = rect.bottom + GAP + 'px';
    }
  }

  function onKey(e) {
    if (!open) return;
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      highlight(1);
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      highlight(-1);
    } else if (e.key === 'Enter') {
      if (open.items[open.hi]) {
        e.preventDefault();
        select(open.items[open.hi]);
      }
    } else if (e.key === 'Escape') {
      e.preventDefault();
      var field = open.field;
      var fromSearch = e.target === open.search;
      close();
      if (fromSearch) field.focus();
    }
  }

  function openFor(field) {
    if (open && open.field === field) return;
    close();
    var root = el('div', 'cfop-picker');
    root.setAttribute('role', 'listbox');
    var head = el('div', 'cfop-picker-head');
    var header = el('span', 'cfop-picker-header');
    var toggle = el('button', 'cfop-picker-toggle', 'Ver todos');
    toggle.type = 'button';
    head.appendChild(header);
    head.appendChild(toggle);
    var search = el('input', 'cfop-picker-search');
    search.type = 'text';
    search.setAttribute('autocomplete', 'off');
    search.placeholder = 'Filtrar por código ou palavra (ex: 5405, ST, devolução, conserto)...';
    var list = el('div', 'cfop-picker-list');
    root.appendChild(head);
    root.appendChild(search);
    root.appendChild(list);
    open = { field: field, opts: field.__cfopPicker.opts, root: root, list: list, header: header, toggle: toggle,
      search: search, items: [], hi: 0, showAll: false };
    toggle.addEventListener('mousedown', function (e) {
      e.preventDefault();
      if (!open) return;
      open.showAll = !open.showAll;
      redraw();
      place();
    });
    search.addEventListener('mousedown', function (e) {
      e.stopPropagation();
    });
    search.addEventListener('input', function () {
      redraw();
      place();
    });
    search.addEventListener('keydown', onKey);
    document.body.appendChild(root);
    redraw();
    place();
  }

  function close() {
    if (!open) return;
    if (open.root.parentNode) open.root.parentNode.removeChild(open.root);
    open = null;
  }

  function select(item) {
    if (!open) return;
    var field = open.field;
    var opts = open.opts;
    field.value = item.codigo;
    refreshCaption(field);
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new Event('change', { bubbles: true }));
    if (typeof opts.onSelect === 'function') {
      try {
        opts.onSelect(item, field);
      } catch (e) {
        console.error(e);
      }
    }
    close();
  }

  function attach(field, options) {
    if (!field || field.__cfopPicker) return;
    var opts = options || {};
    var state = { opts: opts, caption: null };
    field.__cfopPicker = state;
    field.setAttribute('autocomplete', 'off');
    if (opts.caption !== false) {
      state.caption = el('div', 'cfop-caption');
      state.caption.setAttribute('aria-live', 'polite');
      field.insertAdjacentElement('afterend', state.caption);
    }
    fields.push(field);
    field.addEventListener('focus', function () {
      getCatalog().then(function () {
        if (document.activeElement === field) openFor(field);
      });
    });
    field.addEventListener('input', function () {
      refreshCaption(field);
      if (open && open.field === field) {
        open.search.value = '';
        redraw();
        place();
      } else if (document.activeElement === field && loaded) {
        openFor(field);
      }
    });
    field.addEventListener('change', function () {
      refreshCaption(field);
    });
    field.addEventListener('keydown', function (e) {
      if (open && open.field === field) {
        onKey(e);
      } else if (e.key === 'ArrowDown') {
        e.preventDefault();
        getCatalog().then(function () {
          if (document.activeElement === field) openFor(field);
        });
      }
    });
    if (loaded) refreshCaption(field);
  }

  document.addEventListener('mousedown', function (e) {
    if (!open) return;
    if (open.root.contains(e.target) || e.target === open.field) return;
    close();
  }, true);
  window.addEventListener('resize', place);
  window.addEventListener('scroll', place, true);

  window.CfopPicker = {
    attach: attach,
    getCatalog: getCatalog,
    find: find,
    refreshCaption: refreshCaption,
    close: close
  };
})();
