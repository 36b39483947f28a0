// Back office, Cadastros > Movimentação Comercial, panel "DAV / DAV-OS": the
// latest pre-sale documents made at the checkout, their count, how many are
// still open and what those not cancelled add up to; each one printed again
// as its A4 page, and an open one cancelled.
(function () {
  'use strict';

  var TEXT = {
    cancelled: 'DAV cancelado.',
    cancelAsk: 'Cancelar o DAV {numero}? Ele não poderá mais ser carregado no PDV.',
    none: 'Nenhum DAV emitido.',
    noPage: 'Não foi possível abrir o documento para impressão.'
  };
  var STATUS = { ABERTO: 'Aberto', CONVERTIDO: 'Convertido', CANCELADO: 'Cancelado' };

  var state = { run: null };
  var el = window.GestaoParts.el;

  function $(id) { return document.getElementById(id); }
  function G() { return window.Gestao; }
  function toast(m, k) { if (typeof window.showToast === 'function') window.showToast(m, k || 'info'); }
  function errorText(e) { return G() ? G().errorText(e) : String(e && e.message || e); }
  function number(v) { var n = Number(v); return isFinite(n) ? n : 0; }
  function money(v) { return window.QvFormat.money(Math.round(number(v) * 100) / 100); }
  function padded(row) {
    var s = String(row.NUMERO_DAV !== undefined && row.NUMERO_DAV !== null ? row.NUMERO_DAV : row.ID);
    while (s.length < 10) s = '0' + s;
    return s;
  }
  function dateText(v) {
    var m = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})/.exec(String(v || ''));
    return m ? m[3] + '/' + m[2] + '/' + m[1] + ' ' + m[4] + ':' + m[5] : '';
  }

  function markup(box) {
    box.appendChild(el('div', { className: 'gestao-card', id: 'dav-panel' }, [
      el('h3', { text: 'DAV / DAV-OS' }),
      el('div', { className: 'dav-counts' }, [
        el('span', {}, [el('span', { text: 'DAVs: ' }), el('strong', { id: 'dav-count', text: '0' })]),
        el('span', {}, [el('span', { text: 'Em aberto: ' }), el('strong', { id: 'dav-open-count', text: '0' })]),
        el('span', {}, [el('span', { text: 'Valor (não cancelados): ' }), el('strong', { id: 'dav-sum', text: money(0) })])
      ]),
      el('table', { className: 'data-table', id: 'dav-table' }, [
        el('thead', {}, [el('tr', {}, ['Número', 'Tipo', 'Data', 'Cliente', 'Total', 'Status', ''].map(function (h, i) {
          return el('th', { className: i === 4 ? 'col-num' : '', text: h });
        }))]),
        el('tbody', { id: 'dav-body' })
      ])
    ]));
  }

  function render(rows) {
    var body = $('dav-body');
    body.textContent = '';
    var open = 0;
    var sum = 0;
    rows.forEach(function (r) {
      if (r.STATUS === 'ABERTO') open += 1;
      if (r.STATUS !== 'CANCELADO') sum += Math.round(number(r.VALOR_TOTAL) * 100);
      var actions = [el('button', { type: 'button', 'data-dav-print': String(r.ID), text: 'Imprimir' })];
      if (r.STATUS === 'ABERTO') {
        actions.push(el('button', { type: 'button', className: 'danger', 'data-dav-cancel': String(r.ID), 'data-numero': padded(r), text: 'Cancelar' }));
      }
      body.appendChild(el('tr', { 'data-id': String(r.ID) }, [
        el('td', { text: padded(r) }),
        el('td', { text: r.TIPO === 'DAV_OS' ? 'DAV-OS' : 'DAV' }),
        el('td', { text: dateText(r.CRIADO_EM) }),
        el('td', { text: r.CLIENTE_NOME || '' }),
        el('td', { className: 'col-num', text: money(r.VALOR_TOTAL) }),
        el('td', { text: STATUS[r.STATUS] || String(r.STATUS || '') }),
        el('td', { className: 'col-actions' }, actions)
      ]));
    });
    if (!rows.length) body.appendChild(el('tr', { className: 'empty-row' }, [el('td', { colspan: '7', text: TEXT.none })]));
    $('dav-count').textContent = String(rows.length);
    $('dav-open-count').textContent = String(open);
    $('dav-sum').textContent = money(sum / 100);
  }

  function reload() {
    return state.run(function () { return window.api.invoke('dav-list', { limit: 100 }); }).then(function (rows) {
      render(Array.isArray(rows) ? rows : []);
    }, function (error) {
      toast(errorText(error), 'error');
    });
  }

  function print(id, button) {
    return G().busy(button, function () {
      return window.api.invoke('dav-print', { id: id }).then(function (reply) {
        if (!reply || typeof reply.html !== 'string' || !window.openPrintHtmlWindow(reply.html, 'DAV')) toast(TEXT.noPage, 'error');
      }, function (error) {
        toast(errorText(error), 'error');
      });
    });
  }

  function cancel(id, numero, button) {
    return G().confirm(TEXT.cancelAsk.replace('{numero}', numero), 'Cancelar DAV').then(function (yes) {
      if (!yes) return undefined;
      return G().busy(button, function () {
        return window.api.invoke('dav-cancel', { id: id }).then(function () {
          toast(TEXT.cancelled, 'success');
          return reload();
        }, function (error) {
          toast(errorText(error), 'error');
        });
      });
    });
  }

  function wire() {
    $('dav-body').addEventListener('click', function (e) {
      var p = e.target.closest('[data-dav-print]');
      if (p) return print(Number(p.getAttribute('data-dav-print')), p);
      var c = e.target.closest('[data-dav-cancel]');
      if (c) return cancel(Number(c.getAttribute('data-dav-cancel')), c.getAttribute('data-numero'), c);
      return undefined;
    });
  }

  // The panel's place in Movimentação Comercial, made at the end of the tab
  // when the tab's other screens rebuilt it without one.
  function place() {
    var box = $('mov-comercial-dav');
    var tab = $('tab-content-mov-comercial');
    if (!box && tab) {
      box = el('div', { id: 'mov-comercial-dav' });
      tab.appendChild(box);
    }
    return box;
  }

  function show(container) {
    var box = container && container.nodeType === 1 ? container : place();
    if (!box) return undefined;
    if (!state.run) state.run = G().latestOnly();
    if (!$('dav-panel')) {
      markup(box);
      wire();
    }
    return reload();
  }

  window.GestaoDavPanel = { TEXT: TEXT, show: show, reload: reload };
})();
