// The PDF and CSV exports of the report tabs. Both take what the tab shows,
// as it shows it: the figure cards and every table, cells formatted as on
// screen (a list drawn in slices is waited for until all its rows are in,
// and a list read a page at a time is read to its end).
// The PDF goes through the program twice: the snapshot becomes the printable
// document, and the document becomes a file under Documents/Quintavelor/PDFs.
(function () {
  'use strict';

  var G = window.Gestao;
  var P = window.GestaoParts;
  var company = null;  // NOME_EMPRESA, read once per page

  function companyName() {
    if (company !== null) return Promise.resolve(company);
    return window.api.invoke('get-all-settings').then(function (s) {
      company = s && typeof s.NOME_EMPRESA === 'string' ? s.NOME_EMPRESA.trim() : '';
      return company;
    }, function () { return ''; });
  }

  function allDrawn(host) {
    var bodies = Array.prototype.slice.call(host.querySelectorAll('table.data-table tbody'));
    return bodies.every(function (b) { return b.hasAttribute('data-drawn') || !b.hasAttribute('data-loading') && !b.children.length; });
  }
  // A list read a page at a time is read to its end first: an export holds
  // every row the filter finds, not the pages scrolled so far.
  function allPages(host) {
    var bodies = Array.prototype.slice.call(host.querySelectorAll('table.data-table tbody'));
    return Promise.all(bodies.map(function (b) { return typeof b.qvLoadAll === 'function' ? b.qvLoadAll() : null; }));
  }
  function whenDrawn(host) {
    return allPages(host).then(function () { return whenSliced(host); });
  }
  function whenSliced(host) {
    return new Promise(function (resolve) {
      var tries = 0;
      (function wait() {
        if (allDrawn(host) || tries > 200) resolve();
        else { tries += 1; setTimeout(wait, 10); }
      })();
    });
  }

  function cellText(td) { return td.textContent.replace(/\s+/g, ' ').trim(); }

  // One table as {title, headers, rows}; columns without a header (buttons) left out.
  function tableOf(table) {
    var heads = Array.prototype.slice.call(table.querySelectorAll('thead th'));
    var keep = heads.map(function (th) { return cellText(th) !== ''; });
    var card = table.closest('.gestao-card');
    var h3 = card ? card.querySelector('h3') : null;
    var rows = [];
    table.querySelectorAll('tbody tr').forEach(function (tr) {
      if (tr.classList.contains('empty-row')) return;
      var cells = Array.prototype.slice.call(tr.children).filter(function (td, i) { return keep[i]; }).map(cellText);
      if (cells.length === keep.filter(Boolean).length) rows.push(cells);
    });
    return {
      title: h3 ? cellText(h3) : '',
      headers: heads.filter(function (th, i) { return keep[i]; }).map(cellText),
      rows: rows
    };
  }

  function cardsOf(host) {
    var summary = [];
    host.querySelectorAll('.report-card').forEach(function (c) {
      summary.push({ label: cellText(c.querySelector('.report-card-label')), value: cellText(c.querySelector('.report-card-value')) });
    });
    return summary;
  }

  // A tab made of figure cards only (Faturamento e lucro) exports its cards
  // as the table: the printable document needs at least one table, and a
  // spreadsheet of the figures is what such a tab has to give.
  function cardsTable(summary) {
    return { title: '', headers: ['Indicador', 'Valor'], rows: summary.map(function (c) { return [c.label, c.value]; }) };
  }

  // What a tab shows: its title, the filters line, the cards and the tables.
  function snapshot(host, title, filters) {
    var summary = cardsOf(host);
    var sections = Array.prototype.slice.call(host.querySelectorAll('table.data-table')).map(tableOf);
    if (!sections.length) sections = [cardsTable(summary)];
    return { title: title, filters: filters, summary: summary, sections: sections };
  }

  function fileName(title) {
    return String(title).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().replace(/[^a-z0-9]+/g, '_')
      .replace(/^_+|_+$/g, '') || 'relatorio';
  }

  function pdf(button, host, title, filters) {
    return G.busy(button, function () {
      return whenDrawn(host).then(companyName).then(function (brand) {
        return window.api.invoke('export-operations-report-pdf', { report: snapshot(host, title, filters), company: brand });
      }).then(function (doc) {
        return window.api.invoke('print-report-pdf', { html: doc.html, fileName: fileName(title), title: title });
      }).then(function (reply) {
        if (reply && reply.canceled) return;
        G.toast(reply && typeof reply.message === 'string' && reply.message ? reply.message
          : 'Relatório PDF salvo em: ' + (reply && reply.path ? reply.path : ''), 'success');
      }, function (error) {
        G.toast('Erro ao exportar PDF: ' + G.errorText(error), 'error');
      });
    });
  }

  // The table given, else the tab's first table, else its figure cards.
  function csv(button, host, title, table) {
    return whenDrawn(host).then(function () {
      var one = table || host.querySelector('table.data-table');
      var t = one ? tableOf(one) : cardsTable(cardsOf(host));
      return P.exportCsv(button, t.headers, t.rows, fileName(title) + '.csv');
    });
  }

  // The two buttons for a tab's filter bar: filters() gives the line that
  // tells what was asked ("Período: 01/03/2025 a 31/03/2025 · Origem: Todas").
  function buttons(host, title, filters, table) {
    var pdfButton = P.el('button', { type: 'button', className: 'btn-secondary', text: 'Exportar PDF' });
    var csvButton = P.el('button', { type: 'button', className: 'btn-secondary', text: 'Exportar CSV (Excel)' });
    pdfButton.addEventListener('click', function () { pdf(pdfButton, host, title, filters()); });
    csvButton.addEventListener('click', function () { csv(csvButton, host, title, table ? table() : null); });
    return [pdfButton, csvButton];
  }

  window.ReportExport = { snapshot: snapshot, pdf: pdf, csv: csv, buttons: buttons };
})();
