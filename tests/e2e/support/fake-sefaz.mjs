// A loopback SEFAZ for the screen tests: mutual TLS that requires a client
// certificate of the test CA, the SOAP services routed by their path, each
// message checked as it arrives with xmllint against the published schemas
// and, when signed, with xmlsec1. A message that fails is answered 225 (the
// authoriser's schema rejection) and kept in `invalid`, so a test sees both.
// makePki() gives the CA, the server certificate for the given hosts and the
// company's A1 file (password "senha").

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const XSD = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'fixtures', 'fiscal', 'xsd', 'nfe');
const NS = 'xmlns="http://www.portalfiscal.inf.br/nfe"';
const WHEN = '2026-12-19T20:00:00-03:00';

function openssl(dir, args) {
  const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' });
  assert.equal(r.status, 0, `openssl ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

export function makePki(hosts, cnpj = '22222222000191') {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'qv-fake-sefaz-'));
  openssl(dir, ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '30', '-subj', '/CN=AC TESTE']);
  openssl(dir, ['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=sefaz-falsa',
    '-addext', `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(',')}`]);
  openssl(dir, ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '31', '-days', '30',
    '-copy_extensions', 'copy', '-out', 'server.pem']);
  openssl(dir, ['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'a1.key', '-out', 'a1.csr', '-subj', `/C=BR/O=Loja/CN=LOJA TESTE LTDA:${cnpj}`]);
  openssl(dir, ['x509', '-req', '-in', 'a1.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-set_serial', '32', '-days', '200', '-out', 'a1.pem']);
  openssl(dir, ['pkcs12', '-export', '-inkey', 'a1.key', '-in', 'a1.pem', '-passout', 'pass:senha', '-out', 'empresa.pfx']);
  return dir;
}

function element(text, name) {
  const a = text.search(new RegExp(`<${name}[ >]`));
  if (a < 0) return '';
  const close = `</${name}>`;
  const b = text.indexOf(close, a);
  return b < 0 ? '' : text.slice(a, b + close.length);
}

function tag(text, name) {
  const m = new RegExp(`<${name}>([^<]*)</${name}>`).exec(text);
  return m ? m[1] : '';
}

// The schema of each service's message, and the signed element it carries.
function checkOf(service, body) {
  if (service === 'NFeAutorizacao4') return { root: 'enviNFe', xsd: 'enviNFe_v4.00.xsd', signed: 'infNFe' };
  if (service === 'NFeStatusServico4') return { root: 'consStatServ', xsd: 'consStatServ_v4.00.xsd', signed: '' };
  if (service === 'NFeInutilizacao4') return { root: 'inutNFe', xsd: 'inutNFe_v4.00.xsd', signed: 'infInut' };
  if (service === 'NFeRecepcaoEvento4') {
    const tp = tag(body, 'tpEvento');
    // The recipient's manifestation: the generic event and the 2014 package.
    if (tp.startsWith('2102')) {
      return { root: 'envEvento', xsd: ['evento_generico/envEvento_v1.00.xsd', 'evento_manifestacao_destinatario/envConfRecebto_v1.00.xsd'], signed: 'infEvento' };
    }
    const xsd = tp === '110111' ? 'evento_cancelamento/envEventoCancNFe_v1.00.xsd'
      : tp === '110110' ? 'evento_cce/envCCe_v1.00.xsd' : 'evento_generico/envEvento_v1.00.xsd';
    return { root: 'envEvento', xsd, signed: 'infEvento' };
  }
  if (service === 'NFeDistribuicaoDFe') return { root: 'distDFeInt', xsd: 'distdfe/distDFeInt_v1.01.xsd', signed: '' };
  return null;
}

// One distributed document: gzip, then Base64, as the national service sends it.
export function docZip(nsu, schema, xml) {
  return `<docZip NSU="${String(nsu).padStart(15, '0')}" schema="${schema}">${gzipSync(Buffer.from(xml, 'utf8')).toString('base64')}</docZip>`;
}

// A summary of an NF-e issued to the company.
export function resNFe(key, { cnpj = '11111111000191', nome = 'Distribuidora Sul Ltda', vNF = '150.75' } = {}) {
  return `<resNFe ${NS} versao="1.01"><chNFe>${key}</chNFe><CNPJ>${cnpj}</CNPJ><xNome>${nome}</xNome><IE>110042490114</IE>` +
    `<dhEmi>2026-12-18T10:00:00-03:00</dhEmi><tpNF>1</tpNF><vNF>${vNF}</vNF><digVal>AAAAAAAAAAAAAAAAAAAAAAAAAAA=</digVal>` +
    `<dhRecbto>2026-12-18T10:00:05-03:00</dhRecbto><nProt>135260000001111</nProt><cSitNFe>1</cSitNFe></resNFe>`;
}

export function retDistDFeInt({ cStat = '137', ultNSU = 0, zips = '' } = {}) {
  const motivo = cStat === '138' ? 'Documento localizado' : cStat === '137' ? 'Nenhum documento localizado' : 'Rejeicao';
  return `<retDistDFeInt ${NS} versao="1.01"><tpAmb>2</tpAmb><verAplic>1.4.0</verAplic><cStat>${cStat}</cStat>` +
    `<xMotivo>${motivo}</xMotivo><dhResp>${WHEN}</dhResp><ultNSU>${String(ultNSU).padStart(15, '0')}</ultNSU>` +
    `<maxNSU>000000000000020</maxNSU>${zips ? `<loteDistDFeInt>${zips}</loteDistDFeInt>` : ''}</retDistDFeInt>`;
}

// What the fake itself answers keeps to the published layout.
const REPLY_XSD = { NFeDistribuicaoDFe: 'distdfe/retDistDFeInt_v1.01.xsd' };

function validate(dir, check, message) {
  if (!message) return 'mensagem ausente';
  const file = path.join(dir, `recebido-${process.pid}-${Date.now()}-${Math.random().toString(36).slice(2)}.xml`);
  writeFileSync(file, message);
  for (const xsd of [].concat(check.xsd)) {
    const lint = spawnSync('xmllint', ['--noout', '--schema', path.join(XSD, xsd), file], { encoding: 'utf8' });
    if (lint.status !== 0) return lint.stderr;
  }
  if (!check.signed) return '';
  const sig = spawnSync('xmlsec1', ['--verify', '--id-attr:Id', `http://www.portalfiscal.inf.br/nfe:${check.signed}`,
    '--trusted-pem', path.join(dir, 'ca.pem'), file], { encoding: 'utf8' });
  return sig.status === 0 ? '' : sig.stderr;
}

