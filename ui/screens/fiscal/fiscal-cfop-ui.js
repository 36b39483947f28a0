// FiscalCfopUI: the "CFOP & Naturezas" tab of the fiscal page (the natures
// of operation with their dialog, the official CFOP table with its search
// and chips) and the three pieces of the NF-e (model 55) emission form it
// drives: the nature selector, the line under it and the CFOP banner shown
// before transmission.
//
// The emission form is the fiscal documents' own; this script finds its
// fields by id when they are there and listens on the document, so a form
// drawn later is driven all the same:
//   #nfe55-natureza       nature selector ("Perfil Fiscal / Natureza de Operação (Auto-CFOP)")
//   #nfe55-natureza-info  the line under it
//   #nfe55-tpnf, #nfe55-finnfe, #nfe55-natop, #nfe55-dest-uf   header fields
//   #nfe55-cfop-banner    the validation banner
// and window.FiscalNativeUI (getNfeItems, applyCfopToNfeItems) for its items.
// Every value goes into the page as text, never as markup.
(function () {
  'use strict';

  var F = window.FiscalParts;
  var byId = F.byId, text = F.text, notify = F.notify, invoke = F.invoke, messageOf = F.messageOf;

  var NON_SIMPLES = ['REGIME_REGULAR', 'LUCRO_REAL', 'LUCRO_PRESUMIDO'];
  var ST_CSOSN = ['201', '202', '203', '500'];
  var FIN_LABELS = { 1: 'Normal', 2: 'Complementar', 3: 'Ajuste', 4: 'Devolução' };
  var SCOPE_LABELS = { INTERNO: 'Interno (Mesma UF)', INTERESTADUAL: 'Interestadual', EXTERIOR: 'Exterior' };

  var naturezas = [];
  var cfops = [];
  var filter = 'all';
  var company = { uf: 'SP', simples: true, read: false };
  var companyPending = null;
  var validationRun = 0;
  var el = {};

  // ---- helpers ------------------------------------------------------------

  function h(tag, attrs, children) {
    var e = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        if (k === 'className') e.className = attrs[k];
        else if (k === 'text') e.textContent = attrs[k];
        else if (k !== 'icon') e.setAttribute(k, attrs[k]);
      });
      if (attrs.icon) window.QvIcons.set(e, attrs.icon, attrs.text);
    }
    (children || []).forEach(function (c) {
      if (c === null || c === undefined) return;
      e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    });
    return e;
  }

  function fold(s) {
    return text(s).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().trim();
  }

  function intField(id, fallback) {
    var f = byId(id);
    if (!f) return fallback;
    var n = parseInt(f.value, 10);
    return isNaN(n) ? fallback : n;
  }

  // ---- company context --------------------------------------------------------

  function readCompany() {
    if (company.read) return Promise.resolve(company);
    if (companyPending) return companyPending;
    companyPending = invoke('fiscal-get-company', {}).then(function (c) {
      if (c && typeof c === 'object') {
        var uf = text(c.uf).trim().toUpperCase();
        if (uf) company.uf = uf;
        var regime = text(c.regimeTributario).trim().toUpperCase();
        company.simples = NON_SIMPLES.indexOf(regime) === -1;
      }
    }, function () {
      // Read once per page: SP and Simples Nacional stand for the rest of it.
    }).then(function () {
      company.read = true;
      companyPending = null;
      return company;
    });
    return companyPending;
  }

  // ---- natures ------------------------------------------------------------

  function finLabel(fin) {
    return FIN_LABELS[fin] || 'Fin ' + text(fin);
  }

  function pill(label, kind) {
    return h('span', { className: 'fiscal-pill' + (kind ? ' fiscal-pill-' + kind : ''), text: label });
  }

  function drawNaturezas() {
    if (!el.natRows) return;
    el.natRows.textContent = '';
    if (!naturezas.length) {
      el.natRows.appendChild(h('tr', null, [h('td', { colspan: '8', className: 'fiscal-empty', text: 'Nenhuma Natureza de Operação cadastrada.' })]));
    }
    naturezas.forEach(function (n) {
      var cfopCell = h('td', null, [text(n.cfopInterno) + ' / ' + text(n.cfopExterno)]);
      if (n.cfopExterior) cfopCell.appendChild(h('div', { className: 'fiscal-sub', text: 'Ext.: ' + n.cfopExterior }));
      var stCell;
      if (!n.cfopStInterno && !n.cfopStExterno) stCell = h('td', null, [h('span', { className: 'fiscal-muted', text: '—' })]);
      else stCell = h('td', { text: (n.cfopStInterno || '—') + ' / ' + (n.cfopStExterno || '—') });
      var flags = h('div', { className: 'fiscal-pills' });
      if (n.padraoVenda) flags.appendChild(pill('Padrão Venda', 'ok'));
      if (n.padraoDevolucao) flags.appendChild(pill('Padrão Devol.', 'warn'));
      if (n.movimentaEstoque) flags.appendChild(pill('Estoque'));
      if (n.geraFinanceiro) flags.appendChild(pill('Financeiro'));
      var edit = h('button', { type: 'button', className: 'btn-small', 'data-action': 'edit', text: 'Editar' });
      var del = h('button', { type: 'button', className: 'btn-small btn-danger', 'data-action': 'delete', text: 'Excluir' });
      edit.addEventListener('click', function () { openDialog(n); });
      del.addEventListener('click', function () { removeNatureza(n); });
      el.natRows.appendChild(h('tr', { 'data-id': text(n.id) }, [
        h('td', null, [h('strong', { text: text(n.nome) })]),
        h('td', { text: text(n.natOpTexto) }),
        h('td', null, [pill(Number(n.tpNf) === 0 ? 'Entrada' : 'Saída', Number(n.tpNf) === 0 ? 'in' : 'out'),
          h('div', { className: 'fiscal-sub', text: finLabel(n.finNfe) })]),
        cfopCell,
        stCell,
        h('td', null, ['CST ' + (n.cstIbsCbsPadrao || '000'), h('div', { className: 'fiscal-sub', text: n.cClassTribPadrao || '000001' })]),
        h('td', null, [flags]),
        h('td', { className: 'fiscal-actions' }, [edit, del])
      ]));
    });
  }

  function drawSelector() {
    var select = byId('nfe55-natureza');
    if (!select) return;
    var previous = select.value;
    select.textContent = '';
    select.appendChild(h('option', { value: '', text: 'Personalizada / Manual' }));
    naturezas.forEach(function (n) {
      select.appendChild(h('option', {
        value: text(n.id),
        text: text(n.nome) + (n.padraoVenda ? ' — padrão' : '') + ' (' + (Number(n.tpNf) === 0 ? 'Entrada' : 'Saída') + ' · ' +
          text(n.cfopInterno) + '/' + text(n.cfopExterno) + ')'
      }));
    });
    var still = naturezas.some(function (n) { return text(n.id) === previous; });
    select.value = still ? previous : '';
  }

  function setNaturezas(items) {
    naturezas = items;
    drawNaturezas();
    drawSelector();
  }

  function loadNaturezas() {
    return invoke('fiscal-naturezas-list', {}).then(function (r) {
      setNaturezas(r && Array.isArray(r.items) ? r.items : []);
    }, function (e) {
      notify('Falha ao carregar Naturezas de Operação: ' + messageOf(e), 'error');
    });
  }

  function setChecked(id, on) {
    var f = byId(id);
    if (f) f.checked = !!on;
  }

  function openDialog(n) {
    var isNew = !n;
    n = n || {};
    el.title.textContent = isNew ? 'Nova Natureza de Operação' : 'Editar Natureza: ' + text(n.nome);
    byId('nat-id').value = isNew ? '0' : text(n.id);
    byId('nat-nome').value = text(n.nome);
    byId('nat-natop').value = text(n.natOpTexto);
    byId('nat-tpnf').value = isNew ? '1' : (Number(n.tpNf) === 0 ? '0' : '1');
    byId('nat-finnfe').value = isNew ? '1' : text(n.finNfe || 1);
    if (!byId('nat-finnfe').value) byId('nat-finnfe').value = '1';
    byId('nat-cfop-exterior').value = text(n.cfopExterior);
    byId('nat-cfop-interno').value = n.cfopInterno || '5102';
    byId('nat-cfop-externo').value = n.cfopExterno || '6102';
    byId('nat-cfop-st-interno').value = text(n.cfopStInterno);
    byId('nat-cfop-st-externo').value = text(n.cfopStExterno);
    byId('nat-cst').value = isNew ? '000' : text(n.cstIbsCbsPadrao);
    byId('nat-cclass').value = isNew ? '000001' : text(n.cClassTribPadrao);
    setChecked('nat-estoque', isNew ? true : n.movimentaEstoque);
    setChecked('nat-financeiro', isNew ? true : n.geraFinanceiro);
    setChecked('nat-padrao-venda', isNew ? false : n.padraoVenda);
    setChecked('nat-padrao-devolucao', isNew ? false : n.padraoDevolucao);
    el.modal.hidden = false;
    CFOP_FIELDS.forEach(function (f) {
      var field = byId(f.id);
      if (field && window.CfopPicker) window.CfopPicker.refreshCaption(field);
    });
    byId('nat-nome').focus();
  }

  function closeDialog() {
    if (window.CfopPicker) window.CfopPicker.close();
    el.modal.hidden = true;
  }

  function saveNatureza(event) {
    if (event) event.preventDefault();
    var id = parseInt(byId('nat-id').value, 10);
    var number = function (fid) {
      var v = parseInt(byId(fid).value, 10);
      return isNaN(v) ? 1 : v;
    };
    var payload = {};
    if (id > 0) payload.id = id;
    payload.nome = byId('nat-nome').value.trim();
    payload.natOpTexto = byId('nat-natop').value.trim();
    payload.tpNf = number('nat-tpnf');
    payload.finNfe = number('nat-finnfe');
    payload.cfopExterior = byId('nat-cfop-exterior').value.trim();
    payload.cfopInterno = byId('nat-cfop-interno').value.trim();
    payload.cfopExterno = byId('nat-cfop-externo').value.trim();
    payload.cfopStInterno = byId('nat-cfop-st-interno').value.trim();
    payload.cfopStExterno = byId('nat-cfop-st-externo').value.trim();
    payload.cstIbsCbsPadrao = byId('nat-cst').value.trim() || '000';
    payload.cClassTribPadrao = byId('nat-cclass').value.trim() || '000001';
    payload.movimentaEstoque = byId('nat-estoque').checked;
    payload.geraFinanceiro = byId('nat-financeiro').checked;
    payload.padraoVenda = byId('nat-padrao-venda').checked;
    payload.padraoDevolucao = byId('nat-padrao-devolucao').checked;
    el.save.disabled = true;
    return invoke('fiscal-naturezas-save', payload).then(function (r) {
      if (r && Array.isArray(r.items)) setNaturezas(r.items);
      else { drawNaturezas(); drawSelector(); }
      closeDialog();
      notify('Natureza de Operação salva com sucesso!', 'success');
    }, function (e) {
      notify('Erro ao salvar Natureza: ' + messageOf(e), 'error');
    }).then(function () {
      el.save.disabled = false;
    });
  }

  function removeNatureza(n) {
    return window.QvDialog.confirm('Deseja desativar a Natureza de Operação "' + text(n.nome) + '"?', { title: 'Desativar natureza', yesLabel: 'Desativar' }).then(function (yes) {
      if (!yes) return undefined;
      return invoke('fiscal-naturezas-delete', { id: Number(n.id) }).then(function (r) {
        setNaturezas(r && Array.isArray(r.items) ? r.items : []);
        notify('Natureza de Operação removida.', 'success');
      }, function (e) {
        notify('Erro ao remover Natureza: ' + messageOf(e), 'error');
      });
    });
  }

  // ---- CFOP table -----------------------------------------------------------

  function passesChip(item) {
    switch (filter) {
      case 'S': return item.tipoMov === 'S';
      case 'E': return item.tipoMov === 'E';
      case 'nfce': return !!item.indNfce;
      case 'st': return !!item.indSt;
      case 'dev': return !!item.indDevolucao;
      case 'ibscbs': return !!item.indExcIbsCbs;
      default: return true;
    }
  }

  function drawCfops() {
    if (!el.cfopRows) return;
    var query = fold(el.search ? el.search.value : '');
    var kept = cfops.filter(function (item) {
      if (!passesChip(item)) return false;
      if (!query) return true;
      return fold(text(item.codigo) + ' ' + text(item.titulo) + ' ' + text(item.descricao)).indexOf(query) !== -1;
    });
    el.counter.textContent = kept.length + ' de ' + cfops.length + ' códigos';
    el.cfopRows.textContent = '';
    if (!kept.length) {
      el.cfopRows.appendChild(h('tr', null, [h('td', { colspan: '4', className: 'fiscal-empty', text: 'Nenhum CFOP encontrado para o filtro atual.' })]));
      return;
    }
    var fragment = document.createDocumentFragment();
    kept.forEach(function (item) {
      var marks = h('div', { className: 'fiscal-pills' });
      if (item.indNfce) marks.appendChild(pill('NFC-e OK', 'ok'));
      if (item.indSt) marks.appendChild(pill('ICMS-ST', 'warn'));
      if (item.indDevolucao) marks.appendChild(pill('Devolução', 'dev'));
      if (item.indBonificacao) marks.appendChild(pill('Bonificação'));
      if (item.indTransferencia) marks.appendChild(pill('Transferência'));
      if (item.indExcIbsCbs) {
        var ibs = pill('IBS/CBS', 'ibs');
        ibs.title = 'Aceito para contribuinte exclusivo IBS/CBS (IT 2023.002 v2.10)';
        marks.appendChild(ibs);
      }
      if (!marks.childNodes.length) marks.appendChild(h('span', { className: 'fiscal-muted', text: 'NF-e Mod. 55' }));
      fragment.appendChild(h('tr', { 'data-codigo': text(item.codigo) }, [
        h('td', null, [h('strong', { className: 'fiscal-code', text: text(item.codigo) })]),
        h('td', null, [h('strong', { text: text(item.titulo) }), h('div', { className: 'fiscal-sub', text: text(item.descricao) })]),
        h('td', null, [pill(item.tipoMov === 'E' ? 'Entrada' : 'Saída', item.tipoMov === 'E' ? 'in' : 'out'),
          h('div', { className: 'fiscal-sub', text: SCOPE_LABELS[item.escopo] || text(item.escopo) })]),
        h('td', null, [marks])
      ]));
    });
    el.cfopRows.appendChild(fragment);
  }

  function loadCfops() {
    return invoke('fiscal-cfop-list', {}).then(function (r) {
      cfops = r && Array.isArray(r.items) ? r.items : [];
      drawCfops();
    }, function (e) {
      notify('Falha ao carregar tabela oficial de CFOP: ' + messageOf(e), 'error');
    });
  }

  // ---- NF-e (model 55) form --------------------------------------------------

  function destKind() {
    var f = byId('nfe55-dest-uf');
    var uf = f ? text(f.value).trim().toUpperCase() : '';
    if (uf === 'EX') return 3;
    if (uf && uf !== company.uf) return 2;
    return 1;
  }

  function destLabel(kind) {
    return kind === 3 ? 'Exterior' : kind === 2 ? 'Interestadual' : 'Interno';
  }

  function activeNatureza() {
    var select = byId('nfe55-natureza');
    if (!select || !select.value) return null;
    for (var i = 0; i < naturezas.length; i++) if (text(naturezas[i].id) === select.value) return naturezas[i];
    return null;
  }

  function defaultCfop() {
    var kind = destKind();
    var n = activeNatureza();
    if (n) {
      if (kind === 3 && n.cfopExterior) return n.cfopExterior;
      if (kind === 2 && n.cfopExterno) return n.cfopExterno;
      if (n.cfopInterno) return n.cfopInterno;
    }
    var tp = intField('nfe55-tpnf', 1);
    var fin = intField('nfe55-finnfe', 1);
    if (fin === 4) {
      if (tp === 0) return kind === 2 ? '2202' : '1202';
      return kind === 2 ? '6202' : '5202';
    }
    if (tp === 0) return kind === 2 ? '2102' : '1102';
    return kind === 2 ? '6102' : '5102';
  }

  function drawNatureLine() {
    var line = byId('nfe55-natureza-info');
    if (!line) return;
    line.textContent = '';
    var n = activeNatureza();
    if (!n) {
      line.appendChild(document.createTextNode('Modo manual: os CFOPs de cada item serão validados contra '));
      line.appendChild(h('code', { text: 'tpNF' }));
      line.appendChild(document.createTextNode(', '));
      line.appendChild(h('code', { text: 'finNFe' }));
      line.appendChild(document.createTextNode(' e a UF de destino.'));
      return;
    }
    var s = 'Destino ' + destLabel(destKind()) + ' (Emitente ' + company.uf + ')' +
      ' · CFOP Base: ' + text(n.cfopInterno) + '/' + text(n.cfopExterno);
    if (n.cfopStInterno) s += ' · ST: ' + n.cfopStInterno + '/' + (n.cfopStExterno || '—');
    s += ' · RTC: CST ' + text(n.cstIbsCbsPadrao) + ' / ' + text(n.cClassTribPadrao);
    line.textContent = s;
  }

  function formItems() {
    var ui = window.FiscalNativeUI;
    if (!ui || typeof ui.getNfeItems !== 'function') return [];
    try {
      var items = ui.getNfeItems();
      return Array.isArray(items) ? items : [];
    } catch (e) {
      return [];
    }
  }

  // Every item asked in order; a failed call adds nothing for its item.
  function checkItems(items) {
    var errors = [];
    var warnings = [];
    var tp = intField('nfe55-tpnf', 1);
    var fin = intField('nfe55-finnfe', 1);
    var kind = destKind();
    var chain = Promise.resolve();
    items.forEach(function (item, i) {
      chain = chain.then(function () {
        var cfop = text(item && item.cfop).trim();
        var prefix = 'Item #' + (i + 1) + ' (' + (cfop || 'vazio') + '): ';
        return invoke('fiscal-cfop-validate', {
          cfop: cfop, modelo: '55', tpNf: tp, finNfe: fin, idDest: kind,
          csosn: text(item && item.csosn) || '102', cstIcms: text(item && item.cstIcms) || '00',
          isSimples: company.simples, exclusivoIbsCbs: false
        }).then(function (r) {
          (r && Array.isArray(r.errors) ? r.errors : []).forEach(function (m) { errors.push(prefix + m); });
          (r && Array.isArray(r.warnings) ? r.warnings : []).forEach(function (m) { warnings.push(prefix + m); });
        }, function () {});
      });
    });
    return chain.then(function () {
      return { ok: errors.length === 0, errors: errors, warnings: warnings, count: items.length, kind: kind };
    });
  }

  function drawBanner(result) {
    var banner = byId('nfe55-cfop-banner');
    if (!banner) return;
    banner.textContent = '';
    banner.classList.remove('fiscal-banner-error', 'fiscal-banner-warning', 'fiscal-banner-ok');
    if (!result || !result.count) {
      banner.hidden = true;
      return;
    }
    banner.hidden = false;
    var list = function (messages) {
      return h('ul', null, messages.map(function (m) { return h('li', { text: m }); }));
    };
    if (result.errors.length) {
      banner.classList.add('fiscal-banner-error');
      banner.appendChild(h('strong', { icon: 'stop', text: 'Inconsistência Pré-SEFAZ (CFOP):' }));
      banner.appendChild(list(result.errors));
    } else if (result.warnings.length) {
      banner.classList.add('fiscal-banner-warning');
      banner.appendChild(h('strong', { icon: 'alert', text: 'Atenção Tributária (CFOP):' }));
      banner.appendChild(list(result.warnings));
    } else {
      banner.classList.add('fiscal-banner-ok');
      banner.appendChild(h('strong', { icon: 'check', text: 'Validação Pré-SEFAZ OK:' }));
      banner.appendChild(document.createTextNode(' Todos os ' + result.count + ' item(ns) com CFOP compatível para operação ' +
        destLabel(result.kind) + '.'));
    }
  }

  function refreshValidation() {
    var run = ++validationRun;
    return readCompany().then(function () {
      var items = formItems();
      if (!items.length) {
        drawBanner(null);
        return { ok: true, errors: [], warnings: [] };
      }
      return checkItems(items).then(function (result) {
        // Only the latest run draws: the form may have changed meanwhile.
        if (run === validationRun) drawBanner(result);
        return result;
      });
    });
  }

  function resolverFor(n) {
    return function (item) {
      var csosn = text(item && item.csosn) || '102';
      var payload = {
        cfop: '', modelo: '55', tpNf: intField('nfe55-tpnf', 1), finNfe: intField('nfe55-finnfe', 1), idDest: destKind(),
        isSt: ST_CSOSN.indexOf(csosn.trim()) !== -1,
        cfopInterno: text(n.cfopInterno), cfopExterno: text(n.cfopExterno)
      };
      if (n.cfopStInterno) payload.cfopStInterno = n.cfopStInterno;
      if (n.cfopStExterno) payload.cfopStExterno = n.cfopStExterno;
      return invoke('fiscal-cfop-resolve', payload).then(function (r) {
        return r && r.cfop ? r.cfop : defaultCfop();
      }, function () {
        return defaultCfop();
      });
    };
  }

  function applyNatureza(withHeader) {
    return readCompany().then(function () {
      drawNatureLine();
      var n = activeNatureza();
      if (!n) return refreshValidation();
      if (withHeader) {
        var fin = byId('nfe55-finnfe');
        var tp = byId('nfe55-tpnf');
        var natOp = byId('nfe55-natop');
        if (fin) fin.value = text(n.finNfe || 1);
        if (tp) tp.value = text(n.tpNf === 0 || n.tpNf === '0' ? 0 : (n.tpNf || 1));
        if (natOp) natOp.value = n.natOpTexto || n.nome || '';
      }
      var ui = window.FiscalNativeUI;
      if (ui && typeof ui.applyCfopToNfeItems === 'function') return ui.applyCfopToNfeItems(resolverFor(n));
      return refreshValidation();
    });
  }

  function onFormChange(event) {
    var id = event.target && event.target.id;
    if (id === 'nfe55-natureza') applyNatureza(true);
    else if (id === 'nfe55-dest-uf') {
      if (activeNatureza()) applyNatureza(false);
      else readCompany().then(function () { drawNatureLine(); refreshValidation(); });
    } else if (id === 'nfe55-tpnf' || id === 'nfe55-finnfe') refreshValidation();
  }

  // ---- page start -----------------------------------------------------------

  var CFOP_FIELDS = [
    { id: 'nat-cfop-interno', escopo: 'INTERNO' },
    { id: 'nat-cfop-st-interno', escopo: 'INTERNO' },
    { id: 'nat-cfop-externo', escopo: 'INTERESTADUAL' },
    { id: 'nat-cfop-st-externo', escopo: 'INTERESTADUAL' },
    { id: 'nat-cfop-exterior', escopo: 'EXTERIOR' }
  ];

  function dialogKind() {
    var tp = byId('nat-tpnf');
    return tp && tp.value === '0' ? 'E' : 'S';
  }

  function start() {
    el.natRows = byId('naturezas-rows');
    el.cfopRows = byId('cfop-rows');
    el.counter = byId('cfop-counter');
    el.search = byId('cfop-search');
    el.modal = byId('natureza-modal');
    el.title = byId('natureza-modal-title');
    el.save = byId('natureza-save');

    if (window.CfopPicker) {
      CFOP_FIELDS.forEach(function (f) {
        var field = byId(f.id);
        if (field) window.CfopPicker.attach(field, { tipoMov: dialogKind, escopo: f.escopo });
      });
    }
    readCompany();
    loadNaturezas();

    if (el.search) el.search.addEventListener('input', drawCfops);
    Array.prototype.forEach.call(document.querySelectorAll('#cfop-chips .fiscal-chip'), function (chip) {
      chip.addEventListener('click', function () {
        filter = chip.dataset.filter || 'all';
        Array.prototype.forEach.call(document.querySelectorAll('#cfop-chips .fiscal-chip'), function (c) {
          c.classList.toggle('active', c === chip);
        });
        drawCfops();
      });
    });
    var add = byId('btn-nova-natureza');
    if (add) add.addEventListener('click', function () { openDialog(null); });
    if (el.modal) {
      byId('natureza-close').addEventListener('click', closeDialog);
      byId('natureza-cancel').addEventListener('click', closeDialog);
      byId('natureza-form').addEventListener('submit', saveNatureza);
      el.modal.addEventListener('click', function (e) {
        if (e.target === el.modal) closeDialog();
      });
    }
    document.addEventListener('change', onFormChange);
  }

  window.FiscalCfopUI = {
    onTabOpen: function (tab) {
      if (tab === 'cfop-naturezas') {
        loadNaturezas();
        loadCfops();
      } else if (tab === 'emitir-nfe') {
        readCompany().then(function () {
          var loading = naturezas.length ? Promise.resolve() : loadNaturezas();
          return loading.then(function () {
            // The form may have been drawn since the natures came.
            drawSelector();
            drawNatureLine();
            return refreshValidation();
          });
        });
      }
    },
    getActiveNatureza: activeNatureza,
    getDefaultCfopForCurrentNfe55: defaultCfop,
    refreshNfe55Validation: refreshValidation,
    validateNfe55BeforeSubmit: function (items) {
      return readCompany().then(function () {
        return checkItems(Array.isArray(items) ? items : []);
      }).then(function (result) {
        return refreshValidation().then(function () {
          return { ok: result.ok, errors: result.errors, warnings: result.warnings };
        });
      });
    }
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
