// FiscalCalculator: the "Calculadora RTC (RFB)" tab of the fiscal page. Four
// forms, each sending one calculation to the back end and showing its reply:
// the regular regime with its item cards, the Simples Nacional comparison,
// the MEI's DAS and limit, and the unified base with the DANFSe preview. The
// back end computes everything; this script collects inputs, formats and
// shows. Three forms can send their request on to the tax authority's local
// calculator service, and the DANFSe form can ask it for the official PDF.
// Every value from the back end goes into the page as text, never as markup.
(function () {
  'use strict';

  var F = window.FiscalParts;
  var byId = F.byId, text = F.text, notify = F.notify, invoke = F.invoke, errorText = F.errorText, el = F.el;

  // The default reform rates by year (CBS; IBS UF; IBS Mun), as the back end
  // keeps them; a year outside the table counts as its nearest end.
  var RATES = {
    2026: [0.90, 0.05, 0.05], 2027: [8.80, 0.05, 0.05], 2028: [8.80, 0.05, 0.05], 2029: [8.80, 1.10, 0.67],
    2030: [8.80, 2.20, 1.34], 2031: [8.80, 3.30, 2.01], 2032: [8.80, 4.40, 2.68], 2033: [8.80, 11.00, 6.70]
  };

  var SPLIT = [['irpj', 'IRPJ'], ['csll', 'CSLL'], ['cpp', 'CPP'], ['cofins', 'COFINS→CBS'], ['pis', 'PIS→CBS'],
    ['icms', 'ICMS→IBS'], ['iss', 'ISS→IBS'], ['ipi', 'IPI']];

  var state = {
    cards: [],
    products: [],
    productsLoaded: false,
    meiDone: false,
    company: null,
    companySeen: false,
    regular: { result: null, rfb: null, code: 'xml' },
    simples: { result: null, rfb: null, code: 'xml' },
    base: { result: null },
    danfse: null,
    busy: {}
  };

  // ---- helpers --------------------------------------------------------------

  function setText(id, v) {
    var e = byId(id);
    if (e) e.textContent = text(v);
  }

  // A typed number by the shared Brazilian reader ("1.234,56", "8,8",
  // "1234.56"); 0 when empty. A form is checked by `refused` before it is
  // read, so a text the reader cannot read never reaches here as a number.
  function num(v) {
    var read = window.QvNumber.parse(text(v));
    return read ? read.value : 0;
  }

  // The form's first field whose text cannot be read is shown with the
  // reason, and the calculation is not sent.
  function refused(formId) {
    var bad = window.QvNumber.refusal(byId(formId));
    if (!bad) return false;
    bad.input.focus();
    if (typeof bad.input.select === 'function') bad.input.select();
    notify(bad.error, 'error');
    return true;
  }

  function rateText(v) {
    return window.QvNumber.format(v, 'rate', 2);
  }

  function inputNumber(id) {
    var e = byId(id);
    return e ? num(e.value) : 0;
  }

  function inputText(id) {
    var e = byId(id);
    return e ? text(e.value).trim() : '';
  }

  // As typed: the preview shows the taker and the description the way they were written.
  function inputRaw(id) {
    var e = byId(id);
    return e ? text(e.value) : '';
  }

  function money(v) {
    return window.QvFormat.money(Number(v) || 0);
  }

  function decimals(v, places) {
    return (Number(v) || 0).toFixed(places).replace('.', ',');
  }

  function pct(v) {
    return decimals(v, 2) + '%';
  }

  function plain(v) {
    return text(v).replace('.', ',');
  }

  function ratesOf(year) {
    var y = Number(year) || 2026;
    if (y < 2026) y = 2026;
    if (y > 2033) y = 2033;
    return RATES[y];
  }

  // Copies to the clipboard, else through a hidden text field.
  function copy(content) {
    if (!content) {
      notify('Nenhum conteúdo disponível para copiar.', 'warning');
      return Promise.resolve(false);
    }
    return window.QvClipboard.copy(content).then(function (ok) {
      notify(ok ? 'Conteúdo copiado para a área de transferência.' : 'Não foi possível copiar o conteúdo.', ok ? 'success' : 'error');
      return ok;
    });
  }

  // Runs `work` once at a time per key, with the button showing `busyLabel`.
  function busy(key, button, busyLabel, work) {
    if (state.busy[key]) return Promise.resolve();
    state.busy[key] = true;
    var label = button ? button.textContent : '';
    if (button) {
      button.disabled = true;
      if (busyLabel) button.textContent = busyLabel;
    }
    return Promise.resolve().then(work).then(function (r) {
      return r;
    }, function (e) {
      console.error(e);
    }).then(function (r) {
      state.busy[key] = false;
      if (button) {
        button.disabled = false;
        if (busyLabel) button.textContent = label;
      }
      return r;
    });
  }

  // ---- sub-tabs -------------------------------------------------------------

  function openSub(sub) {
    Array.prototype.forEach.call(document.querySelectorAll('#calc-subtabs .fiscal-chip'), function (b) {
      var on = b.dataset.sub === sub;
      b.classList.toggle('active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    ['regular', 'simples', 'mei', 'base-danfse'].forEach(function (name) {
      var panel = byId('calc-panel-' + name);
      if (panel) panel.hidden = name !== sub;
    });
    if (sub === 'mei' && !state.meiDone) {
      state.meiDone = true;
      calculateMei();
    }
  }

  // ---- code view ------------------------------------------------------------

  function codeContent(which) {
    var s = state[which];
    var r = s.result || {};
    if (s.code === 'json') return r.rfbPayloadJson === undefined ? '' : JSON.stringify(r.rfbPayloadJson, null, 2);
    if (s.code === 'rfb-resp') return s.rfb === null ? 'Nenhuma validação executada ainda.' : JSON.stringify(s.rfb, null, 2);
    return text(r.xmlPreview);
  }

  // The code view under the regular and the Simples results, the same in
  // both: a chip for each view and the copy button over the text.
  var CODE_VIEWS = [['xml', 'XML (prévia)'], ['json', 'JSON (RFB)'], ['rfb-resp', 'Resposta API Local']];

  function buildCode(box) {
    var chips = el('div', 'fiscal-chips');
    chips.setAttribute('role', 'tablist');
    chips.setAttribute('aria-label', 'Visualização');
    CODE_VIEWS.forEach(function (v) {
      var b = el('button', 'fiscal-chip', v[1]);
      b.type = 'button';
      b.dataset.code = v[0];
      chips.appendChild(b);
    });
    var c = el('button', 'btn-secondary', 'Copiar');
    c.type = 'button';
    c.dataset.copy = '1';
    chips.appendChild(c);
    box.appendChild(chips);
    box.appendChild(el('pre', 'calc-code-text'));
  }

  function drawCode(which) {
    var box = byId(which === 'regular' ? 'calc-reg-code' : 'calc-sn-code');
    if (!box) return;
    Array.prototype.forEach.call(box.querySelectorAll('[data-code]'), function (b) {
      b.classList.toggle('active', b.dataset.code === state[which].code);
    });
    box.querySelector('.calc-code-text').textContent = codeContent(which);
  }

  function bindCode(which) {
    var box = byId(which === 'regular' ? 'calc-reg-code' : 'calc-sn-code');
    if (!box) return;
    buildCode(box);
    Array.prototype.forEach.call(box.querySelectorAll('[data-code]'), function (b) {
      b.addEventListener('click', function () {
        state[which].code = b.dataset.code;
        drawCode(which);
      });
    });
    var c = box.querySelector('[data-copy]');
    if (c) c.addEventListener('click', function () {
      var shown = state[which].code === 'rfb-resp' && state[which].rfb === null ? '' : codeContent(which);
      copy(shown);
    });
    drawCode(which);
  }

  // ---- regular regime: item cards -------------------------------------------

  var CARD_NUMBERS = ['quantidade', 'valorUnitario', 'valorDesconto', 'valorFrete', 'valorOutrasDespesas', 'reducaoAliquota',
    'aliquotaCbs', 'aliquotaIbsUf', 'aliquotaIbsMun', 'aliquotaIsAdValorem', 'aliquotaIsEspecifica'];

  function newCard(values) {
    var year = inputNumber('calc-reg-ano') || 2026;
    var r = ratesOf(year);
    var card = {
      descricao: '', natureza: 'bem', codigo: '', cst: '000', cClassTrib: '000001', quantidade: '1', unidade: 'UN',
      valorUnitario: '100,00', valorDesconto: '0', valorFrete: '0', valorOutrasDespesas: '0', reducaoAliquota: '0',
      aliquotaCbs: rateText(r[0]), aliquotaIbsUf: rateText(r[1]), aliquotaIbsMun: rateText(r[2]), temIs: false,
      aliquotaIsAdValorem: '0', aliquotaIsEspecifica: '0'
    };
    Object.keys(values || {}).forEach(function (k) { card[k] = values[k]; });
    return card;
  }

  // What the user typed goes back into the cards before any redraw.
  function syncCards() {
    var host = byId('calc-reg-itens');
    if (!host) return;
    Array.prototype.forEach.call(host.querySelectorAll('.calc-item'), function (box, i) {
      var card = state.cards[i];
      if (!card) return;
      Array.prototype.forEach.call(box.querySelectorAll('[data-field]'), function (input) {
        var k = input.dataset.field;
        card[k] = input.type === 'checkbox' ? input.checked : input.value;
      });
    });
  }

  function field(card, key, label, attrs) {
    var wrap = el('label', attrs && attrs.wide ? 'wide' : '');
    var caption = el('span', 'calc-field-label', label);
    wrap.appendChild(caption);
    var input;
    if (attrs && attrs.options) {
      input = el('select');
      attrs.options.forEach(function (o) {
        var opt = el('option', '', o[1]);
        opt.value = o[0];
        input.appendChild(opt);
      });
    } else {
      input = el('input');
      input.type = 'text';
      if (attrs && attrs.number) {
        input.setAttribute('data-' + attrs.number, '');
        input.setAttribute('inputmode', 'decimal');
      }
      if (attrs && attrs.max) input.maxLength = attrs.max;
    }
    input.dataset.field = key;
    input.value = text(card[key]);
    wrap.appendChild(input);
    return { label: wrap, caption: caption, input: input };
  }

  function drawCards() {
    var host = byId('calc-reg-itens');
    if (!host) return;
    host.textContent = '';
    state.cards.forEach(function (card, i) {
      var box = el('div', 'fiscal-card calc-item');
      var head = el('div', 'fiscal-card-head');
      head.appendChild(el('h2', 'calc-item-title', 'Item #' + (i + 1)));
      var remove = el('button', 'btn-secondary calc-item-remove', 'Remover');
      remove.type = 'button';
      remove.addEventListener('click', function () { removeCard(i); });
      head.appendChild(remove);
      box.appendChild(head);
      var grid = el('div', 'fiscal-form-grid');
      grid.appendChild(field(card, 'descricao', 'Descrição', { wide: true, max: 120 }).label);
      var nature = field(card, 'natureza', 'Natureza', { options: [['bem', 'Bem (NCM)'], ['servico', 'Serviço (NBS)']] });
      grid.appendChild(nature.label);
      var code = field(card, 'codigo', card.natureza === 'servico' ? 'NBS' : 'NCM', { max: 12 });
      grid.appendChild(code.label);
      nature.input.addEventListener('change', function () {
        code.caption.textContent = nature.input.value === 'servico' ? 'NBS' : 'NCM';
      });
      grid.appendChild(field(card, 'cst', 'CST', { max: 3 }).label);
      grid.appendChild(field(card, 'cClassTrib', 'cClassTrib', { max: 6 }).label);
      grid.appendChild(field(card, 'quantidade', 'Quantidade', { number: 'quantity' }).label);
      grid.appendChild(field(card, 'unidade', 'Unidade', { max: 6 }).label);
      grid.appendChild(field(card, 'valorUnitario', 'Valor unitário (R$)', { number: 'money' }).label);
      grid.appendChild(field(card, 'valorDesconto', 'Desconto (R$)', { number: 'money' }).label);
      grid.appendChild(field(card, 'valorFrete', 'Frete (R$)', { number: 'money' }).label);
      grid.appendChild(field(card, 'valorOutrasDespesas', 'Outras despesas (R$)', { number: 'money' }).label);
      grid.appendChild(field(card, 'reducaoAliquota', 'Redução (%)', { number: 'rate' }).label);
      grid.appendChild(field(card, 'aliquotaCbs', 'CBS (%)', { number: 'rate' }).label);
      grid.appendChild(field(card, 'aliquotaIbsUf', 'IBS UF (%)', { number: 'rate' }).label);
      grid.appendChild(field(card, 'aliquotaIbsMun', 'IBS Mun (%)', { number: 'rate' }).label);
      var isWrap = el('label', 'fiscal-check');
      var isBox = el('input');
      isBox.type = 'checkbox';
      isBox.dataset.field = 'temIs';
      isBox.checked = card.temIs === true;
      isWrap.appendChild(isBox);
      isWrap.appendChild(document.createTextNode(' Imposto Seletivo (IS)'));
      grid.appendChild(isWrap);
      var adValorem = field(card, 'aliquotaIsAdValorem', 'IS ad valorem (%)', { number: 'rate' });
      var specific = field(card, 'aliquotaIsEspecifica', 'IS específica (R$/un)', { number: 'money' });
      adValorem.label.classList.add('calc-is-field');
      specific.label.classList.add('calc-is-field');
      adValorem.label.hidden = !isBox.checked;
      specific.label.hidden = !isBox.checked;
      isBox.addEventListener('change', function () {
        adValorem.label.hidden = !isBox.checked;
        specific.label.hidden = !isBox.checked;
      });
      grid.appendChild(adValorem.label);
      grid.appendChild(specific.label);
      box.appendChild(grid);
      host.appendChild(box);
    });
  }

  function addCard(values) {
    syncCards();
    state.cards.push(newCard(values));
    drawCards();
  }

  function removeCard(i) {
    syncCards();
    if (state.cards.length <= 1) {
      notify('A simulação precisa de pelo menos 1 item.', 'warning');
      return;
    }
    state.cards.splice(i, 1);
    drawCards();
  }

  function sampleCard() {
    return newCard({ descricao: 'Produto / Serviço Exemplo RTC', natureza: 'bem', codigo: '84713012', cst: '000',
      cClassTrib: '000001', quantidade: '1', unidade: 'UN', valorUnitario: '1.000,00' });
  }

  function yearChanged() {
    syncCards();
    var r = ratesOf(inputNumber('calc-reg-ano'));
    state.cards.forEach(function (card) {
      card.aliquotaCbs = rateText(r[0]);
      card.aliquotaIbsUf = rateText(r[1]);
      card.aliquotaIbsMun = rateText(r[2]);
    });
    drawCards();
  }

  // ---- regular regime: products ---------------------------------------------

  function productLabel(p) {
    var service = p.natureza === 'servico';
    var code = service ? (p.servicoNbs ? 'NBS ' + p.servicoNbs : 'Sem NBS') : (p.ncm ? 'NCM ' + p.ncm : 'Sem NCM');
    return (service ? '[Serviço] ' : '[Produto] ') + text(p.descricao) + ' — ' + money(p.precoVenda) + ' (' + code + ')';
  }

  function loadProducts() {
    if (state.productsLoaded) return Promise.resolve();
    state.productsLoaded = true;
    return invoke('fiscal-calc-list-products', {}).then(function (list) {
      state.products = Array.isArray(list) ? list : [];
      var select = byId('calc-reg-produto');
      if (!select) return;
      select.textContent = '';
      var first = el('option', '', 'Carregar produto/serviço do cadastro...');
      first.value = '';
      select.appendChild(first);
      state.products.forEach(function (p, i) {
        var o = el('option', '', productLabel(p));
        o.value = String(i);
        select.appendChild(o);
      });
    }, function (e) {
      console.error('Falha ao carregar produtos da calculadora: ' + errorText(e));
    });
  }

  function importProduct() {
    var select = byId('calc-reg-produto');
    var p = select && select.value !== '' ? state.products[Number(select.value)] : null;
    if (!p) {
      notify('Selecione um produto ou serviço do cadastro para importar.', 'warning');
      return;
    }
    var year = inputNumber('calc-reg-ano') || 2026;
    var service = p.natureza === 'servico';
    var values = {
      descricao: text(p.descricao),
      natureza: service ? 'servico' : 'bem',
      codigo: text(service ? p.servicoNbs : p.ncm),
      cst: text(p.cst) || '000',
      cClassTrib: text(p.cClassTrib),
      quantidade: '1',
      unidade: text(p.unidade),
      valorUnitario: text(p.precoVenda),
      reducaoAliquota: text(p.reducaoAliquota),
      temIs: p.temIs === true,
      aliquotaIsAdValorem: text(p.aliquotaIs)
    };
    // The product's own rates hold for the year they were set for; any
    // other year takes that year's defaults.
    if (year === 2026) {
      values.aliquotaCbs = text(p.aliquotaCbs);
      values.aliquotaIbsUf = text(p.aliquotaIbsUf);
      values.aliquotaIbsMun = text(p.aliquotaIbsMun);
    }
    addCard(values);
    notify('Item "' + text(p.descricao) + '" importado para a calculadora.', 'success');
  }

  // ---- regular regime: calculation ------------------------------------------

  function regularPayload() {
    syncCards();
    return {
      anoFatoGerador: inputNumber('calc-reg-ano') || 2026,
      tipoDocumento: inputText('calc-reg-modelo') || '55',
      regime: inputText('calc-reg-regime') || 'REGIME_REGULAR',
      uf: inputText('calc-reg-uf').toUpperCase() || 'SP',
      municipio: inputText('calc-reg-municipio') || '3550308',
      itens: state.cards.map(function (card, i) {
        var item = {
          numero: i + 1,
          descricao: text(card.descricao).trim() || 'Item ' + (i + 1),
          natureza: card.natureza === 'servico' ? 'servico' : 'bem',
          cst: text(card.cst).trim(),
          cClassTrib: text(card.cClassTrib).trim(),
          unidade: text(card.unidade).trim().toUpperCase() || 'UN',
          temIs: card.temIs === true
        };
        if (item.natureza === 'bem') item.ncm = text(card.codigo).trim();
        else item.nbs = text(card.codigo).trim();
        CARD_NUMBERS.forEach(function (k) { item[k] = num(card[k]); });
        return item;
      })
    };
  }

  function stateBadge(estado) {
    var s = text(estado);
    var cls = s === 'DISPENSADO_MEI' ? 'calc-badge-mei' : (s === 'CALCULO_SIMULADO' ? 'calc-badge-sim' : 'calc-badge-ok');
    return el('span', 'calc-badge ' + cls, s || 'CALCULADO');
  }

  function showRegular(r) {
    state.regular.result = r;
    byId('calc-reg-result').hidden = false;
    setText('calc-reg-base', money(r.baseIbsCbsTotal));
    setText('calc-reg-cbs', money(r.totalCbs));
    setText('calc-reg-ibs-uf', money(r.totalIbsUf));
    setText('calc-reg-ibs-mun', money(r.totalIbsMun));
    setText('calc-reg-is', money(r.totalIs));
    setText('calc-reg-total', money(r.totalTributos));
    setText('calc-reg-carga', 'Carga Efetiva: ' + pct(r.cargaEfetivaPct));
    setText('calc-reg-mensagem', r.mensagemLegal);
    var body = byId('calc-reg-linhas');
    body.textContent = '';
    (Array.isArray(r.itens) ? r.itens : []).forEach(function (it) {
      var tr = el('tr');
      [text(it.numero), text(it.descricao), money(it.baseIbsCbs), money(it.valorCbs), money(it.valorIbsUf),
        money(it.valorIbsMun), money(it.valorIs), money(it.valorTotalTributos)].forEach(function (v) {
        tr.appendChild(el('td', '', v));
      });
      var td = el('td');
      td.appendChild(stateBadge(it.estadoItem));
      tr.appendChild(td);
      body.appendChild(tr);
    });
    drawCode('regular');
  }

  // Resolves with the reply, or null when nothing was calculated.
  function calculateRegular() {
    if (refused('calc-reg-form')) return Promise.resolve(null);
    var payload = regularPayload();
    if (!payload.itens.length) {
      notify('Adicione pelo menos um item para calcular.', 'warning');
      return Promise.resolve(null);
    }
    return invoke('fiscal-calc-regime-regular', payload).then(function (r) {
      showRegular(r || {});
      return r || {};
    }, function (e) {
      notify('Erro no cálculo RTC: ' + errorText(e), 'error');
      return null;
    });
  }

  function officialSample() {
    byId('calc-reg-ano').value = '2026';
    byId('calc-reg-modelo').value = '55';
    byId('calc-reg-regime').value = 'REGIME_REGULAR';
    byId('calc-reg-uf').value = 'SP';
    byId('calc-reg-municipio').value = '3550308';
    state.cards = [newCard({ descricao: 'Bebida Sujeita a Imposto Seletivo (Exemplo Oficial RFB)', natureza: 'bem',
      codigo: '22030000', cst: '000', cClassTrib: '000001', quantidade: '1', unidade: 'L', valorUnitario: '150,00',
      aliquotaCbs: '0,90', aliquotaIbsUf: '0,05', aliquotaIbsMun: '0,05', temIs: true, aliquotaIsAdValorem: '10,00' })];
    drawCards();
    return calculateRegular();
  }

  // ---- local calculator service ---------------------------------------------

  function rfbNotice(answer, label) {
    var a = answer || {};
    if (a.ok === true) notify('API Local RFB' + label + ' respondeu HTTP ' + text(a.status) + ' em ' + text(a.elapsedMs) + 'ms.', 'success');
    else notify(a.error ? text(a.error) : 'API Local RFB retornou HTTP ' + text(a.status) + '.', 'error');
  }

  // The form's last reply, calculated first when there is none yet; its
  // request body goes to the service.
  function validateRfb(which, target, calculate, label, show) {
    var s = state[which];
    var first = s.result ? Promise.resolve(s.result) : calculate();
    return first.then(function (result) {
      if (!result) return null;
      return invoke('fiscal-validate-rfb-api', { target: target, payload: result.rfbPayloadJson }).then(function (answer) {
        show(answer);
        rfbNotice(answer, label);
        return answer;
      }, function (e) {
        var answer = { ok: false, error: errorText(e) };
        show(answer);
        rfbNotice(answer, label);
        return answer;
      });
    });
  }

  function showRfbInCode(which) {
    return function (answer) {
      state[which].rfb = answer;
      state[which].code = 'rfb-resp';
      drawCode(which);
    };
  }

  // ---- Simples Nacional -----------------------------------------------------

  function simplesYearChanged() {
    var r = ratesOf(inputNumber('calc-sn-ano'));
    byId('calc-sn-cbs').value = rateText(r[0]);
    byId('calc-sn-ibs-uf').value = rateText(r[1]);
    byId('calc-sn-ibs-mun').value = rateText(r[2]);
  }

  function simplesPayload() {
    var payload = {
      anexo: inputText('calc-sn-anexo') || 'I',
      rbt12: inputNumber('calc-sn-rbt12'),
      folhaSalarios12m: inputNumber('calc-sn-folha'),
      valorOperacao: inputNumber('calc-sn-valor'),
      anoFatoGerador: inputNumber('calc-sn-ano') || 2027,
      cAtivSN: inputText('calc-sn-cativ') || '0101',
      reducaoAliquota: inputNumber('calc-sn-reducao')
    };
    // A rate left blank is left out, so that the year's own rate applies instead of zero.
    [['aliquotaCbsRef', 'calc-sn-cbs'], ['aliquotaIbsUfRef', 'calc-sn-ibs-uf'], ['aliquotaIbsMunRef', 'calc-sn-ibs-mun']]
      .forEach(function (pair) {
        if (inputText(pair[1]) !== '') payload[pair[0]] = inputNumber(pair[1]);
      });
    return payload;
  }

  function chip(content, cls) {
    return el('span', 'calc-chip' + (cls ? ' ' + cls : ''), content);
  }

  function showSimples(r) {
    state.simples.result = r;
    byId('calc-sn-result').hidden = false;
    var strip = byId('calc-sn-resumo');
    strip.textContent = '';
    strip.appendChild(chip('Anexo ' + text(r.anexoEfetivo || r.anexoSolicitado)));
    strip.appendChild(chip('Faixa ' + text(r.faixa)));
    strip.appendChild(chip('Alíquota nominal ' + pct(r.aliquotaNominal)));
    strip.appendChild(chip('Alíquota efetiva ' + pct(r.aliquotaEfetiva)));
    if (r.aplicouFatorR === true) strip.appendChild(chip('Fator R ' + pct(r.fatorR), 'calc-chip-ok'));
    var alert = byId('calc-sn-alerta');
    if (r.tetoExcedido === true) {
      alert.hidden = false;
      alert.textContent = 'RBT12 acima do teto do Simples Nacional (R$ 4.800.000,00): a empresa é excluída do regime.';
    } else if (r.sublimiteExcedido === true) {
      alert.hidden = false;
      alert.textContent = 'RBT12 acima do sublimite estadual (R$ 3.600.000,00): ICMS e ISS são recolhidos fora do DAS.';
    } else {
      alert.hidden = true;
      alert.textContent = '';
    }
    var das = r.cenarioDas || {};
    setText('calc-sn-das-total', money(das.valorDasTotal));
    setText('calc-sn-das-linha', 'Alíquota efetiva DAS: ' + pct(das.cargaEfetivaPct) +
      ' • CBS embutida: ' + money(das.valorCbsNoDas) + ' (' + pct(das.aliquotaCbsNoDas) + ')' +
      ' • IBS embutido: ' + money(das.valorIbsNoDas) + ' (' + pct(das.aliquotaIbsNoDas) + ')');
    setText('calc-sn-das-credito', 'Crédito transferível ao adquirente (B2B): ' + money(das.creditoTransferivelB2B));
    var split = byId('calc-sn-das-reparticao');
    split.textContent = '';
    var shares = das.reparticao || {};
    SPLIT.forEach(function (s) {
      var v = Number(shares[s[0]]) || 0;
      if (v > 0) split.appendChild(el('li', '', s[1] + ': ' + money(v)));
    });
    var fora = r.cenarioPorFora || {};
    setText('calc-sn-fora-total', money(fora.totalTributos));
    setText('calc-sn-fora-linha', 'Carga total: ' + pct(fora.cargaEfetivaPct) +
      ' • DAS Remanescente (IRPJ/CSLL/CPP): ' + money(fora.dasRemanescente) +
      ' + CBS/IBS por fora: ' + money((Number(fora.valorCbs) || 0) + (Number(fora.valorIbs) || 0)));
    setText('calc-sn-fora-credito', 'Crédito transferível ao adquirente (B2B): ' + money(fora.creditoTransferivelB2B));
    var cmp = r.comparativo || {};
    setText('calc-sn-diferencas', 'Diferença de desembolso: ' + money(cmp.diferencaDesembolso) +
      ' • Diferença de crédito B2B: ' + money(cmp.diferencaCreditoB2B));
    setText('calc-sn-recomendacao', cmp.recomendacao);
    drawCode('simples');
  }

  function calculateSimples() {
    if (refused('calc-sn-form')) return Promise.resolve(null);
    return invoke('fiscal-calc-simples', simplesPayload()).then(function (r) {
      showSimples(r || {});
      return r || {};
    }, function (e) {
      notify('Erro no cálculo do Simples Nacional: ' + errorText(e), 'error');
      return null;
    });
  }

  // ---- MEI --------------------------------------------------------------------

  var MEI_STATUS = { REGULAR: 'calc-gauge-ok', ATENCAO: 'calc-gauge-warn', EXCESSO_ATE_20: 'calc-gauge-over',
    DESENQUADRAMENTO_IMEDIATO: 'calc-gauge-out' };

  function showMei(r) {
    byId('calc-mei-result').hidden = false;
    var das = r.dasAtual || {};
    setText('calc-mei-das-titulo', 'DAS-MEI ' + text(das.ano || r.ano));
    setText('calc-mei-inss-label', 'INSS (' + plain(das.inssPct) + '%)');
    setText('calc-mei-inss', money(das.inss));
    setText('calc-mei-icms-iss', money((Number(das.icms) || 0) + (Number(das.iss) || 0)));
    setText('calc-mei-ibscbs', money(das.ibsCbsFixoTotal));
    setText('calc-mei-mensal', money(das.dasMensalTotal));
    setText('calc-mei-anual', money(das.dasAnualEstimado));
    var teto = r.tetoAnual || {};
    var used = Number(teto.percentualUtilizado) || 0;
    var bar = byId('calc-mei-gauge');
    bar.style.width = Math.max(0, Math.min(100, used)) + '%';
    bar.className = 'calc-gauge-bar ' + (MEI_STATUS[teto.status] || 'calc-gauge-ok');
    bar.dataset.status = text(teto.status);
    setText('calc-mei-gauge-text', decimals(used, 1) + '% de ' + money(teto.limite));
    setText('calc-mei-alerta', teto.alerta);
    var rules = r.regrasEmissao || {};
    setText('calc-mei-para-pj', rules.paraPj);
    setText('calc-mei-para-pf', rules.paraPf);
    var body = byId('calc-mei-linhas');
    body.textContent = '';
    (Array.isArray(r.cronograma) ? r.cronograma : []).forEach(function (row) {
      var tr = el('tr', Number(row.ano) === Number(r.ano) ? 'calc-row-current' : '');
      [text(row.ano), text(row.fase), money(row.inss), money(row.icms), money(row.iss), money(row.ibsCbsFixoTotal),
        money(row.dasMensalTotal), money(row.dasAnualEstimado)].forEach(function (v) {
        tr.appendChild(el('td', '', v));
      });
      body.appendChild(tr);
    });
  }

  function calculateMei() {
    if (refused('calc-mei-form')) return Promise.resolve(null);
    var payload = {
      ano: inputNumber('calc-mei-ano') || 2026,
      atividade: inputText('calc-mei-atividade') || 'COMERCIO_SERVICOS',
      salarioMinimo: inputNumber('calc-mei-salario'),
      faturamentoAnual: inputNumber('calc-mei-faturamento')
    };
    return invoke('fiscal-calc-mei', payload).then(function (r) {
      showMei(r || {});
      return r || {};
    }, function (e) {
      notify('Erro ao simular DAS-MEI: ' + errorText(e), 'error');
      return null;
    });
  }

  // ---- unified base -----------------------------------------------------------

  var BASE_FIELDS = [['vProd', 'calc-base-vprod'], ['vFrete', 'calc-base-vfrete'], ['vSeg', 'calc-base-vseg'],
    ['vOutro', 'calc-base-voutro'], ['vDesc', 'calc-base-vdesc'], ['vIS', 'calc-base-vis'], ['vPIS', 'calc-base-vpis'],
    ['vCOFINS', 'calc-base-vcofins'], ['vICMS', 'calc-base-vicms'], ['vFCP', 'calc-base-vfcp'], ['vISS', 'calc-base-viss']];

  function basePayload() {
    var p = {
      anoFatoGerador: inputNumber('calc-base-ano') || 2027,
      tipoDocumento: inputText('calc-base-modelo') || '55',
      natureza: inputText('calc-base-natureza') || 'bem'
    };
    BASE_FIELDS.forEach(function (f) { p[f[0]] = inputNumber(f[1]); });
    return p;
  }

  function showBase(r) {
    state.base.result = r;
    byId('calc-base-result').hidden = false;
    setText('calc-base-rg', money(r.baseRG));
    setText('calc-base-is', money(r.baseIS));
    setText('calc-base-sn', money(r.baseSN));
    setText('calc-base-excluidos', money(r.totalTributosPorDentroExcluidos));
    var box = byId('calc-base-avisos');
    box.textContent = '';
    var warnings = Array.isArray(r.avisos) ? r.avisos : [];
    box.hidden = warnings.length === 0;
    if (warnings.length) {
      box.appendChild(el('strong', '', 'Avisos de Vigência (LC 214/2025):'));
      var list = el('ul');
      warnings.forEach(function (w) { list.appendChild(el('li', '', text(w))); });
      box.appendChild(list);
    }
  }

  function calculateBase() {
    if (refused('calc-base-form')) return Promise.resolve(null);
    return invoke('fiscal-calc-base-unificada', basePayload()).then(function (r) {
      showBase(r || {});
      return r || {};
    }, function (e) {
      notify('Erro ao calcular Base Unificada: ' + errorText(e), 'error');
      return null;
    });
  }

  function baseSample() {
    byId('calc-base-ano').value = '2027';
    byId('calc-base-modelo').value = '55';
    byId('calc-base-natureza').value = 'bem';
    var values = ['1.000,00', '50,00', '20,00', '10,00', '50,00', '30,00', '16,50', '76,00', '180,00', '10,00', '0,00'];
    BASE_FIELDS.forEach(function (f, i) { byId(f[1]).value = values[i]; });
    return calculateBase();
  }

  function showBaseRfb(answer) {
    var pre = byId('calc-base-rfb-resp');
    pre.hidden = false;
    pre.textContent = JSON.stringify(answer, null, 2);
  }

  // ---- DANFSe preview ---------------------------------------------------------

  function companyNumber(key, dflt) {
    var c = state.company || {};
    var v = Number(c[key]);
    return c[key] !== undefined && c[key] !== null && c[key] !== '' && isFinite(v) ? v : dflt;
  }

  function danfsePayload() {
    var c = state.company || {};
    return {
      tomadorNome: inputRaw('calc-danfse-tomador'),
      tomadorDocumento: inputText('calc-danfse-documento'),
      valorServico: inputNumber('calc-danfse-valor'),
      aliquotaIss: inputNumber('calc-danfse-iss'),
      regime: inputText('calc-danfse-regime'),
      reducaoAliquota: inputNumber('calc-danfse-reducao'),
      descricaoServico: inputRaw('calc-danfse-descricao'),
      aliquotaCbs: companyNumber('nfseAliquotaCbs', 0.9),
      aliquotaIbsUf: companyNumber('nfseAliquotaIbsUf', 0.05),
      aliquotaIbsMun: companyNumber('nfseAliquotaIbsMun', 0.05),
      issRetido: c.nfseIssRetido === true
    };
  }

  function danfseButtons(on) {
    ['calc-danfse-imprimir', 'calc-danfse-copiar', 'calc-danfse-pdf'].forEach(function (id) {
      var b = byId(id);
      if (b) b.disabled = !on;
    });
  }

  function generateDanfse() {
    if (refused('calc-danfse-form')) return Promise.resolve(null);
    return invoke('fiscal-render-danfse-preview', danfsePayload()).then(function (r) {
      var reply = r || {};
      state.danfse = reply;
      var frame = byId('calc-danfse-frame');
      frame.hidden = false;
      frame.srcdoc = text(reply.html);
      danfseButtons(true);
      notify('Prévia DANFSe Nacional gerada com sucesso!', 'success');
      return reply;
    }, function (e) {
      notify('Erro ao gerar prévia DANFSe: ' + errorText(e), 'error');
      return null;
    });
  }

  function printDanfse() {
    var frame = byId('calc-danfse-frame');
    if (!state.danfse || !frame || !frame.contentWindow) {
      notify('Gere a prévia do DANFSe antes de imprimir.', 'warning');
      return;
    }
    frame.contentWindow.focus();
    frame.contentWindow.print();
  }

  function base64Bytes(b64) {
    var raw = atob(text(b64));
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  function offerPdf(b64) {
    F.offerDownload(new Blob([base64Bytes(b64)], { type: 'application/pdf' }), 'DANFSe_Simulacao_' + Date.now() + '.pdf');
  }

  function officialPdf() {
    if (!state.danfse) {
      notify('Gere a prévia do DANFSe antes de imprimir.', 'warning');
      return Promise.resolve();
    }
    return invoke('fiscal-validate-rfb-api', { target: 'danfse', xml: text(state.danfse.xmlNfse) }).then(function (a) {
      var answer = a || {};
      if (answer.ok === true && answer.isPdf === true && answer.pdfBase64) {
        offerPdf(answer.pdfBase64);
        notify('PDF oficial do DANFSe gerado pela API Local RFB.', 'success');
        return;
      }
      notify(answer.error ? text(answer.error) : 'Serviço DANFSe retornou HTTP ' + text(answer.status) + ' sem PDF.', 'error');
    }, function (e) {
      notify(errorText(e), 'error');
    });
  }

  // ---- company record -------------------------------------------------------------

  function hasRfbAddress(c) {
    return ['rfbApiRegularUrl', 'rfbApiSimplesUrl', 'rfbApiDanfseUrl'].some(function (k) {
      return text(c[k]).trim() !== '';
    });
  }

  function selectIfOption(id, v) {
    var e = byId(id);
    if (!e || !present(v)) return;
    var options = Array.prototype.map.call(e.options, function (o) { return o.value; });
    if (options.indexOf(text(v)) >= 0) e.value = text(v);
  }

  function present(v) {
    return v !== undefined && v !== null && text(v).trim() !== '';
  }

  // Every record the page loads: the pill follows each one; the forms are
  // filled only from the first, so later saves never overwrite what the user typed.
  function syncCompanyConfig(company) {
    var c = company && typeof company === 'object' ? company : {};
    state.company = c;
    setText('calc-status-pill', hasRfbAddress(c) ? 'Motor Nativo + API Local RFB' : 'Motor Nativo Offline');
    var pill = byId('calc-status-pill');
    if (pill) pill.classList.toggle('calc-pill-on', hasRfbAddress(c));
    if (state.companySeen) return;
    state.companySeen = true;
    if (present(c.uf)) byId('calc-reg-uf').value = text(c.uf).trim().toUpperCase();
    if (present(c.codMunicipioIbge)) byId('calc-reg-municipio').value = text(c.codMunicipioIbge).trim();
    selectIfOption('calc-reg-regime', c.regimeTributario);
    selectIfOption('calc-mei-atividade', c.meiAtividade);
    if (Number(c.meiFaturamentoAnual) > 0) byId('calc-mei-faturamento').value = window.QvNumber.format(Number(c.meiFaturamentoAnual));
    selectIfOption('calc-danfse-regime', c.regimeTributario);
    if (present(c.nfseAliquotaIss)) byId('calc-danfse-iss').value = rateText(Number(c.nfseAliquotaIss));
  }

  // ---- page start -------------------------------------------------------------

  function onSubmit(id, work) {
    var form = byId(id);
    if (!form) return;
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var button = form.querySelector('button[type="submit"]');
      busy(id, button, '', work);
    });
  }

  function onClick(id, work, busyLabel) {
    var b = byId(id);
    if (!b) return;
    b.addEventListener('click', function () {
      busy(id, b, busyLabel || '', work);
    });
  }

  function start() {
    if (!byId('tab-calculadora-rtc')) return;
    Array.prototype.forEach.call(document.querySelectorAll('#calc-subtabs .fiscal-chip'), function (b) {
      b.addEventListener('click', function () { openSub(b.dataset.sub); });
    });
    onSubmit('calc-reg-form', calculateRegular);
    onSubmit('calc-sn-form', calculateSimples);
    onSubmit('calc-mei-form', calculateMei);
    onSubmit('calc-base-form', calculateBase);
    onSubmit('calc-danfse-form', generateDanfse);
    byId('calc-reg-add-item').addEventListener('click', function () { addCard(); });
    byId('calc-reg-importar').addEventListener('click', importProduct);
    byId('calc-reg-ano').addEventListener('change', yearChanged);
    byId('calc-sn-ano').addEventListener('change', simplesYearChanged);
    onClick('calc-reg-exemplo', officialSample);
    onClick('calc-base-exemplo', baseSample);
    onClick('calc-reg-rfb', function () {
      return validateRfb('regular', 'regime_regular', calculateRegular, '', showRfbInCode('regular'));
    }, 'Validando...');
    onClick('calc-sn-rfb', function () {
      return validateRfb('simples', 'simples', calculateSimples, ' (Simples)', showRfbInCode('simples'));
    }, 'Validando...');
    onClick('calc-base-rfb', function () {
      return validateRfb('base', 'base_unificada', calculateBase, ' (Base Unificada)', showBaseRfb);
    }, 'Validando...');
    byId('calc-danfse-imprimir').addEventListener('click', printDanfse);
    byId('calc-danfse-copiar').addEventListener('click', function () { copy(state.danfse ? text(state.danfse.xmlNfse) : ''); });
    onClick('calc-danfse-pdf', officialPdf, 'Gerando PDF...');
    bindCode('regular');
    bindCode('simples');
    state.cards = [sampleCard()];
    drawCards();
  }

  window.FiscalCalculator = {
    onTabOpen: function (tab) {
      if (tab !== 'calculadora-rtc') return;
      loadProducts();
      if (!state.cards.length) {
        state.cards = [sampleCard()];
        drawCards();
      }
    },
    syncCompanyConfig: syncCompanyConfig,
    openSubTab: openSub
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
