// Back office, Configurações > Configurações do PDV > "PIX Local (QR Offline)":
// the shop's PIX receiving key with the receiver's name and city, from which
// the checkout makes the static PIX code of each payment without any bank
// service, and a test code of R$ 10,00 made from the form as it stands.
(function () {
  'use strict';

  var G = window.Gestao;

  var KINDS = ['CNPJ', 'CPF', 'EMAIL', 'TELEFONE', 'ALEATORIA'];
  var TEXT = {
    saved: 'Configuração do PIX Local salva!',
    noKey: 'Informe a chave PIX.',
    noName: 'Informe o nome do recebedor.',
    noCity: 'Informe a cidade do recebedor.',
    longName: 'O nome do recebedor pode ter no máximo 25 caracteres.',
    longCity: 'A cidade pode ter no máximo 15 caracteres.',
    longPrefix: 'O prefixo do identificador pode ter no máximo 12 caracteres.'
  };

  var el = {};
  var bound = false;
  var loadRun = null;
  var testRun = null;

  function byId(id) {
    return document.getElementById(id);
  }

  function text(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  function clearPreview() {
    el.qr.textContent = '';
    el.code.textContent = '';
    el.preview.hidden = true;
  }

  function fill(c) {
    c = c && typeof c === 'object' ? c : {};
    el.active.checked = Number(c.ATIVO) === 1;
    var kind = text(c.TIPO_CHAVE).trim().toUpperCase();
    el.kind.value = KINDS.indexOf(kind) >= 0 ? kind : 'CNPJ';
    el.key.value = text(c.CHAVE_PIX);
    el.name.value = text(c.NOME_RECEBEDOR);
    el.city.value = text(c.CIDADE_RECEBEDOR);
    el.prefix.value = text(c.TXID_PREFIXO) || 'QUINTV';
  }

  function load() {
    el.form.removeAttribute('data-loaded');
    clearPreview();
    return loadRun(function () {
      // A failure shows an empty form.
      return window.api.invoke('pix-local-config-get').catch(function () { return {}; });
    }).then(function (c) {
      fill(c);
      el.form.setAttribute('data-loaded', '1');
    });
  }

  // The first problem of the form, or '' when it may be sent.
  function problem() {
    if (el.key.value.trim() === '') return [TEXT.noKey, el.key];
    if (el.name.value.trim() === '') return [TEXT.noName, el.name];
    if (el.name.value.trim().length > 25) return [TEXT.longName, el.name];
    if (el.city.value.trim() === '') return [TEXT.noCity, el.city];
    if (el.city.value.trim().length > 15) return [TEXT.longCity, el.city];
    if (el.prefix.value.trim().length > 12) return [TEXT.longPrefix, el.prefix];
    return null;
  }

  function refuse(p) {
    G.toast(p[0], 'error');
    p[1].focus();
  }

  function save() {
    var p = problem();
    if (p) return refuse(p);
    var data = {
      ativo: el.active.checked,
      tipoChave: el.kind.value,
      chavePix: el.key.value.trim(),
      nomeRecebedor: el.name.value.trim(),
      cidadeRecebedor: el.city.value.trim(),
      txidPrefixo: el.prefix.value.trim()
    };
    G.busy(el.save, function () { return window.api.invoke('pix-local-config-save', data); }).then(
      function () { G.toast(TEXT.saved, 'success'); },
      function (error) { G.toast(G.errorText(error), 'error'); }
    );
  }

  function testCode() {
    var p = problem();
    if (p) return refuse(p);
    var data = {
      chavePix: el.key.value.trim(),
      nomeRecebedor: el.name.value.trim(),
      cidadeRecebedor: el.city.value.trim(),
      valor: 10.0
    };
    testRun(function () {
      return G.busy(el.test, function () { return window.api.invoke('pix-local-generate-qr', data); });
    }).then(
      function (r) {
        // The SVG is the program's own drawing of the code; it holds no typed text.
        el.qr.innerHTML = text(r && r.svg);
        el.code.textContent = text(r && r.brcode);
        el.preview.hidden = false;
      },
      function (error) {
        clearPreview();
        G.toast(G.errorText(error), 'error');
      }
    );
  }

  function bind() {
    if (bound) return;
    bound = true;
    el.form = byId('pix-local-form');
    el.active = byId('pix-local-ativo');
    el.kind = byId('pix-local-tipo');
    el.key = byId('pix-local-chave');
    el.name = byId('pix-local-nome');
    el.city = byId('pix-local-cidade');
    el.prefix = byId('pix-local-prefixo');
    el.save = byId('btn-pix-local-save');
    el.test = byId('btn-pix-local-test');
    el.preview = byId('pix-local-preview');
    el.qr = byId('pix-local-qr');
    el.code = byId('pix-local-brcode');
    loadRun = G.latestOnly();
    testRun = G.latestOnly();
    el.form.addEventListener('submit', function (event) {
      event.preventDefault();
      save();
    });
    el.test.addEventListener('click', testCode);
  }

  window.GestaoPixLocal = {
    show: function () {
      bind();
      return load();
    }
  };
})();
