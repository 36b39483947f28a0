// Small pieces shared by the register and stock screens of the back office:
// an element builder that only ever sets text (names with markup show as
// text), the pt-BR formats of money, quantities and dates, the product
// picker with its keyboard rules, and the CSV export through the program.
(function () {
  'use strict';

  // h('td', { className: 'num' }, 'text' | node | [children]); attributes
  // other than className, dataset and on* go through setAttribute.
  function h(tag, attrs, children) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === undefined || v === null || v === false) return;
        if (k === 'className') node.className = v;
        else if (k === 'dataset') Object.keys(v).forEach(function (d) { node.dataset[d] = v[d]; });
        else if (k.slice(0, 2) === 'on' && typeof v === 'function') node.addEventListener(k.slice(2), v);
        else if (k === 'value') node.value = v;
        else if (k === 'checked') node.checked = !!v;
        else if (k === 'hidden') node.hidden = !!v;
        else if (k === 'disabled') node.disabled = !!v;
        else node.setAttribute(k, v === true ? '' : String(v));
      });
    }
    append(node, children);
    return node;
  }

  // el('div', { text: 'x', className: 'c', htmlFor: 'id' }, [children]): the
  // builder of the catalogue, sales and settings panels; text only, never markup.
  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      var v = attrs[k];
      if (v === undefined || v === null || v === false) return;
      if (k === 'text') node.textContent = v;
      else if (k === 'className') node.className = v;
      else if (k === 'htmlFor') node.htmlFor = v;
      else node.setAttribute(k, v === true ? '' : v);
    });
    (children || []).forEach(function (c) {
      if (c === null || c === undefined) return;
      node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    });
    return node;
  }

  function append(node, children) {
    if (children === undefined || children === null || children === false) return node;
    if (!Array.isArray(children)) children = [children];
    children.forEach(function (c) {
      if (c === undefined || c === null || c === false) return;
      node.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
    });
    return node;
  }

  function clear(node) {
    while (node && node.firstChild) node.removeChild(node.firstChild);
    return node;
  }

  function num(v) {
    var n = typeof v === 'number' ? v : Number(v);
    return isFinite(n) ? n : 0;
  }

  // "1.234,56" (no currency sign): the cells of the tables and of the CSV.
  function decimal(v, places) {
    var p = places === undefined ? 2 : places;
    return num(v).toLocaleString('pt-BR', { minimumFractionDigits: p, maximumFractionDigits: p });
  }

  function money(v) {
    return window.QvFormat.money(num(v));
  }

  // Quantities: whole numbers plainly, weighed ones with their decimals.
  function quantity(v) {
    var n = num(v);
    if (Math.round(n) === n) return String(n);
    return n.toLocaleString('pt-BR', { minimumFractionDigits: 0, maximumFractionDigits: 3 });
  }

  // "2025-03-04T12:00:00.000" -> "04/03/2025"; "" when there is no date.
  function date(v) {
    var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(v || ''));
    return m ? m[3] + '/' + m[2] + '/' + m[1] : '';
  }

  function dateTime(v) {
    var m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/.exec(String(v || ''));
    return m ? m[3] + '/' + m[2] + '/' + m[1] + ' ' + m[4] + ':' + m[5] : date(v);
  }

  function isoDay(v) {
    var m = /^(\d{4}-\d{2}-\d{2})/.exec(String(v || ''));
    return m ? m[1] : '';
  }

  function invoke(channel, data) {
    return data === undefined ? window.api.invoke(channel) : window.api.invoke(channel, data);
  }

  function errorText(error, fallback) {
    var text;
    if (window.Gestao && window.Gestao.errorText) text = window.Gestao.errorText(error, fallback);
    else if (error && error.message) text = error.message;
    else text = typeof error === 'string' && error ? error : fallback || 'Erro desconhecido.';
    // A lost route to the database is named in plain words, as every page does.
    var lost = typeof window.connectionLostFailure === 'function' ? window.connectionLostFailure(text) : null;
    return lost ? lost.message : text;
  }

  function toast(message, kind) {
    if (window.Gestao && window.Gestao.toast) window.Gestao.toast(message, kind);
    else if (typeof window.showToast === 'function') window.showToast(message, kind || 'info');
  }

  function busy(button, work) {
    if (window.Gestao && window.Gestao.busy) return window.Gestao.busy(button, work);
    button.disabled = true;
    return Promise.resolve().then(work).finally(function () { button.disabled = false; });
  }

  function confirmAsk(text, label) {
    return window.Gestao.confirm(text, label);
  }

  // A table body from rows: cells(row) gives the cells (text or nodes);
  // an empty list shows one row with the empty text.
  function fillTable(tbody, rows, cells, emptyText, columns) {
    clear(tbody);
    if (!rows.length) {
      tbody.appendChild(h('tr', { className: 'empty-row' }, h('td', { colspan: columns }, emptyText)));
      return;
    }
    rows.forEach(function (row, i) {
      var tr = h('tr');
      cells(row, i).forEach(function (c) {
        if (c && c.cell) tr.appendChild(h('td', { className: c.className }, c.cell));
        else tr.appendChild(h('td', null, c));
      });
      tbody.appendChild(tr);
    });
  }

  // Long lists: the first 100 rows drawn at once and the rest in slices of
  // 400, so the screen answers at once even for a year of rows. state is the
  // list's own object: a newer draw into it stops an older one. The body gets
  // data-drawn with the row count once every row is in.
  function drawRows(tbody, rows, makeRow, emptyText, columns, state) {
    state.draw = (state.draw || 0) + 1;
    var mine = state.draw;
    clear(tbody);
    tbody.removeAttribute('data-drawn');
    if (!rows.length) {
      tbody.appendChild(el('tr', { className: 'empty-row' }, [el('td', { colspan: String(columns), className: 'empty', text: emptyText })]));
      tbody.setAttribute('data-drawn', '0');
      return;
    }
    var at = 0;
    function slice(n) {
      var frag = document.createDocumentFragment();
      var end = Math.min(rows.length, at + n);
      for (; at < end; at += 1) frag.appendChild(makeRow(rows[at]));
      tbody.appendChild(frag);
      if (at < rows.length) setTimeout(function () { if (state.draw === mine) slice(400); }, 0);
      else tbody.setAttribute('data-drawn', String(rows.length));
    }
    slice(100);
  }

  // A list read from the program a page at a time: the first page (200 rows)
  // with the count and sums of the whole filtered list, the next one when
  // the mark under the table scrolls into view. o: { channel (or a function
  // naming it for the filter of the moment), filter() (the
  // screen's filter object), makeRow(row), emptyText, columns, body (tbody),
  // summary(reply) (the line above the table, or null), failed(error) }.
  // reload() starts again from the first page; a reply to an older request
  // is dropped. The body gets data-drawn with the rows drawn so far and
  // data-total with the list's count.
  function pagedRows(o) {
    var PAGE = 200;
    var st = { seq: 0, shown: 0, total: 0, loading: false };
    var info = h('p', { className: 'list-summary muted', role: 'status' });
    var more = h('p', { className: 'list-more muted' });
    o.body.parentNode.parentNode.insertBefore(info, o.body.parentNode);
    o.body.parentNode.parentNode.insertBefore(more, o.body.parentNode.nextSibling);

    function fetchPage(offset) {
      var channel = typeof o.channel === 'function' ? o.channel() : o.channel;
      var asked = window.api.invoke(channel, Object.assign({}, o.filter(), { limit: PAGE, offset: offset }));
      // A channel whose reply comes wrapped gives the page from inside it.
      return o.unwrap ? asked.then(o.unwrap) : asked;
    }
    function rowsOf(reply) { return reply && Array.isArray(reply.rows) ? reply.rows : []; }
    function drawPage(reply, first) {
      var rows = rowsOf(reply);
      if (first) {
        clear(o.body);
        st.shown = 0;
        st.total = reply && typeof reply.total === 'number' ? reply.total : rows.length;
        info.textContent = o.summary ? o.summary(reply || {}) : '';
        if (!rows.length) o.body.appendChild(h('tr', { className: 'empty-row' }, [h('td', { colspan: String(o.columns), className: 'empty' }, o.emptyText)]));
      }
      var frag = document.createDocumentFragment();
      rows.forEach(function (r) { frag.appendChild(o.makeRow(r)); });
      o.body.appendChild(frag);
      st.shown += rows.length;
      if (!rows.length) st.total = Math.min(st.total, st.shown);
      o.body.setAttribute('data-total', String(st.total));
      o.body.setAttribute('data-drawn', String(st.shown));
      more.textContent = st.shown < st.total ? 'Role para ver mais...' : '';
    }
    function reload() {
      var seq = ++st.seq;
      st.loading = true;
      return fetchPage(0).then(function (reply) {
        if (seq !== st.seq) return;
        st.loading = false;
        drawPage(reply, true);
        watch();
      }, function (e) {
        if (seq !== st.seq) return;
        st.loading = false;
        o.failed(e);
      });
    }
    function loadMore() {
      if (st.loading || st.shown >= st.total) return;
      var seq = st.seq;
      st.loading = true;
      fetchPage(st.shown).then(function (reply) {
        if (seq !== st.seq) return;
        st.loading = false;
        drawPage(reply, false);
        watch();
      }, function (e) {
        if (seq !== st.seq) return;
        st.loading = false;
        o.failed(e);
      });
    }
    // The mark is watched again after each page: a page that does not fill
    // the view asks for the next one at once.
    var seen = null;
    function watch() {
      if (typeof IntersectionObserver !== 'function') return;
      if (seen) seen.disconnect();
      seen = new IntersectionObserver(function (entries) {
        if (entries.some(function (e) { return e.isIntersecting; })) loadMore();
      }, { rootMargin: '0px 0px 400px 0px' });
      seen.observe(more);
    }
    // Every page left, one after the other (an export needs them all).
    function loadAll() {
      if (st.shown >= st.total) return Promise.resolve();
      var seq = st.seq;
      st.loading = true;
      return fetchPage(st.shown).then(function (reply) {
        if (seq !== st.seq) return undefined;
        st.loading = false;
        var before = st.shown;
        drawPage(reply, false);
        return st.shown > before ? loadAll() : undefined;
      }, function (e) {
        if (seq === st.seq) st.loading = false;
        o.failed(e);
      });
    }
    o.body.qvLoadAll = loadAll;
    return { reload: reload, loadMore: loadMore, loadAll: loadAll };
  }

  // The product picker: a text input whose typing searches the products
  // (latest reply only) and shows at most ten under it. Arrow keys move,
  // Enter picks (the first one when none is marked), Esc closes the list.
  // onPick(product row) is called with the chosen row.
  function productPicker(input, onPick, options) {
    options = options || {};
    var list = h('ul', { className: 'qv-picker-list', role: 'listbox', hidden: true });
    input.setAttribute('autocomplete', 'off');
    input.setAttribute('data-own-enter', '');
    input.parentNode.classList.add('qv-picker');
    input.parentNode.appendChild(list);
    var rows = [];
    var marked = -1;
    var generation = 0;
    var timer = null;

    function close() {
      list.hidden = true;
      marked = -1;
    }

    function draw() {
      clear(list);
      rows.forEach(function (r, i) {
        var stock = r.ESTOQUE_ATUAL === undefined || r.ESTOQUE_ATUAL === null ? '' : ' — estoque ' + quantity(r.ESTOQUE_ATUAL);
        var li = h('li', { role: 'option', className: i === marked ? 'marked' : '', dataset: { id: String(r.ID) } },
          [h('strong', null, r.DESCRICAO || ''), h('small', null, (r.CODIGO_BARRAS ? ' ' + r.CODIGO_BARRAS : '') + stock)]);
        li.addEventListener('mousedown', function (e) {
          e.preventDefault();
          pick(i);
        });
        list.appendChild(li);
      });
      if (!rows.length) list.appendChild(h('li', { className: 'none' }, 'Nenhum produto encontrado.'));
      list.hidden = false;
    }

    function pick(i) {
      var row = rows[i];
      if (!row) return;
      close();
      input.value = row.DESCRICAO || '';
      onPick(row);
    }

    function search() {
      var term = input.value.trim();
      generation += 1;
      var mine = generation;
      if (!term) {
        rows = [];
        close();
        return Promise.resolve();
      }
      return invoke(options.channel || 'pdv-search-products', term).then(function (reply) {
        if (mine !== generation) return;
        rows = (Array.isArray(reply) ? reply : []).filter(function (r) {
          return !options.productsOnly || String(r.TIPO || 'Produto').trim().toUpperCase() === 'PRODUTO';
        }).slice(0, 10);
        marked = rows.length ? 0 : -1;
        if (document.activeElement === input) draw();
      }, function (error) {
        if (mine !== generation) return;
        rows = [];
        clear(list);
        list.appendChild(h('li', { className: 'none' }, errorText(error, 'Falha ao buscar produtos.')));
        list.hidden = false;
      });
    }

    input.addEventListener('input', function () {
      // What was listed belongs to the text before this key.
      rows = [];
      close();
      clear(list);
      if (timer) clearTimeout(timer);
      timer = setTimeout(function () { timer = null; search(); }, 150);
    });
    input.addEventListener('keydown', function (e) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        if (!rows.length) return;
        e.preventDefault();
        marked = (marked + (e.key === 'ArrowDown' ? 1 : -1) + rows.length) % rows.length;
        draw();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        e.stopPropagation();
        if (timer) {
          clearTimeout(timer);
          timer = null;
          search().then(function () { pick(marked < 0 ? 0 : marked); });
          return;
        }
        if (!list.hidden || rows.length) pick(marked < 0 ? 0 : marked);
      } else if (e.key === 'Escape' && !list.hidden) {
        e.preventDefault();
        e.stopPropagation();
        close();
      }
    });
    input.addEventListener('blur', function () { setTimeout(close, 100); });
    return {
      clear: function () {
        input.value = '';
        rows = [];
        close();
      }
    };
  }

  // The CSV export: the program asks where to save (its own dialog) and
  // writes the cells as given; a cancelled dialog shows nothing.
  function exportCsv(button, headers, rows, fileName) {
    return busy(button, function () {
      return invoke('export-report-csv', { headers: headers, rows: rows, fileName: fileName }).then(function (reply) {
        if (reply && reply.canceled) return;
        var n = reply && typeof reply.rows === 'number' ? reply.rows : rows.length;
        toast('Planilha CSV exportada (' + n + ' linhas).', 'success');
      }, function (error) {
        toast('Erro ao exportar: ' + errorText(error, 'falha desconhecida.'), 'error');
      });
    });
  }

  function field(label, control, className) {
    return h('label', { className: 'form-field' + (className ? ' ' + className : '') }, [h('span', null, label), control]);
  }

  // The card of a register's list: its title with the add button, the search
  // (and any other filters after it), the message line and the table. The ids
  // follow the register's prefix: <prefix>-search, btn-<prefix>-add,
  // <prefix>-list-message, <prefix>-rows and <prefix>-table.
  function listCard(root, o) {
    var parts = {
      search: h('input', { type: 'search', id: o.prefix + '-search', placeholder: o.placeholder, 'aria-label': o.searchLabel }),
      add: h('button', { type: 'button', className: 'btn-primary', id: 'btn-' + o.prefix + '-add' }, o.addLabel),
      message: h('p', { className: 'form-message', id: o.prefix + '-list-message', role: 'status' }),
      body: h('tbody', { id: o.prefix + '-rows' })
    };
    root.appendChild(h('div', { className: 'gestao-card' }, [
      h('div', { className: 'gestao-card-head' }, [h('h2', null, o.title), parts.add]),
      h('div', { className: 'qv-toolbar' }, [parts.search].concat(o.filters || [])),
      parts.message,
      h('table', { className: 'data-table', id: o.prefix + '-table' }, [
        h('thead', null, h('tr', null, o.headers.map(function (t) { return h('th', null, t); }))),
        parts.body
      ])
    ]));
    return parts;
  }

  // A register's edit dialog, added to the page hidden: the title, the hidden
  // id, one field per row of form ({ key, label, type, max, wide, textarea })
  // in a grid, the message line and Cancelar / Salvar. The ids follow the
  // prefix as the list's do (<prefix>-modal, <prefix>-<key>, btn-<prefix>-save).
  function formDialog(prefix, form) {
    var d = { inputs: {} };
    d.modal = h('div', { className: 'gestao-modal', id: prefix + '-modal', hidden: true, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': prefix + '-modal-title' });
    d.title = h('h2', { className: 'gestao-modal-title', id: prefix + '-modal-title' });
    d.id = h('input', { type: 'hidden', id: prefix + '-id' });
    var grid = h('div', { className: 'form-grid' });
    form.forEach(function (f) {
      var input = f.textarea ? h('textarea', { id: prefix + '-' + f.key, rows: 3, maxlength: f.max })
        : h('input', { type: f.type || 'text', id: prefix + '-' + f.key, maxlength: f.max });
      d.inputs[f.key] = input;
      grid.appendChild(field(f.label, input, f.wide ? 'wide' : ''));
    });
    d.formMessage = h('p', { className: 'form-message', id: prefix + '-form-message', role: 'alert' });
    d.save = h('button', { type: 'button', className: 'btn-primary', id: 'btn-' + prefix + '-save' }, 'Salvar');
    d.cancel = h('button', { type: 'button', className: 'btn-secondary', id: 'btn-' + prefix + '-cancel' }, 'Cancelar');
    d.modal.appendChild(h('div', { className: 'gestao-modal-card' }, [d.title, d.id, grid, d.formMessage,
      h('div', { className: 'gestao-modal-actions' }, [d.cancel, d.save])]));
    document.body.appendChild(d.modal);
    return d;
  }

  // A button of a table row's actions (data-action names it for the keyboard
  // and the tests); danger for the red ones.
  function rowButton(label, action, onClick, danger) {
    var b = h('button', { type: 'button', className: (danger ? 'btn-danger' : 'btn-secondary') + ' btn-small', dataset: { action: action } }, label);
    b.addEventListener('click', function () { onClick(b); });
    return b;
  }

  // The search's "latest reply only" runner of the back office, or a plain one without it.
  function latestOnly() {
    return window.Gestao && window.Gestao.latestOnly ? window.Gestao.latestOnly() : function (work) { return Promise.resolve().then(work); };
  }

  // The show(container) of a panel drawn on its first showing: its markup goes
  // into the container given (an element) or else the page's own box, mount(box)
  // runs once, and refresh() (when there is one) answers every showing.
  // Without a box nothing is drawn.
  function panel(boxId, mount, refresh) {
    var mounted = false;
    return function (container) {
      var box = container && container.nodeType === 1 ? container : document.getElementById(boxId);
      if (!box) return undefined;
      if (!mounted) {
        mount(box);
        mounted = true;
      }
      return refresh ? refresh() : undefined;
    };
  }

  window.GestaoParts = {
    h: h,
    el: el,
    append: append,
    clear: clear,
    num: num,
    decimal: decimal,
    money: money,
    quantity: quantity,
    date: date,
    dateTime: dateTime,
    isoDay: isoDay,
    invoke: invoke,
    errorText: errorText,
    toast: toast,
    busy: busy,
    confirm: confirmAsk,
    fillTable: fillTable,
    drawRows: drawRows,
    pagedRows: pagedRows,
    productPicker: productPicker,
    exportCsv: exportCsv,
    field: field,
    listCard: listCard,
    formDialog: formDialog,
    rowButton: rowButton,
    latestOnly: latestOnly,
    panel: panel
  };
})();
