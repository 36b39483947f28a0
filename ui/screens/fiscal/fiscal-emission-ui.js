// FiscalNativeUI: the "Emitir NF-e / NFS-e" tab of the fiscal page. Two
// forms: the NF-e (model 55) with its header, recipient, items, transport,
// export and complementary information, whose nature selector, line and CFOP
// banner FiscalCfopUI drives; and the national NFS-e. Each sends one request
// to the back end, shows the number and key it gets back, prints the new
// document's page and hands a refusal to the rejection dialog. The NF-e can
// be filled from a document of the system (a sale, a purchase, a service
// order...), and an authorised return note offers to put its goods back into
// stock and settle the refund.
// Every value goes into the page as text, never as markup.
(function () {
  'use strict';

  var F = window.FiscalParts;
  var byId = F.byId, text = F.text, notify = F.notify, invoke = F.invoke, errorText = F.errorText, el = F.el;
  var printHtml = F.printHtml, printDocument = F.printDocument;

  var items = [];
  var company = { uf: 'SP', read: false };
  var companyPending = null;
  var sending = { nfe: false, nfse: false, origin: false, effects: false };
  // The document last imported into the NF-e: its customer and, for a sale,
  // the sale whose instalments a return may cancel.
  var origin = null;
  // The registered carriers, read again at each opening of the tab (one may
  // have been registered meanwhile), and the one picked for the NF-e: its
  // registration and city go with the name, document and state shown.
  var carriers = [];
  var carrier = null;

  // ---- helpers --------------------------------------------------------------

  function value(id) {
    var e = byId(id);
    return e ? text(e.value).trim() : '';
  }

  // "1.234,56", "1234.56" and "1234,5" all read as numbers, by the shared
  // Brazilian reader; anything else is NaN.
  function number(textValue) {
    var read = window.QvNumber.parse(text(textValue));
    return read ? read.value : NaN;
  }

  var STATUS_LABELS = {
    AUTORIZADO: 'Autorizada', HOMOLOG_SIMULADA: 'Simulada', CONTINGENCIA: 'Contingência',
    PENDENTE_CONSULTA: 'Aguardando consulta', NAO_RECEBIDO: 'Não recebida (inutilizar)'
  };

  function readCompany() {
    if (company.read) return Promise.resolve(company);
    if (companyPending) return companyPending;
    companyPending = invoke('fiscal-get-company', {}).then(function (c) {
      var uf = c && typeof c.uf === 'string' && c.uf.trim() ? c.uf.trim().toUpperCase() : 'SP';
      company = { uf: uf, read: true };
    }, function () {
      company = { uf: 'SP', read: false };
    }).then(function () {
      companyPending = null;
      return company;
    });
    return companyPending;
  }

  // In homologation without a certificate the form sends the simulated
  // emission, said on its button and in a notice; production never simulates.
  var simulate = false;
  function readMode() {
    return invoke('fiscal-get-company', {}).then(function (c) {
      var r = c && typeof c === 'object' ? c : {};
      simulate = String(r.ambiente || '').toUpperCase() !== 'PRODUCAO' && r.hasCertificado !== true;
    }, function () {
      simulate = false;
    }).then(function () {
      var button = byId('btn-emit-nfe');
      if (button) button.textContent = simulate ? 'Emitir NF-e (simulação)' : 'Emitir NF-e';
      var note = byId('nfe55-simulation-note');
      if (note) note.hidden = !simulate;
    });
  }

  function cfopUi() {
    return window.FiscalCfopUI || null;
  }

  function refreshValidation() {
    var ui = cfopUi();
    if (ui && typeof ui.refreshNfe55Validation === 'function') return ui.refreshNfe55Validation();
    return Promise.resolve();
  }

  function showDocuments() {
    if (window.FiscalPage && typeof window.FiscalPage.openTab === 'function') window.FiscalPage.openTab('notas-emitidas');
  }

  function reloadDocuments() {
    if (window.FiscalDocumentsUI && typeof window.FiscalDocumentsUI.load === 'function') window.FiscalDocumentsUI.load();
  }

  function openRejection(reply) {
    if (window.FiscalRejectionModal && typeof window.FiscalRejectionModal.open === 'function') {
      window.FiscalRejectionModal.open(reply);
    }
  }

  // The box under a form: lines of text and, after an emission, its buttons.
  function result(id, kind) {
    var box = byId(id);
    box.hidden = false;
    box.textContent = '';
    box.className = 'fiscal-emit-result' + (kind ? ' fiscal-emit-' + kind : '');
    return box;
  }

  function line(box, content, className) {
    box.appendChild(el('p', className || '', content));
  }

  function actions(box, list) {
    var row = el('div', 'fiscal-form-actions');
    list.forEach(function (a) {
      var b = el('button', 'btn-secondary', a.label);
      if (a.icon) window.QvIcons.set(b, a.icon, a.label);
      b.type = 'button';
      if (a.id) b.id = a.id;
      b.addEventListener('click', a.run);
      row.appendChild(b);
    });
    box.appendChild(row);
  }

  // ---- carriers ---------------------------------------------------------------

  function loadCarriers() {
    return invoke('carriers-list', {}).then(function (rows) {
      carriers = Array.isArray(rows) ? rows : [];
      var select = byId('nfe55-transp-cadastro');
      if (!select) return;
      var kept = carrier ? text(carrier.ID) : '';
      while (select.options.length > 1) select.remove(1);
      carriers.forEach(function (c) {
        var o = el('option', '', text(c.RAZAO_SOCIAL) + (present(c.CNPJ_CPF) ? ' — ' + text(c.CNPJ_CPF) : ''));
        o.value = text(c.ID);
        select.appendChild(o);
      });
      select.value = kept;
      if (select.value !== kept) typedCarrier();
    }, function (e) {
      // Without the register the carrier is typed in.
      console.warn('[Fiscal] transportadoras indisponíveis:', errorText(e));
    });
  }

  function pickCarrier() {
    var id = value('nfe55-transp-cadastro');
    carrier = carriers.filter(function (c) { return text(c.ID) === id; })[0] || null;
    if (!carrier) return;
    byId('nfe55-transp-nome').value = text(carrier.RAZAO_SOCIAL).trim();
    byId('nfe55-transp-doc').value = text(carrier.CNPJ_CPF).trim();
    byId('nfe55-transp-uf').value = text(carrier.ESTADO).trim().toUpperCase();
  }

  // A typed carrier is no longer the registered one.
  function typedCarrier() {
    carrier = null;
    var select = byId('nfe55-transp-cadastro');
    if (select) select.value = '';
  }

  // ---- NF-e items -------------------------------------------------------------

  var ITEM_FIELDS = [
    { key: 'codigo', size: 8 },
    { key: 'descricao', size: 24 },
    { key: 'ncm', size: 8, numeric: true },
    { key: 'cfop', size: 5, numeric: true },
    { key: 'csosn', size: 4, numeric: true },
    { key: 'cstIcms', size: 3, numeric: true },
    { key: 'unidade', size: 4 },
    { key: 'quantidade', size: 6, numeric: true },
    { key: 'valorUnitario', size: 8, numeric: true }
  ];

  // A quantity or a price cell shows what was read, in the Brazilian form
  // ("2.50" typed is 2,50), so what the note will carry is what is seen; a
  // text the reader cannot read stays as typed and the emission refuses it.
  // A price keeps the decimals typed past the cents (a unit price of 0,105).
  function shownNumber(key, raw) {
    var read = window.QvNumber.parse(text(raw));
    if (!read) return text(raw).trim();
    if (key === 'quantidade') return read.places <= 3 ? window.QvFormat.quantity(read.value) : window.QvFormat.number(read.value, read.places);
    return window.QvFormat.number(read.value, Math.max(2, read.places));
  }

  function destScope() {
    var uf = value('nfe55-dest-uf').toUpperCase();
    if (uf === 'EX') return 'EXTERIOR';
    if (uf && uf !== company.uf) return 'INTERESTADUAL';
    return 'INTERNO';
  }

  function movementKind() {
    return value('nfe55-tpnf') === '0' ? 'E' : 'S';
  }

  // The rows hold what the user typed; the items follow them.
  function syncItems() {
    var body = byId('nfe55-items');
    if (!body) return items;
    Array.prototype.forEach.call(body.querySelectorAll('tr'), function (tr, i) {
      var item = items[i];
      if (!item) return;
      ITEM_FIELDS.forEach(function (f) {
        var input = tr.querySelector('[data-field="' + f.key + '"]');
        if (input) item[f.key] = text(input.value).trim();
      });
    });
    return items;
  }

  function drawItems() {
    var body = byId('nfe55-items');
    if (!body) return;
    body.textContent = '';
    items.forEach(function (item, i) {
      var tr = el('tr');
      tr.dataset.index = String(i);
      ITEM_FIELDS.forEach(function (f) {
        var td = el('td');
        var input = el('input');
        input.type = 'text';
        input.size = f.size;
        input.dataset.field = f.key;
        input.setAttribute('aria-label', f.key + ' do item ' + (i + 1));
        if (f.numeric) input.inputMode = 'decimal';
        var priced = f.key === 'quantidade' || f.key === 'valorUnitario';
        input.value = priced ? shownNumber(f.key, item[f.key]) : text(item[f.key]);
        input.addEventListener('change', function () {
          if (priced) input.value = shownNumber(f.key, input.value);
          syncItems();
          refreshValidation();
        });
        td.appendChild(input);
        if (f.key === 'cfop' && window.CfopPicker) {
          window.CfopPicker.attach(input, { tipoMov: movementKind, escopo: destScope });
        }
        tr.appendChild(td);
      });
      var remove = window.QvIcons.set(el('button', 'btn-secondary'), 'close');
      remove.type = 'button';
      remove.title = 'Remover item';
      remove.setAttribute('aria-label', 'Remover item');
      remove.addEventListener('click', function () {
        syncItems();
        items.splice(i, 1);
        drawItems();
        refreshValidation();
      });
      var td = el('td');
      td.appendChild(remove);
      tr.appendChild(td);
      body.appendChild(tr);
    });
  }

  function addItem() {
    syncItems();
    var ui = cfopUi();
    var cfop = ui && typeof ui.getDefaultCfopForCurrentNfe55 === 'function' ? text(ui.getDefaultCfopForCurrentNfe55()) : '';
    items.push({ codigo: '', descricao: '', ncm: '', cfop: cfop, csosn: '102', cstIcms: '00', unidade: 'UN',
      quantidade: '1', valorUnitario: '' });
    drawItems();
    refreshValidation();
    var rows = byId('nfe55-items').querySelectorAll('tr');
    var last = rows[rows.length - 1];
    var first = last && last.querySelector('[data-field="codigo"]');
    if (first) first.focus();
  }

  function getNfeItems() {
    return syncItems();
  }

  // Each item's new CFOP asked in order; an empty answer keeps the old one.
  function applyCfopToNfeItems(resolver) {
    syncItems();
    var chain = Promise.resolve();
    items.forEach(function (item) {
      chain = chain.then(function () {
        return Promise.resolve(resolver(item)).then(function (cfop) {
          if (cfop) item.cfop = text(cfop);
        });
      });
    });
    return chain.then(function () {
      drawItems();
      return refreshValidation();
    });
  }

  // ---- NF-e emission ----------------------------------------------------------

  function nfePayload() {
    var payload = {
      finNfe: Number(value('nfe55-finnfe')) || 1,
      tpNf: value('nfe55-tpnf') === '0' ? 0 : 1,
      natOp: value('nfe55-natop'),
      chaveReferenciada: value('nfe55-chave-ref').replace(/\D/g, ''),
      tPag: value('nfe55-tpag') || '01',
      informacoesComplementares: value('nfe55-infcpl'),
      destinatario: {
        nome: value('nfe55-dest-nome'),
        documento: value('nfe55-dest-doc'),
        ie: value('nfe55-dest-ie'),
        logradouro: value('nfe55-dest-logradouro'),
        numero: value('nfe55-dest-numero'),
        bairro: value('nfe55-dest-bairro'),
        municipio: value('nfe55-dest-municipio'),
        codMunicipio: value('nfe55-dest-cmun'),
        uf: value('nfe55-dest-uf').toUpperCase(),
        cep: value('nfe55-dest-cep')
      },
      transporte: {
        modFrete: Number(value('nfe55-modfrete')),
        nome: value('nfe55-transp-nome'),
        cnpj: value('nfe55-transp-doc'),
        uf: value('nfe55-transp-uf').toUpperCase()
      },
      itens: items.map(function (item) {
        return {
          codigo: item.codigo, descricao: item.descricao, ncm: item.ncm, cfop: item.cfop, csosn: item.csosn,
          cstIcms: item.cstIcms, unidade: item.unidade || 'UN', quantidade: number(item.quantidade),
          valorUnitario: number(item.valorUnitario)
        };
      })
    };
    if (carrier) {
      if (present(carrier.INSCRICAO_ESTADUAL)) payload.transporte.ie = text(carrier.INSCRICAO_ESTADUAL).trim();
      if (present(carrier.CIDADE)) payload.transporte.municipio = text(carrier.CIDADE).trim();
    }
    var volumes = parseInt(value('nfe55-volumes'), 10);
    if (volumes > 0) payload.transporte.quantidadeVolumes = volumes;
    if (byId('nfe55-exportacao').checked) {
      payload.exportacao = { ufSaidaPais: value('nfe55-exp-uf').toUpperCase() || 'SP', localExportacao: value('nfe55-exp-local') };
    }
    var ui = cfopUi();
    var n = ui && typeof ui.getActiveNatureza === 'function' ? ui.getActiveNatureza() : null;
    if (n) {
      payload.natCfopInterno = text(n.cfopInterno);
      payload.natCfopExterno = text(n.cfopExterno);
      payload.natCfopStInterno = text(n.cfopStInterno);
      payload.natCfopStExterno = text(n.cfopStExterno);
    }
    return payload;
  }

  // The first item that cannot be sent, or null.
  function badItem() {
    for (var i = 0; i < items.length; i++) {
      var item = items[i];
      if (!text(item.descricao).trim() || !(number(item.quantidade) > 0) || !(number(item.valorUnitario) > 0)) {
        return 'Item #' + (i + 1) + ': informe a descrição, a quantidade e o valor unitário.';
      }
    }
    return null;
  }

  function emitNfe(event) {
    if (event) event.preventDefault();
    if (sending.nfe) return Promise.resolve();
    syncItems();
    if (!items.length) {
      notify('Adicione ao menos um item à NF-e.', 'warning');
      return Promise.resolve();
    }
    var bad = badItem();
    if (bad) {
      notify(bad, 'warning');
      return Promise.resolve();
    }
    // A recipient abroad goes without a CPF or CNPJ; any other is checked by its digits.
    var abroad = byId('nfe55-exportacao').checked || value('nfe55-dest-uf').toUpperCase() === 'EX';
    var docProblem = abroad ? '' : window.QvDocument.refusal(value('nfe55-dest-doc'), 'do destinatário');
    if (docProblem) {
      byId('nfe55-dest-doc').focus();
      notify(docProblem, 'error');
      return Promise.resolve();
    }
    var button = byId('btn-emit-nfe');
    sending.nfe = true;
    button.disabled = true;
    var ui = cfopUi();
    var check = ui && typeof ui.validateNfe55BeforeSubmit === 'function'
      ? ui.validateNfe55BeforeSubmit(getNfeItems()) : Promise.resolve({ ok: true });
    return check.then(function (r) {
      if (r && r.ok === false) {
        notify('Corrija o CFOP dos itens apontados antes de transmitir a NF-e.', 'error');
        return null;
      }
      var box = result('nfe55-result', 'info');
      line(box, simulate ? 'Gerando a NF-e simulada (nada é enviado à SEFAZ)...' : 'Assinando NF-e e transmitindo à SEFAZ...');
      var payload = nfePayload();
      if (simulate) payload.modoSimulado = true;
      return invoke('fiscal-emit-nfe', payload).then(function (reply) {
        showNfeReply(reply);
        // The effects put goods back into stock and refund a customer: they belong to
        // an incoming return only, not to goods sent back to a supplier.
        if (reply && reply.success === true && payload.finNfe === 4 && payload.tpNf === 0) return offerReturnEffects();
      }, function (e) {
        var err = result('nfe55-result', 'error');
        line(err, 'Erro ao emitir NF-e: ' + errorText(e));
      });
    }).then(function () {
      sending.nfe = false;
      button.disabled = false;
    });
  }

  function showNfeReply(reply) {
    var r = reply || {};
    var id = Number(r.documentId || r.id) || 0;
    // Sent without an answer: no rejection, the outcome is still to be
    // confirmed (or the number was never received) and the row shows it.
    if (r.success !== true && (r.status === 'PENDENTE_CONSULTA' || r.status === 'NAO_RECEBIDO') && id > 0) {
      var wait = result('nfe55-result', 'warning');
      line(wait, 'NF-e nº ' + text(r.numero) + ' — Série ' + text(r.serie) + ' (' + STATUS_LABELS[r.status] + ')',
        'fiscal-emit-title');
      line(wait, r.message || r.motivo || '');
      line(wait, 'Chave: ' + text(r.chaveAcesso), 'fiscal-emit-key');
      actions(wait, [{ icon: 'file', label: 'Ver Notas Emitidas', run: showDocuments }]);
      reloadDocuments();
      return;
    }
    if (r.success !== true) {
      var box = result('nfe55-result', 'error');
      // A document stopped here never reached the authority: said in the shop's words.
      var local = r.prevalidationFailed === true || r.meiNffRestriction === true || !present(r.cStat) || id <= 0;
      line(box, (local ? 'NF-e não enviada: ' : 'Retorno SEFAZ: ') + (r.motivo || r.message || 'NF-e não autorizada.'));
      if (id > 0) reloadDocuments();
      openRejection(r);
      return;
    }
    var ok = result('nfe55-result', 'ok');
    if (r.status === 'HOMOLOG_SIMULADA') line(ok, 'SIMULAÇÃO — sem valor fiscal', 'fiscal-emit-title');
    line(ok, 'NF-e nº ' + text(r.numero) + ' — Série ' + text(r.serie) + ' (' + text(STATUS_LABELS[r.status] || r.status) + ')',
      'fiscal-emit-title');
    line(ok, 'Chave: ' + text(r.chaveAcesso), 'fiscal-emit-key');
    if (r.protocolo) line(ok, 'Protocolo: ' + text(r.protocolo));
    actions(ok, [
      { id: 'btn-nfe-print', icon: 'printer', label: 'Imprimir DANFE', run: function () { printDocument(id, 'DANFE NF-e'); } },
      { icon: 'file', label: 'Ver Notas Emitidas', run: showDocuments }
    ]);
    reloadDocuments();
    if (id > 0) printDocument(id, 'DANFE NF-e');
  }

  // ---- import from an origin document ----------------------------------------

  function present(v) {
    return v !== undefined && v !== null && text(v).trim() !== '';
  }

  function setIfPresent(id, v) {
    var e = byId(id);
    if (e && present(v)) e.value = text(v);
  }

  function importedItem(it, i) {
    var src = it && typeof it === 'object' ? it : {};
    var idProduto = Number(src.idProduto) > 0 ? Number(src.idProduto) : 0;
    var codigo = present(src.codigo) ? text(src.codigo) : (idProduto > 0 ? String(idProduto) : String(i + 1));
    var quantidade = Number(src.quantidade);
    var valor = Number(src.valorUnitario);
    return {
      idProduto: idProduto,
      codigo: codigo,
      descricao: text(src.descricao),
      ncm: present(src.ncm) ? text(src.ncm) : '00000000',
      cfop: present(src.cfop) ? text(src.cfop) : '5102',
      unidade: present(src.unidade) ? text(src.unidade) : 'UN',
      quantidade: String(isFinite(quantidade) && src.quantidade !== null && src.quantidade !== undefined ? quantidade : 1),
      valorUnitario: String(isFinite(valor) && src.valorUnitario !== null && src.valorUnitario !== undefined ? valor : 0),
      desconto: 0,
      csosn: present(src.csosn) ? text(src.csosn) : '102',
      cstIcms: '00',
      aliquotaIcms: 18,
      aliquotaIcmsUfDest: 0,
      aliquotaInterestadual: 12
    };
  }

  function applyOrigin(kind, id, r) {
    var d = r.destinatario && typeof r.destinatario === 'object' ? r.destinatario : {};
    setIfPresent('nfe55-dest-nome', d.nome);
    if (present(d.documento)) setIfPresent('nfe55-dest-doc', window.QvDocument.mask(text(d.documento)));
    setIfPresent('nfe55-dest-ie', d.inscricaoEstadual);
    setIfPresent('nfe55-dest-uf', d.uf);
    setIfPresent('nfe55-dest-cep', d.cep);
    setIfPresent('nfe55-dest-logradouro', d.logradouro);
    setIfPresent('nfe55-dest-municipio', d.municipio);
    setIfPresent('nfe55-chave-ref', r.chaveReferenciada);
    setIfPresent('nfe55-natop', r.natOp);
    if (Array.isArray(r.itens) && r.itens.length) {
      items = r.itens.map(importedItem);
      drawItems();
    }
    var source = present(r.source) ? text(r.source) : kind;
    var sourceId = Number(r.sourceId) > 0 ? Number(r.sourceId) : id;
    origin = { source: source, sourceId: sourceId, clienteId: Number(d.id) > 0 ? Number(d.id) : 0 };
    refreshValidation();
    notify('Dados de ' + kind + ' #' + id + ' carregados na NF-e!', 'success');
  }

  function importOrigin() {
    if (sending.origin) return Promise.resolve();
    var kind = value('nfe55-origem-tipo') || 'VENDA';
    var id = Number(value('nfe55-origem-id'));
    if (!(id > 0) || Math.floor(id) !== id) {
      notify('Informe o número / ID do documento de origem para importar.', 'warning');
      return Promise.resolve();
    }
    var button = byId('btn-nfe55-importar-origem');
    sending.origin = true;
    if (button) button.disabled = true;
    return invoke('fiscal-nfe-import-source', { tipo: kind, id: id }).then(function (r) {
      if (!r || r.success !== true) {
        notify((r && r.message) || 'Documento não encontrado.', 'warning');
        return;
      }
      applyOrigin(kind, id, r);
    }, function (e) {
      notify('Erro ao importar origem: ' + errorText(e), 'error');
    }).then(function () {
      sending.origin = false;
      if (button) button.disabled = false;
    });
  }

  // ---- return-note effects ----------------------------------------------------

  function returnPayload(action) {
    var total = 0;
    var list = items.map(function (item) {
      var q = number(item.quantidade);
      var v = number(item.valorUnitario);
      var quantidade = q > 0 ? q : 1;
      var valorUnitario = isFinite(v) ? v : 0;
      total += quantidade * valorUnitario;
      var code = Number(text(item.codigo).trim());
      var idProduto = Number(item.idProduto) > 0 ? Number(item.idProduto) : (isFinite(code) && code > 0 ? code : 0);
      return { idProduto: idProduto, quantidade: quantidade, valorUnitario: valorUnitario };
    });
    var payload = { itens: list, acaoFinanceira: action, valorTotal: Math.round(total * 100) / 100 };
    if (origin && origin.clienteId > 0) payload.clienteId = origin.clienteId;
    if (origin && origin.source === 'VENDA' && origin.sourceId > 0) payload.vendaId = origin.sourceId;
    return payload;
  }

  function sendEffects(payload) {
    var requests = window.BusinessRequests;
    if (requests && typeof requests.invoke === 'function') return requests.invoke('fiscal-nfe-devolucao-effects', payload);
    return invoke('fiscal-nfe-devolucao-effects', payload);
  }

  // After an authorised return note: whether to apply its effects now, and
  // which money action goes with putting the goods back.
  function offerReturnEffects() {
    if (sending.effects) return Promise.resolve();
    return window.QvDialog.form({
      id: 'return-effects-dialog',
      title: 'Efeitos da devolução',
      text: 'Deseja aplicar os efeitos de estoque e financeiro desta NF-e de Devolução agora?',
      yesLabel: 'Aplicar',
      noLabel: 'Agora não',
      fields: [{ name: 'acao', label: 'Ação financeira da devolução', type: 'select', value: 'PULAR', options: [
        { value: 'GERAR_CONTAS_PAGAR', label: 'Gerar conta a pagar (reembolso)' },
        { value: 'CANCELAR_PARCELAS', label: 'Cancelar parcelas da venda' },
        { value: 'RETIRAR_CAIXA', label: 'Retirar do caixa (sangria)' },
        { value: 'GERAR_CREDITO', label: 'Gerar crédito ao cliente' },
        { value: 'PULAR', label: 'Pular (somente estoque)' }] }]
    }).then(function (values) {
      if (values === null || sending.effects) return undefined;
      return applyReturnEffects(values.acao);
    });
  }

  function applyReturnEffects(action) {
    sending.effects = true;
    return sendEffects(returnPayload(action)).then(function (r) {
      if (!r || r.success !== true) throw new Error((r && r.message) || 'Operação não concluída.');
      notify(r.message || r.financeiroMensagem || 'Efeitos de devolução aplicados com sucesso.', 'success');
      showDocuments();
    }).catch(function (e) {
      notify('Falha ao aplicar efeitos da devolução: ' + errorText(e), 'error');
    }).then(function () {
      sending.effects = false;
    });
  }

  // ---- NFS-e emission ---------------------------------------------------------

  function emitNfse(event) {
    if (event) event.preventDefault();
    if (sending.nfse) return Promise.resolve();
    var descricao = value('nfse-descricao');
    var typed = [byId('nfse-valor'), byId('nfse-aliquota')];
    for (var i = 0; i < typed.length; i++) {
      var read = typed[i].value.trim() === '' ? { ok: true } : window.QvNumber.read(typed[i]);
      if (!read.ok) {
        typed[i].focus();
        notify(read.error, 'error');
        return Promise.resolve();
      }
    }
    var valor = number(value('nfse-valor'));
    if (!descricao || !(valor > 0)) {
      notify('Informe a descrição e o valor do serviço.', 'warning');
      return Promise.resolve();
    }
    // The taker may go unidentified; a number typed is checked by its digits.
    var takerProblem = window.QvDocument.refusal(value('nfse-tomador-doc'), 'do tomador');
    if (takerProblem) {
      byId('nfse-tomador-doc').focus();
      notify(takerProblem, 'error');
      return Promise.resolve();
    }
    var rateTyped = value('nfse-aliquota');
    var payload = {
      descricaoServico: descricao,
      cTribNac: value('nfse-ctrib'),
      valorServico: valor,
      aliquotaIss: rateTyped ? number(rateTyped) : 2,
      issRetido: byId('nfse-iss-retido').checked,
      tomador: { nome: value('nfse-tomador-nome'), documento: value('nfse-tomador-doc'), email: value('nfse-tomador-email') }
    };
    var button = byId('btn-emit-nfse');
    sending.nfse = true;
    button.disabled = true;
    var box = result('nfse-result', 'info');
    line(box, 'Assinando DPS (RSA-SHA256) e enviando ao ADN NFS-e Nacional...');
    return invoke('fiscal-emit-nfse', payload).then(showNfseReply, function (e) {
      var err = result('nfse-result', 'error');
      line(err, 'Erro ao emitir NFS-e Nacional: ' + errorText(e));
    }).then(function () {
      sending.nfse = false;
      button.disabled = false;
    });
  }

  function printNfse(r) {
    var id = Number(r.documentId || r.id) || 0;
    if (typeof r.danfeHtml === 'string' && r.danfeHtml) printHtml(r.danfeHtml, 'DANFSe');
    else if (id > 0) printDocument(id, 'DANFSe');
  }

  function showNfseReply(reply) {
    var r = reply || {};
    if (r.success !== true) {
      var box = result('nfse-result', 'error');
      line(box, 'Retorno ADN: ' + (r.motivo || r.message || 'Verifique o certificado e município conveniado.'));
      reloadDocuments();
      openRejection(r);
      return;
    }
    var ok = result('nfse-result', 'ok');
    line(ok, 'NFS-e Nacional #' + text(r.numero) + ' autorizada! Chave: ' + (r.chaveAcesso || 'OK'), 'fiscal-emit-title');
    var id = Number(r.documentId || r.id) || 0;
    actions(ok, [
      { id: 'btn-nfse-print', icon: 'printer', label: 'Imprimir NFS-e (DANFSe)', run: function () {
        if (id > 0) printDocument(id, 'DANFSe');
        else printNfse(r);
      } },
      { icon: 'file', label: 'Ver Notas Emitidas', run: showDocuments }
    ]);
    reloadDocuments();
    printNfse(r);
  }

  // ---- page start -------------------------------------------------------------

  function showKind(kind) {
    Array.prototype.forEach.call(document.querySelectorAll('#emit-kind .fiscal-chip'), function (c) {
      c.classList.toggle('active', c.dataset.kind === kind);
    });
    var nfe = byId('nfe55-form');
    var nfse = byId('nfse-form');
    if (nfe) nfe.hidden = kind !== 'nfe';
    if (nfse) nfse.hidden = kind !== 'nfse';
  }

  function start() {
    var form = byId('nfe55-form');
    if (!form) return;
    form.addEventListener('submit', emitNfe);
    byId('nfe55-add-item').addEventListener('click', addItem);
    byId('btn-nfe55-importar-origem').addEventListener('click', importOrigin);
    byId('nfe55-natop').addEventListener('change', refreshValidation);
    byId('nfe55-transp-cadastro').addEventListener('change', pickCarrier);
    ['nfe55-transp-nome', 'nfe55-transp-doc', 'nfe55-transp-uf'].forEach(function (id) {
      byId(id).addEventListener('input', typedCarrier);
    });
    byId('nfse-form').addEventListener('submit', emitNfse);
    Array.prototype.forEach.call(document.querySelectorAll('#emit-kind .fiscal-chip'), function (chip) {
      chip.addEventListener('click', function () { showKind(chip.dataset.kind); });
    });
    drawItems();
  }

  window.FiscalNativeUI = {
    onTabOpen: function (tab) {
      if (tab === 'emitir-nfe') {
        readCompany();
        readMode();
        loadCarriers();
      }
    },
    getNfeItems: getNfeItems,
    applyCfopToNfeItems: applyCfopToNfeItems,
    addNfeItem: addItem,
    importOrigin: importOrigin
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