// Default answers: everything authorised, registered, homologated, in operation.
const ANSWERS = {
  NFeAutorizacao4: (msg) => `<retEnviNFe ${NS} versao="4.00"><tpAmb>2</tpAmb><verAplic>SP_NFCE_PL_009_V400</verAplic>` +
    `<cStat>104</cStat><xMotivo>Lote processado</xMotivo><cUF>35</cUF><dhRecbto>${WHEN}</dhRecbto><protNFe versao="4.00"><infProt>` +
    `<tpAmb>2</tpAmb><verAplic>SP_NFCE_PL_009_V400</verAplic><chNFe>${(/Id="NFe(\d{44})"/.exec(msg) || [])[1] || ''}</chNFe>` +
    `<dhRecbto>${WHEN}</dhRecbto><nProt>135260000007001</nProt><digVal>${tag(msg, 'DigestValue')}</digVal><cStat>100</cStat>` +
    '<xMotivo>Autorizado o uso da NF-e</xMotivo></infProt></protNFe></retEnviNFe>',
  NFeStatusServico4: () => `<retConsStatServ ${NS} versao="4.00"><tpAmb>2</tpAmb><verAplic>SP_NFE_PL_009_V4</verAplic>` +
    `<cStat>107</cStat><xMotivo>Servico em Operacao</xMotivo><cUF>35</cUF><dhRecbto>${WHEN}</dhRecbto><tMed>1</tMed></retConsStatServ>`,
  NFeRecepcaoEvento4: (msg) => `<retEnvEvento ${NS} versao="1.00"><idLote>${tag(msg, 'idLote')}</idLote><tpAmb>2</tpAmb>` +
    '<verAplic>SP_EVENTOS_PL_100</verAplic><cOrgao>35</cOrgao><cStat>128</cStat><xMotivo>Lote de Evento Processado</xMotivo>' +
    '<retEvento versao="1.00"><infEvento><tpAmb>2</tpAmb><verAplic>SP_EVENTOS_PL_100</verAplic><cOrgao>35</cOrgao><cStat>135</cStat>' +
    `<xMotivo>Evento registrado e vinculado a NF-e</xMotivo><chNFe>${tag(msg, 'chNFe')}</chNFe><tpEvento>${tag(msg, 'tpEvento')}</tpEvento>` +
    `<xEvento>Registrado</xEvento><nSeqEvento>${tag(msg, 'nSeqEvento')}</nSeqEvento><dhRegEvento>${WHEN}</dhRegEvento>` +
    '<nProt>135260000008001</nProt></infEvento></retEvento></retEnvEvento>',
  NFeDistribuicaoDFe: () => retDistDFeInt(),
  NFeInutilizacao4: (msg) => `<retInutNFe ${NS} versao="4.00"><infInut><tpAmb>2</tpAmb><verAplic>SP_NFE_PL_009_V4</verAplic>` +
    `<cStat>102</cStat><xMotivo>Inutilizacao de numero homologado</xMotivo><cUF>35</cUF><ano>${tag(msg, 'ano')}</ano>` +
    `<CNPJ>${tag(msg, 'CNPJ')}</CNPJ><mod>${tag(msg, 'mod')}</mod><serie>${tag(msg, 'serie')}</serie><nNFIni>${tag(msg, 'nNFIni')}</nNFIni>` +
    `<nNFFin>${tag(msg, 'nNFFin')}</nNFFin><dhRecbto>${WHEN}</dhRecbto><nProt>135260000009001</nProt></infInut></retInutNFe>`,
};

