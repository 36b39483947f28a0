// The review dialog behind the documents list's "Reemitir": the rejected
// document read back from what was sent, its rejection explained, a few fields
// to correct, and the new emission under the next number. The items are
// carried over from the stored XML and are not edited here. What the
// document holds comes from outside and goes in as text.
(function () {
  'use strict';

  var F = window.FiscalParts;
  var byId = F.byId, notify = F.notify, invoke = F.invoke, errorText = F.errorText, money = F.money;

  var current = null;  // { id, doc, preview }
  var sending = false;

  function el(tag, attrs, children) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) {
      if (k === 'text') e.textContent = String(attrs[k]);
      else if (k === 'className') e.className = attrs[k];
      else if (k !== 'icon') e.setAttribute(k, attrs[k]);
    });
    if (attrs && attrs.icon) window.QvIcons.set(e, attrs.icon, attrs.text);
    (children || []).forEach(function (c) { if (c) e.appendChild(c); });
    return e;
  }

  function two(n) {
    var v = Number(n);
    return window.QvNumber.format(isFinite(v) ? v : 0, 'money');
  }

  // `kind` marks a typed number ('money', 'rate') for the shared reader.
  function field(label, id, value, kind) {
    var input = el('input', { id: id, type: 'text' });
    if (kind) {
      input.setAttribute('data-' + kind, '');
      input.setAttribute('inputmode', 'decimal');
    }
    input.value = value === undefined || value === null ? '' : String(value);
    return el('label', {}, [document.createTextNode(label), input]);
  }

  function modal() {
    var m = byId('reemit-modal');
    if (m) return m;
    m = el('div', { className: 'fiscal-modal', id: 'reemit-modal', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'reemit-title' }, [
      el('div', { className: 'fiscal-modal-box' }, [
        el('div', { className: 'fiscal-modal-head' }, [
          el('div', {}, [el('h2', { id: 'reemit-title' }), el('p', { className: 'fiscal-muted', id: 'reemit-sub' })]),
          el('button', { type: 'button', className: 'fiscal-modal-close', id: 'reemit-close', 'aria-label': 'Fechar', text: '×' })
        ]),
        el('div', { id: 'reemit-body' }),
        el('p', { className: 'fiscal-muted', id: 'reemit-status' }),
        el('div', { className: 'fiscal-modal-actions' }, [
          el('button', { type: 'button', className: 'btn-secondary', id: 'reemit-cancel', text: 'Voltar' }),
          el('button', { type: 'button', className: 'btn-primary', id: 'reemit-confirm', icon: 'refresh', text: 'Reemitir nota' })
        ])
      ])
    ]);
    m.hidden = true;
    document.body.appendChild(m);
    byId('reemit-close').addEventListener('click', close);
    byId('reemit-cancel').addEventListener('click', close);
    byId('reemit-confirm').addEventListener('click', sendReemission);
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && !m.hidden && !sending) close();
    });
    return m;
  }

  function close() {
    var m = byId('reemit-modal');
    if (m) m.hidden = true;
    current = null;
  }

  function isNfse(p) {
    return p.tipoDoc === 'NFSE' || p.modelo === 'NFSE';
  }

  function openRejection(payload) {
    var m = window.FiscalRejectionModal;
    if (m && typeof m.open === 'function') m.open(payload);
  }

  function rejectionCard(p) {
    var r = p.rejeicao || {};
    if (!r.codigo) return null;
    var card = el('div', { className: 'fiscal-alert reemit-card', id: 'reemit-card' }, [
      el('strong', { text: 'Rejeição ' + r.codigo + ': ' + (r.titulo || '') }),
      el('p', { text: r.explicacao || '' })
    ]);
    var item = r.itemAfetado;
    if (item !== undefined && item !== null && item !== '') {
      card.appendChild(el('p', { text: 'Item afetado: ' + (typeof item === 'object' ? (item.nItem || item.descricao || JSON.stringify(item)) : item) }));
    }
    if (r.categoria === 'EMITENTE' || r.categoria === 'CERTIFICADO_CSC') {
      card.appendChild(el('p', { className: 'reemit-warning', icon: 'alert', text: 'Corrija primeiro os dados da empresa ou o certificado digital (aba Configurações & Certificado), senão a mesma rejeição voltará.' }));
    } else if (r.podeReemitirMesmoNumero === false) {
      card.appendChild(el('p', { className: 'reemit-warning', icon: 'alert', text: 'A reemissão usará um novo número sequencial.' }));
    }
    var steps = el('button', { type: 'button', className: 'btn-secondary', id: 'reemit-steps', icon: 'stethoscope', text: 'Ver passo a passo completo' });
    steps.addEventListener('click', function () {
      openRejection({ documentId: p.id, cStat: r.codigo, motivo: p.motivoStatus, tipoDoc: p.tipoDoc, modelo: p.modelo });
    });
    card.appendChild(steps);
    return card;
  }

  function draw(p) {
    var nfse = isNfse(p);
    byId('reemit-title').textContent = 'Reemitir ' + F.kindLabel(p) + ' nº ' + p.numero + ' (Série ' + (p.serie || 1) + ')';
    byId('reemit-sub').textContent = p.motivoStatus || 'Rejeição sem detalhamento registrado.';
    var body = byId('reemit-body');
    body.textContent = '';
    var card = rejectionCard(p);
    if (card) body.appendChild(card);
    var grid = el('div', { className: 'fiscal-form-grid' }, [
      field('Nome do destinatário', 'reemit-dest-nome', p.destNome),
      field('CPF/CNPJ do destinatário', 'reemit-dest-doc', p.destDocumento)
    ]);
    if (nfse) {
      grid.appendChild(field('Descrição do serviço', 'reemit-servico', p.descricaoServico));
      grid.appendChild(field('Código de tributação nacional', 'reemit-ctrib', p.cTribNac));
      grid.appendChild(field('Valor do serviço', 'reemit-valor', two(p.valorServico), 'money'));
      grid.appendChild(field('Alíquota ISS (%)', 'reemit-aliquota', two(p.aliquotaIss), 'rate'));
      var retido = el('input', { type: 'checkbox', id: 'reemit-retido' });
      retido.checked = p.issRetido === true;
      grid.appendChild(el('label', {}, [retido, document.createTextNode(' ISS retido pelo tomador')]));
    }
    // The number is checked by its digits as it is typed: an NFS-e names
    // its taker, an NF-e or NFC-e its recipient.
    var doc = grid.querySelector('#reemit-dest-doc');
    doc.setAttribute('data-document', nfse ? 'do tomador' : 'do destinatário');
    doc.value = window.QvDocument.mask(doc.value);
    if (!nfse) {
      grid.appendChild(field('Natureza da operação', 'reemit-natop', p.natOp || 'VENDA DE MERCADORIA'));
      grid.appendChild(field('Informações complementares', 'reemit-infcpl', p.infCpl));
    }
    body.appendChild(grid);
    if (!nfse) {
      body.appendChild(el('p', { className: 'fiscal-muted', id: 'reemit-items', text: 'Itens preservados do XML original: ' + p.itensCount +
        ' item(ns) • Valor total: ' + money(p.valorTotal) }));
    }
    byId('reemit-status').textContent = '';
    byId('reemit-confirm').disabled = false;
  }

  function open(id, doc) {
    var m = modal();
    current = { id: id, doc: doc || null, preview: null };
    byId('reemit-title').textContent = 'Reemitir nota';
    byId('reemit-sub').textContent = '';
    byId('reemit-body').textContent = '';
    byId('reemit-status').textContent = 'Carregando dados da nota rejeitada...';
    byId('reemit-confirm').disabled = true;
    m.hidden = false;
    var asked = current;
    return invoke('fiscal-reemit-preview', { id: id }).then(function (p) {
      if (current !== asked) return;
      if (!p || p.success !== true) {
        byId('reemit-status').textContent = (p && p.message) || 'Não foi possível carregar os dados para reemissão.';
        return;
      }
      current.preview = p;
      draw(p);
    }, function (e) {
      if (current !== asked) return;
      byId('reemit-status').textContent = 'Erro ao preparar reemissão: ' + errorText(e);
    });
  }

  function reloadList() {
    var list = window.FiscalDocumentsUI;
    return list && typeof list.reload === 'function' ? list.reload() : Promise.resolve();
  }

  function printDanfe(r) {
    if (typeof r.danfeHtml === 'string' && r.danfeHtml) {
      if (typeof window.openPrintHtmlWindow === 'function') window.openPrintHtmlWindow(r.danfeHtml, true);
      return Promise.resolve();
    }
    var id = r.documentId !== undefined && r.documentId !== null ? r.documentId : r.id;
    return invoke('fiscal-get-danfe', { id: id }).then(function (d) {
      if (d && typeof d.html === 'string' && typeof window.openPrintHtmlWindow === 'function') window.openPrintHtmlWindow(d.html, true);
    }, function (e) {
      notify('Nota reemitida, mas o DANFE não abriu: ' + errorText(e), 'warning');
    });
  }

  function sendReemission() {
    if (!current || !current.preview || sending) return;
    var p = current.preview;
    var data = {
      id: current.id,
      destNome: byId('reemit-dest-nome').value.trim(),
      destDocumento: byId('reemit-dest-doc').value.trim()
    };
    if (isNfse(p)) {
      data.descricaoServico = byId('reemit-servico').value.trim();
      data.cTribNac = byId('reemit-ctrib').value.trim();
      var bad = window.QvNumber.refusal(byId('reemit-body'));
      if (bad) {
        bad.input.focus();
        notify(bad.error, 'error');
        return;
      }
      var valor = window.QvNumber.parse(byId('reemit-valor').value);
      var aliquota = window.QvNumber.parse(byId('reemit-aliquota').value);
      data.valorServico = valor ? valor.value : 0;
      data.aliquotaIss = aliquota ? aliquota.value : 0;
      data.issRetido = byId('reemit-retido').checked;
      if (!data.descricaoServico || !(data.valorServico > 0)) {
        notify('Informe a descrição e o valor do serviço.', 'error');
        return;
      }
      // The taker may go unidentified; a number typed is checked by its digits.
      var takerProblem = window.QvDocument.refusal(data.destDocumento, 'do tomador');
      if (takerProblem) {
        byId('reemit-dest-doc').focus();
        notify(takerProblem, 'error');
        return;
      }
    } else {
      var docProblem = window.QvDocument.refusal(data.destDocumento, 'do destinatário');
      if (docProblem) {
        byId('reemit-dest-doc').focus();
        notify(docProblem, 'error');
        return;
      }
      data.natOp = byId('reemit-natop').value.trim();
      data.infCpl = byId('reemit-infcpl').value.trim();
    }
    sending = true;
    byId('reemit-confirm').disabled = true;
    byId('reemit-status').textContent = 'Assinando e retransmitindo nota fiscal...';
    return invoke('fiscal-reemit-document', data).then(function (r) {
      if (r && r.success === true) {
        notify('Nota #' + r.numero + ' reemitida e autorizada! Chave: ' + (r.chaveAcesso || 'OK'), 'success');
        close();
        return reloadList().then(function () { return printDanfe(r); });
      }
      notify('Reemissão rejeitada: ' + ((r && (r.motivo || r.message)) || 'Verifique os dados informados.'), 'error');
      // The refusal goes to the dialog whole: a local block carries its findings with it.
      return reloadList().then(function () { openRejection(r || {}); });
    }, function (e) {
      notify('Erro ao reemitir nota: ' + errorText(e), 'error');
      byId('reemit-status').textContent = '';
    }).then(function () {
      sending = false;
      var b = byId('reemit-confirm');
      if (b) b.disabled = false;
    });
  }

  window.FiscalNativeUI = Object.assign(window.FiscalNativeUI || {}, { openReemitModal: open });
})();
