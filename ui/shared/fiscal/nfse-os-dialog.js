// NfseOsDialog: the NFS-e of one service order, opened by the service-order
// screen with the order in hand. It first asks whether the order already has
// an authorised NFS-e; if so the form is locked on that invoice and offers
// its DANFSe. Otherwise it sends the order's service and customer to the
// national NFS-e emission, prints the DANFSe of an authorised invoice and
// shows a refusal (or a failed call) in the rejection banner. The
// municipality and the IBS and CBS rates are shown so that the operator can
// check them; the emission takes them from the company's fiscal data, so
// they are read-only and never sent. Every value goes into the page as text,
// never as markup.
//
//   NfseOsDialog.open({ id, numero, descricao, valor, cTribNac, aliquotaIss,
//                       municipio, aliquotaIbs, aliquotaCbs,
//                       clienteNome, clienteDocumento, clienteEmail })
//   → a promise settled once the dialog is drawn.
(function () {
  'use strict';

  var F = window.FiscalParts;
  var text = F.text, invoke = F.invoke, errorText = F.errorText, el = F.el, notify = F.notify;

  var DIALOG_ID = 'nfse-os-dialog';

  function number(v) {
    if (typeof v === 'number') return v;
    var t = text(v).trim();
    if (!t) return NaN;
    var read = window.QvNumber ? window.QvNumber.parse(t) : null;
    return read ? read.value : NaN;
  }

  function installStyles() {
    if (document.getElementById('nfse-os-dialog-styles')) return;
    var style = document.createElement('style');
    style.id = 'nfse-os-dialog-styles';
    style.textContent = [
      '.nod-backdrop{position:fixed;inset:0;background:rgba(15,23,42,.55);display:flex;align-items:center;justify-content:center;z-index:9000}',
      '.nod-box{background:#fff;color:#1f2937;border-radius:10px;width:min(620px,94vw);max-height:90vh;overflow:auto;box-shadow:0 20px 50px rgba(0,0,0,.3);font:14px "Segoe UI",system-ui,sans-serif}',
      '.nod-head{background:#0b263e;color:#fff;padding:12px 16px;display:flex;align-items:center;justify-content:space-between}',
      '.nod-head h2{margin:0;font-size:16px}.nod-close{background:transparent;border:none;color:#fff;font-size:22px;cursor:pointer}',
      '.nod-body{padding:14px 16px;display:grid;grid-template-columns:1fr 1fr;gap:10px}',
      '.nod-body label{display:flex;flex-direction:column;gap:4px;font-size:12px;color:#475569}',
      '.nod-body label.wide{grid-column:1/-1}',
      '.nod-body input,.nod-body textarea{font:inherit;padding:6px 8px;border:1px solid #cbd5e1;border-radius:6px}',
      '.nod-body input[readonly]{background:#f8fafc;color:#475569}',
      '.nod-status{grid-column:1/-1;margin:0;padding:8px 10px;border-radius:6px;background:#f1f5f9}',
      '.nod-status.err{background:#fbe0e0;color:#991b1b}',
      '.nod-issued{grid-column:1/-1;margin:0;font-family:"Courier New",monospace;word-break:break-all}',
      '.nod-banner{grid-column:1/-1}',
      '.nod-foot{display:flex;gap:8px;justify-content:flex-end;padding:12px 16px;border-top:1px solid #e5e7eb}',
      '.nod-foot button{padding:7px 12px;border-radius:6px;border:1px solid #cbd5e1;background:#fff;cursor:pointer;font:inherit}',
      '.nod-foot .nod-submit{background:#0b263e;color:#fff;border-color:#0b263e}',
      '.nod-foot button:disabled{opacity:.6;cursor:default}'
    ].join('\n');
    (document.head || document.documentElement).appendChild(style);
  }

  var keyHandler = null;

  function close() {
    var old = document.getElementById(DIALOG_ID);
    if (old && old.parentNode) old.parentNode.removeChild(old);
    if (keyHandler) {
      document.removeEventListener('keydown', keyHandler);
      keyHandler = null;
    }
  }

  // Escape closes the dialog, unless a dialog opened over it (the diagnosis
  // of a refusal) is the one on top: that one answers its own Escape.
  function listenEscape() {
    keyHandler = function (event) {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (document.querySelector('#' + DIALOG_ID + ' ~ [role="dialog"]')) return;
      event.preventDefault();
      close();
    };
    document.addEventListener('keydown', keyHandler);
  }

  function field(body, label, id, value, options) {
    var o = options || {};
    var wrap = el('label', o.wide ? 'wide' : '');
    wrap.appendChild(document.createTextNode(label));
    var input = el(o.multiline ? 'textarea' : 'input');
    input.id = id;
    if (!o.multiline) input.type = o.type || 'text';
    if (o.multiline) input.rows = 3;
    if (o.placeholder) input.placeholder = o.placeholder;
    if (o.inputmode) input.setAttribute('inputmode', o.inputmode);
    if (o['data-money'] !== undefined) input.setAttribute('data-money', '');
    if (o.document) input.setAttribute('data-document', o.document);
    if (o.readOnly) input.readOnly = true;
    input.value = text(value);
    wrap.appendChild(input);
    body.appendChild(wrap);
    return input;
  }

  function printHtml(html) {
    if (typeof window.openPrintHtmlWindow !== 'function') throw new Error('impressão indisponível nesta janela.');
    // The print window answers false rather than throwing when it cannot print.
    if (window.openPrintHtmlWindow(html, 'DANFSe') === false) throw new Error('não foi possível abrir a impressão.');
    return true;
  }

  function open(order) {
    var os = order || {};
    var osId = Number(os.id);
    var hasOrder = Number.isInteger(osId) && osId > 0;
    close();
    installStyles();

    var root = el('div', 'nod-backdrop');
    root.id = DIALOG_ID;
    root.setAttribute('role', 'dialog');
    root.setAttribute('aria-modal', 'true');
    var box = el('div', 'nod-box');
    root.appendChild(box);
    var head = el('div', 'nod-head');
    head.appendChild(el('h2', '', 'Emitir NFS-e da OS #' + text(os.numero || os.id)));
    var x = el('button', 'nod-close', '×');
    x.type = 'button';
    x.setAttribute('aria-label', 'Fechar');
    x.addEventListener('click', close);
    head.appendChild(x);
    box.appendChild(head);

    var body = el('div', 'nod-body');
    box.appendChild(body);
    var inputs = {
      documento: field(body, 'CPF/CNPJ do Tomador', 'nod-documento', os.clienteDocumento, { inputmode: 'numeric', document: 'do tomador' }),
      email: field(body, 'E-mail do Tomador', 'nod-email', os.clienteEmail, { type: 'email' }),
      descricao: field(body, 'Descrição do Serviço', 'nod-descricao', os.descricao, { wide: true, multiline: true }),
      municipio: field(body, 'Município da Prestação (IBGE)', 'nod-municipio', os.municipio, { readOnly: true }),
      ctrib: field(body, 'Código do Serviço (cTribNac / NBS)', 'nod-ctrib', os.cTribNac),
      valor: field(body, 'Valor do Serviço (R$)', 'nod-valor', os.valor, { inputmode: 'decimal', 'data-money': '' }),
      aliquota: field(body, 'Alíquota ISS (%)', 'nod-aliquota', os.aliquotaIss, { inputmode: 'decimal', 'data-money': '', placeholder: '2' }),
      ibs: field(body, 'Alíquota IBS (%)', 'nod-ibs', os.aliquotaIbs, { readOnly: true }),
      cbs: field(body, 'Alíquota CBS (%)', 'nod-cbs', os.aliquotaCbs, { readOnly: true })
    };
    var status = el('p', 'nod-status', '');
    status.hidden = true;
    body.appendChild(status);
    var issued = el('p', 'nod-issued', '');
    issued.hidden = true;
    body.appendChild(issued);
    var banner = el('div', 'nod-banner');
    banner.hidden = true;
    body.appendChild(banner);

    var foot = el('div', 'nod-foot');
    var print = el('button', 'nod-print', 'Imprimir NFS-e (DANFSe)');
    print.type = 'button';
    print.hidden = true;
    var submit = el('button', 'nod-submit', 'Emitir NFS-e');
    submit.type = 'button';
    var cancel = el('button', 'nod-cancel', 'Fechar');
    cancel.type = 'button';
    cancel.addEventListener('click', close);
    foot.appendChild(cancel);
    foot.appendChild(print);
    foot.appendChild(submit);
    box.appendChild(foot);
    document.body.appendChild(root);
    listenEscape();

    var state = { issuedId: 0, danfeHtml: '', locked: false, busy: false };

    function say(message, kind) {
      status.hidden = false;
      status.className = 'nod-status' + (kind ? ' ' + kind : '');
      status.textContent = message;
    }

    // The invoice's number and its access key, else its protocol, else "OK".
    function lock(label, numero, key, protocolo, id) {
      state.locked = true;
      state.issuedId = Number(id) || 0;
      Object.keys(inputs).forEach(function (k) { inputs[k].disabled = true; });
      // Still clickable: a second submission is answered on the screen.
      submit.textContent = label;
      submit.disabled = false;
      issued.hidden = false;
      issued.textContent = 'NFS-e nº ' + text(numero) + ' — Chave: ' + text(text(key).trim() || text(protocolo).trim() || 'OK');
      print.hidden = false;
    }

    // The authority's refusal ends in the rejection banner of the fiscal
    // documents, as an NFS-e, so that its diagnosis is asked for the right
    // model; a refusal here (nothing was sent) is the back end's own words.
    function refuse(reply, motive) {
      status.hidden = true;
      banner.textContent = '';
      banner.hidden = false;
      var shown = Object.assign({}, reply || {}, { motivo: motive, modelo: 'NFSE', tipoDoc: 'NFSE' });
      var answered = reply && (reply.status === 'REJEITADO' || reply.rejeicao);
      if (answered && window.FiscalRejectionModal && typeof window.FiscalRejectionModal.renderInlineBanner === 'function') {
        window.FiscalRejectionModal.renderInlineBanner(banner, shown);
      } else {
        banner.appendChild(el('p', 'nod-status err', motive));
      }
    }

    // The kept DANFSe page, else the stored one of the invoice's document.
    function printDanfse() {
      var page = state.danfeHtml
        ? Promise.resolve(state.danfeHtml)
        : state.issuedId > 0
          ? invoke('fiscal-get-danfe', { id: state.issuedId }).then(function (r) {
            var html = r && typeof r.html === 'string' ? r.html : '';
            if (html) state.danfeHtml = html;
            return html;
          })
          : Promise.resolve('');
      return page.then(function (html) {
        if (!html) {
          notify('DANFSe ainda não disponível para impressão.', 'warning');
          return;
        }
        return printHtml(html);
      }).catch(function (e) {
        notify('Erro ao imprimir NFS-e: ' + errorText(e), 'error');
      });
    }

    print.addEventListener('click', printDanfse);

    submit.addEventListener('click', function () {
      if (state.busy) return;
      if (state.locked) {
        say('Esta OS já possui NFS-e autorizada. Use o botão Imprimir NFS-e.', 'err');
        return;
      }
      // The order's customer may have no number; one typed is checked by its digits.
      var takerProblem = window.QvDocument ? window.QvDocument.refusal(inputs.documento.value, 'do tomador') : '';
      if (takerProblem) {
        inputs.documento.focus();
        say(takerProblem, 'err');
        return;
      }
      var rateText = text(inputs.aliquota.value).trim();
      var rate = rateText ? number(rateText) : 2;
      var tomadorNome = text(os.clienteNome).trim();
      var payload = {
        osId: hasOrder ? osId : null,
        descricaoServico: text(inputs.descricao.value).trim() || 'Serviços da OS #' + text(os.numero || os.id),
        // The field shows the national code with the NBS beside it ("010701 / 1.1502.10.00"):
        // only the code before the bar is the service's, the whole text would be no code at all.
        cTribNac: text(inputs.ctrib.value).split('/')[0].trim(),
        valorServico: number(inputs.valor.value),
        aliquotaIss: isFinite(rate) ? rate : 2,
        issRetido: false,
        tomador: {
          nome: tomadorNome || 'Consumidor',
          documento: text(inputs.documento.value).trim(),
          email: text(inputs.email.value).trim()
        }
      };
      state.busy = true;
      submit.disabled = true;
      banner.hidden = true;
      say('Assinando DPS e transmitindo NFS-e Nacional...');
      invoke('fiscal-emit-nfse', payload).then(function (r) {
        var reply = r || {};
        if (reply.success === true) {
          state.danfeHtml = typeof reply.danfeHtml === 'string' ? reply.danfeHtml : '';
          lock('NFS-e Emitida', reply.numero, reply.chaveAcesso, reply.protocolo, reply.documentId || reply.id);
          status.hidden = true;
          notify('NFS-e emitida com sucesso! Abrindo impressão do DANFSe...', 'success');
          return printDanfse();
        }
        refuse(reply, text(reply.motivo) || text(reply.message) || 'Verifique o certificado digital e dados fiscais.');
      }, function (e) {
        refuse({}, errorText(e) || 'Verifique o certificado digital e dados fiscais.');
      }).then(function () {
        state.busy = false;
        if (!state.locked) submit.disabled = false;
      });
    });

    if (!hasOrder) return Promise.resolve();
    submit.disabled = true;
    return invoke('fiscal-nfse-by-os', { osId: osId }).then(function (r) {
      if (r && r.found === true) lock('NFS-e já emitida', r.numero, r.chaveAcesso, r.protocolo, r.id);
    }, function (e) {
      // Not knowing whether an invoice exists leaves the form open: the
      // emission itself refuses a second invoice of the same order.
      console.warn('[NfseOsDialog] fiscal-nfse-by-os:', errorText(e));
    }).then(function () {
      if (!state.locked) submit.disabled = false;
    });
  }

  window.NfseOsDialog = { open: open, close: close };
})();