function rejected(service) {
  return `<retEnviNFe ${NS} versao="4.00"><tpAmb>2</tpAmb><verAplic>FAKE</verAplic><cStat>225</cStat>` +
    `<xMotivo>Rejeicao: Falha no Schema XML (${service})</xMotivo><cUF>35</cUF><dhRecbto>${WHEN}</dhRecbto></retEnviNFe>`;
}

// `answers` may replace a service's answer: (message) => inner XML.
export function fakeSefaz(dir, answers = {}) {
  const seen = [];
  const invalid = [];
  const server = https.createServer({
    key: readFileSync(path.join(dir, 'server.key')),
    cert: readFileSync(path.join(dir, 'server.pem')),
    ca: readFileSync(path.join(dir, 'ca.pem')),
    requestCert: true,
    rejectUnauthorized: true,
  }, (req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const service = (/(NFe[A-Za-z]+4|NFeDistribuicaoDFe)\.asmx/i.exec(req.url) || [])[1] || '';
      const name = Object.keys(ANSWERS).find((k) => k.toLowerCase() === service.toLowerCase()) || service;
      const check = checkOf(name, body);
      const message = check ? element(body, check.root) : '';
      const problem = check ? validate(dir, check, message) : 'serviço desconhecido';
      seen.push({ service: name, path: req.url, body, message });
      let inner;
      if (problem) {
        invalid.push({ service: name, problem, message });
        inner = rejected(name);
      } else {
        inner = (answers[name] || ANSWERS[name])(message);
        if (REPLY_XSD[name]) {
          const own = validate(dir, { xsd: REPLY_XSD[name], signed: '' }, inner);
          if (own) invalid.push({ service: name, problem: `resposta da SEFAZ falsa: ${own}`, message: inner });
        }
      }
      res.writeHead(200, { 'Content-Type': 'application/soap+xml; charset=utf-8' });
      res.end('<soap:Envelope xmlns:soap="http://www.w3.org/2003/05/soap-envelope"><soap:Body>' +
        `<nfeResultMsg xmlns="http://www.portalfiscal.inf.br/nfe/wsdl/${name}">${inner}</nfeResultMsg></soap:Body></soap:Envelope>`);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, seen, invalid, port: server.address().port })));
}
