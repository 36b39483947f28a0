#include "fiscal/nfe/fiscal_emission.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>

#include "common/documents.hpp"
#include "common/text.hpp"
#include "db/business_operations.hpp"
#include "db/transaction.hpp"
#include "fiscal/fiscal_args.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/fiscal_company.hpp"
#include "fiscal/emitter_address.hpp"
#include "fiscal/rejections/fiscal_prevalidation.hpp"
#include "fiscal/reform/fiscal_rtc.hpp"
#include "fiscal/sefaz/fiscal_sefaz_soap.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"
#include "fiscal/nfe/fiscal_uncertain.hpp"
#include "fiscal/nfe/fiscal_xml_nfe.hpp"
#include "fiscal/product_fiscal.hpp"
#include "fiscal/product_icms.hpp"
#include "fiscal/rejections/rejection_codes.hpp"
#include "fiscal/rejections/rejection_diagnosis.hpp"
#include "fiscal/sefaz/sefaz_endpoints.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// Read committed so the locked company row and the claimed request id are
// seen as committed; a twin or a second cashier waits for the first emission,
// which may spend the authoriser's 25 s and a contingency rebuild.
constexpr db::TxOptions kEmissionTx{.isolation = db::TxOptions::Isolation::ReadCommitted,
                                    .rec_version = db::TxOptions::RecVersion::NoRecVersion,
                                    .lock_timeout = 90};
constexpr int kLockRetries = 2;

constexpr std::string_view kActionEmitNfce = "FISCAL_EMIT_NFCE";
constexpr std::string_view kActionEmitNfe = "FISCAL_EMIT_NFE";

constexpr uint32_t kMaxNumero = 999999999;
constexpr uint32_t kMaxSerie = 999;

const json& member(const json& j, std::string_view key) {
  static const json null_json;
  if (!j.is_object()) return null_json;
  auto it = j.find(key);
  return it == j.end() ? null_json : *it;
}

bool flag(const json& payload, std::string_view key) {
  const json& v = member(payload, key);
  return v.is_boolean() && v.get<bool>();
}

// A JSON integer of the company record, else the default.
int64_t record_int(const json& company, std::string_view key, int64_t dflt) {
  const json& v = member(company, key);
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  return dflt;
}

std::string item_description(const json& item) {
  for (const char* key : {"nome", "descricao", "DESCRICAO"})
    if (item.contains(key)) return item[key].is_string() ? item[key].get<std::string>() : std::string("Item");
  return "Item";
}

// The item's product: `produtoId`, else `id_produto`, else `id`, a JSON
// integer above 0 that fits the product key.
std::optional<int32_t> item_product_id(const json& item) {
  for (const char* key : {"produtoId", "id_produto", "id"}) {
    if (!item.contains(key)) continue;
    const json& v = item[key];
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      return u > 0 && u <= INT32_MAX ? std::optional<int32_t>(static_cast<int32_t>(u)) : std::nullopt;
    }
    if (v.is_number_integer()) {
      const int64_t i = v.get<int64_t>();
      return i > 0 && i <= INT32_MAX ? std::optional<int32_t>(static_cast<int32_t>(i)) : std::nullopt;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The first `n` characters (UTF-8 code points) of a text.
std::string cut_chars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<uint64_t>(ms < 0 ? -ms : ms);
}

std::string doc_label(bool nfce) { return nfce ? "NFC-e" : "NF-e"; }

json without_user(const json& payload) {
  if (!payload.is_object()) return payload;
  json input = payload;
  input.erase("user");
  return input;
}

struct SignedDocument {
  NfeXmlResult built;
  std::string xml;     // signed (or unsigned without a certificate)
  std::string digest;  // empty when unsigned
};

std::expected<SignedDocument, std::string> build_and_sign(const json& company, const json& work,
                                                          std::string_view modelo, uint32_t serie, uint32_t numero,
                                                          const RtcSummary& rtc, bool contingencia,
                                                          const FiscalCertificate* certificate) {
  auto built = build_nfe_xml(company, work, modelo, serie, numero, rtc, contingencia);
  if (!built) return std::unexpected(std::move(built.error()));
  SignedDocument out{std::move(*built), {}, {}};
  if (!certificate) {
    out.xml = out.built.xml;
    return out;
  }
  auto signed_xml = sign_xml(out.built.xml, "infNFe", "Id", SignatureAlgorithm::RsaSha1, *certificate);
  if (!signed_xml) return std::unexpected(std::move(signed_xml.error()));
  out.xml = std::move(signed_xml->xml);
  out.digest = std::move(signed_xml->digest_value);
  return out;
}

// The authoriser answered "batch received" (103) or "batch in processing"
// (105): the answer comes from the receipt query, asked for about 5 s.
std::expected<SefazResponse, std::string> wait_for_receipt(std::string_view uf, std::string_view modelo,
                                                           std::string_view ambiente, const SefazResponse& first,
                                                           const FiscalCertificate& certificate) {
  const std::string recibo = xml_tag_text(first.rawXml, "nRec");
  if (recibo.empty()) return std::unexpected("A SEFAZ recebeu o lote sem informar o número do recibo.");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto r = sefaz_ret_autorizacao(uf, modelo, ambiente, recibo, certificate);
    if (!r) return r;
    if (r->cStat != "105" && r->cStat != "103") return r;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected("A SEFAZ ainda processa o lote (recibo " + recibo +
                             "): sem resposta definitiva após 5 s.");
  }
}

struct Prepared {
  json company;
  bool nfce = false;
  std::string modelo, tipo_doc, uf, ambiente;
  TaxRegimeKind regime = TaxRegimeKind::SIMPLES_NACIONAL;
  bool offline = false, simulado = false;
  std::optional<FiscalCertificate> certificate;
  json work;
  RtcSummary rtc;
  int64_t venda_id = 0;
  std::string dest_documento, dest_nome;
};

int64_t sale_id_of(const json& payload) {
  const json* found = nullptr;
  if (payload.is_object()) {
    if (payload.contains("vendaId")) found = &payload["vendaId"];
    else if (payload.contains("id")) found = &payload["id"];
  }
  const json* v = sale_id_field(found, payload);
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}

// What the store failure after an answer tells the cashier: the authoriser
// holds the document even though this system lost it.
std::string answered_prefix(const NewFiscalDocument& d, bool nfce) {
  const std::string label = doc_label(nfce);
  if (d.status == "AUTORIZADO")
    return fmt::format("{} autorizada na SEFAZ (chave {}, protocolo {}), mas não foi possível gravar o documento: ",
                       label, d.chave, d.protocolo);
  if (d.status == "REJEITADO")
    return fmt::format("{} rejeitada pela SEFAZ [{}] (chave {}), mas não foi possível gravar o documento: ", label,
                       d.cstat, d.chave);
  if (d.status == "CONTINGENCIA")
    return fmt::format("{} emitida em contingência offline (chave {}), mas não foi possível gravar o documento: ",
                       label, d.chave);
  if (d.status == kPendingStatus)
    return fmt::format("{} transmitida sem resposta da SEFAZ (chave {}, nº {}), e não foi possível gravar o "
                       "documento para consultá-la: ",
                       label, d.chave, d.numero);
  return fmt::format("{} simulada em homologação (chave {}), mas não foi possível gravar o documento: ", label,
                     d.chave);
}

// The address is the fiscal record's; a telephone left out there may still
// be in the shop's data of the settings. A failed read leaves none.
void fill_emitter_phone(const db::DbPool& pool, json& company) {
  if (!json_text_of(company, "telefone").empty()) return;
  auto r = db::with_connection(pool, [](db::Connection& c) {
    return c.query("SELECT VALOR FROM CONFIGURACOES WHERE CHAVE = 'TELEFONE'");
  });
  if (!r || r->empty()) return;
  const std::string value(common::trim_unicode_ws(rows::row_col_text(r->front(), 0)));
  if (!value.empty()) company["telefone"] = value;
}

// The product's bar code beside the item, for the writer to take as its
// GTIN when the fiscal one is empty and the code is a valid GTIN.
void fill_item_bar_code(const db::DbPool& pool, int32_t product_id, json& item) {
  if (!json_text_of(item, "codigoBarras").empty()) return;
  const db::Param p[] = {int64_t{product_id}};
  auto r = db::with_connection(pool, [&](db::Connection& c) {
    return c.query("SELECT CODIGO_BARRAS FROM ESTOQUE WHERE ID = ?", p);
  });
  if (!r || r->empty()) return;
  const std::string code(common::trim_unicode_ws(rows::row_col_text(r->front(), 0)));
  if (!code.empty()) item["codigoBarras"] = code;
}

// The reply of a stored document, as the emission gives it.
json document_reply(int64_t id, const NewFiscalDocument& d, const std::string& x_motivo, bool contingencia,
                    const RtcSummary& rtc) {
  return {{"success", d.status != "REJEITADO"},
          {"id", id},
          {"documentId", id},
          {"tipoDoc", d.tipo_doc},
          {"modelo", d.modelo},
          {"chaveAcesso", d.chave},
          {"numero", d.numero},
          {"serie", d.serie},
          {"status", d.status},
          {"cStat", d.cstat},
          {"xMotivo", x_motivo},
          {"protocolo", d.protocolo},
          {"motivo", cut_chars(d.motivo, 250)},
          {"message", cut_chars(d.motivo, 250)},
          {"qrcodeUrl", d.qrcode},
          {"emContingencia", contingencia},
          {"resumoRtc", rtc_summary_json(rtc)},
          {"rejeicao", nullptr}};
}

// An NF-e whose send got no answer and whose key was asked for without an
// authorisation: unknown to the authoriser (217), it is marked so and its
// number goes to the list of numbers to void, and the shop emits again under
// the next one; no answer, the row stays pending and the next NF-e asks for
// it before taking a number. Either way the reply is no success.
template <typename Settle>
std::expected<json, std::string> unsettled_nfe(const db::DbPool& pool, const Prepared& p, NewFiscalDocument first,
                                               int64_t first_id, bool unknown, Settle& settle) {
  auto reply_as = [&](bool not_received) {
    NewFiscalDocument d = first;
    d.status = std::string(not_received ? kNotReceivedStatus : kPendingStatus);
    if (not_received) d.cstat = "217";
    d.motivo = not_received
                   ? fmt::format("A SEFAZ não recebeu a NF-e nº {} (chave desconhecida após a falha de comunicação): "
                                 "o número {} vai para a lista de inutilização. Emita a NF-e novamente.",
                                 d.numero, d.numero)
                   : fmt::format("NF-e nº {} transmitida sem resposta da SEFAZ: o resultado está sendo confirmado. "
                                 "Não emita esta nota de novo; a situação aparece em Documentos Emitidos e é "
                                 "consultada antes da próxima NF-e.",
                                 d.numero);
    json reply = document_reply(first_id, d, "", false, p.rtc);
    reply["success"] = false;
    return reply;
  };
  const json reply = reply_as(unknown);
  auto r = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    if (unknown) {
      if (auto v = settle_not_received(tx, first_id, first.modelo, first.serie, first.numero, p.ambiente); !v) return v;
    }
    return settle(tx, reply);
  });
  // Nothing of the settlement stored: the row is still pending, to be asked for again.
  if (!r && unknown) return reply_as(false);
  return reply;
}

// After a send whose outcome is unknown, with the first attempt's row
// stored: the key is asked for (a few seconds). Authorised, the row takes
// its protocol and stands; unknown to the authoriser, the row is marked so
// and its number goes to the list of numbers to void; no answer, the row
// waits for the contingency transmission (an NFC-e) or the next NF-e to ask
// again. Unless authorised, an NFC-e goes on in offline contingency under the
// next number; an NF-e has no contingency and its reply says where it stands.
std::expected<json, std::string> resolve_uncertain(const db::DbPool& pool, const Prepared& p,
                                                   NewFiscalDocument first, int64_t first_id,
                                                   const std::string& send_error,
                                                   const FiscalCertificate& certificate, const json& input) {
  // The request id's stored reply was the interim one: a replay gives the settled one.
  auto settle = [&](db::Tx& tx, const json& reply) {
    return db::replace_business_operation_result(tx, p.nfce ? kActionEmitNfce : kActionEmitNfe, input, reply);
  };
  const UncertainOutcome found = query_uncertain_key(p.uf, p.modelo, p.ambiente, first.chave, certificate);
  if (found.answer && is_authorized_cstat(found.answer->cStat)) {
    auto adopted = adopt_authorised(pool, first_id, first.xml_envio, *found.answer);
    if (!adopted)
      return std::unexpected(fmt::format("{} autorizada na SEFAZ após consulta (chave {}, protocolo {}), mas não "
                                         "foi possível gravar o documento: {}",
                                         doc_label(p.nfce), first.chave, found.answer->nProt, adopted.error()));
    first.status = "AUTORIZADO";
    first.cstat = found.answer->cStat;
    first.protocolo = found.answer->nProt;
    first.motivo = found.answer->cStat + " - " + found.answer->xMotivo;
    json reply = document_reply(first_id, first, found.answer->xMotivo, false, p.rtc);
    (void)db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) { return settle(tx, reply); });
    return reply;
  }
  const bool unknown = found.answer && found.answer->cStat == "217";
  if (!p.nfce) return unsettled_nfe(pool, p, std::move(first), first_id, unknown, settle);

  const std::string csc_id = json_text_of(p.company, "cscId");
  const std::string csc = json_text_of(p.company, "cscToken");
  std::string failure;
  NewFiscalDocument d;
  auto contingency = [&](db::Tx& tx) -> db::ClientResult<int64_t> {
    failure.clear();
    auto locked = tx.query_one("SELECT SERIE_NFCE, NUMERO_NFCE FROM EMPRESA_FISCAL WHERE ID = 1 WITH LOCK");
    if (!locked) return std::unexpected(std::move(locked.error()));
    int64_t numero = int64_t{first.numero} + 1;
    if (*locked && !std::holds_alternative<std::monostate>((**locked)[1].value))
      numero = std::max(numero, rows::row_col_i64(**locked, 1));
    if (numero > kMaxNumero) {
      failure = fmt::format("Número {} da NFC-e fora da faixa de 1 a 999999999: ajuste a numeração nas "
                            "Configurações Fiscais.",
                            numero);
      return std::unexpected(db::sale_validation_error(failure));
    }
    if (unknown) {
      if (auto v = settle_not_received(tx, first_id, first.modelo, first.serie, first.numero, p.ambiente); !v)
        return std::unexpected(std::move(v.error()));
    }
    auto again = build_and_sign(p.company, p.work, p.modelo, first.serie, static_cast<uint32_t>(numero), p.rtc, true,
                                &certificate);
    if (!again) {
      failure = again.error();
      return std::unexpected(db::sale_validation_error(again.error()));
    }
    auto supl = append_nfce_supl(again->xml, p.uf, p.ambiente, again->built.chave, csc_id, csc,
                                 again->built.dia_emissao, again->built.vnf, again->digest);
    d = first;
    d.numero = static_cast<uint32_t>(numero);
    d.chave_original = first.chave;
    d.xml_original = first.xml_envio;
    d.chave = again->built.chave;
    d.digest = again->digest;
    d.qrcode = std::move(supl.qrcode);
    d.xml_envio = std::move(supl.xml);
    d.valor_total = again->built.vnf;
    d.status = "CONTINGENCIA";
    d.cstat = "NET_ERR";
    d.protocolo.clear();
    d.motivo = "Emitida em contingência offline por falha de comunicação: " + send_error;
    auto id = insert_fiscal_document(tx, d);
    if (!id) return id;
    if (auto s = settle(tx, document_reply(*id, d, "", true, p.rtc)); !s) return std::unexpected(std::move(s.error()));
    return id;
  };
  auto id = db::with_transaction(pool, kEmissionTx, contingency);
  for (int i = 0; i < kLockRetries && !id && db::is_lock_conflict(id.error()); ++i)
    id = db::with_transaction(pool, kEmissionTx, contingency);
  if (!id) {
    const std::string why = failure.empty() ? db::db_error_message(id.error()) : failure;
    return std::unexpected(fmt::format("NFC-e nº {} sem resposta da SEFAZ (chave {} guardada para consulta) e a "
                                       "contingência não pôde ser emitida: {}",
                                       first.numero, first.chave, why));
  }
  return document_reply(*id, d, "", true, p.rtc);
}

}  // namespace

bool is_authorized_cstat(std::string_view cstat) { return cstat == "100" || cstat == "150"; }

bool is_event_registered_cstat(std::string_view cstat) {
  return cstat == "135" || cstat == "136" || cstat == "155" || cstat == "573";
}

std::string json_text_of(const json& value, std::string_view key) {
  const json& v = member(value, key);
  return v.is_string() ? std::string(common::trim_unicode_ws(v.get_ref<const std::string&>())) : std::string();
}

const json* sale_id_field(const json* found, const json& payload) {
  if (found) return found;
  const json& historico = member(payload, "historico");
  if (historico.is_object() && historico.contains("id")) return &historico["id"];
  return nullptr;
}

db::ClientResult<int64_t> insert_fiscal_document(db::Tx& tx, const NewFiscalDocument& d) {
  const db::Param p[] = {d.tipo_doc,
                         d.modelo,
                         int64_t{d.serie},
                         int64_t{d.numero},
                         d.chave,
                         d.status,
                         d.ambiente,
                         d.protocolo,
                         cut_chars(d.motivo, 250),
                         cut_chars(d.digest, 50),
                         cut_chars(d.qrcode, 500),
                         cut_chars(d.dest_documento, 18),
                         cut_chars(d.dest_nome, 150),
                         d.valor_total,
                         d.base_ibs_cbs,
                         d.valor_cbs,
                         d.valor_ibs_uf,
                         d.valor_ibs_mun,
                         d.valor_is,
                         d.venda_id,
                         d.xml_envio,
                         d.xml_protocolo,
                         cut_chars(d.cstat, 16),
                         cut_chars(d.categoria, 24),
                         d.chave_original.empty() ? db::Param{} : db::Param{d.chave_original},
                         d.xml_original.empty() ? db::Param{} : db::Param{d.xml_original}};
  auto row = tx.query_one(
      "INSERT INTO DOCUMENTOS_FISCAIS (TIPO_DOC, MODELO, SERIE, NUMERO, CHAVE_ACESSO, DATA_EMISSAO, "
      "DATA_AUTORIZACAO, STATUS, AMBIENTE, PROTOCOLO, MOTIVO_STATUS, DIGEST_VALUE, QRCODE_URL, DEST_CNPJ_CPF, "
      "DEST_NOME, VALOR_TOTAL, BASE_IBS_CBS, VALOR_CBS, VALOR_IBS_UF, VALOR_IBS_MUN, VALOR_IS, ORIGEM_VENDA_ID, "
      "XML_ENVIO, XML_PROTOCOLO, CSTAT, REJEICAO_CATEGORIA, CHAVE_ACESSO_ORIGINAL, XML_ENVIO_ORIGINAL) VALUES "
      "(?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?) RETURNING ID",
      p);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(db::ClientError::other("O documento fiscal gravado não devolveu seu ID."));
  const int64_t id = rows::row_col_i64(**row, 0);
  const db::Param next[] = {int64_t{d.numero} + 1};
  auto up = tx.exec(d.nfce ? "UPDATE EMPRESA_FISCAL SET NUMERO_NFCE = ? WHERE ID = 1"
                           : "UPDATE EMPRESA_FISCAL SET NUMERO_NFE = ? WHERE ID = 1",
                    next);
  if (!up) return std::unexpected(std::move(up.error()));
  return id;
}

std::expected<json, std::string> emit_fiscal_document(const db::DbPool& pool, const json& payload,
                                                      std::string_view modelo_text) {
  Prepared p;
  p.modelo = std::string(modelo_text);
  p.nfce = modelo_text == "65";
  p.tipo_doc = p.nfce ? "NFCE" : "NFE";

  auto company = load_fiscal_company(pool);
  if (!company) return std::unexpected(std::move(company.error()));
  p.company = std::move(*company);

  // The counters as they stand now; the numbers the document takes are read
  // again under the lock.
  const int64_t serie_hint = record_int(p.company, p.nfce ? "serieNfce" : "serieNfe", 1);
  const int64_t numero_hint = record_int(p.company, p.nfce ? "numeroNfce" : "numeroNfe", 1);
  if (p.nfce && is_mei_company(p.company))
    return mei_nfce_block_reply(p.company, static_cast<uint32_t>(serie_hint), static_cast<uint32_t>(numero_hint));

  if (!p.company.is_object() || json_text_of(p.company, "cnpj").empty()) return std::unexpected(std::string(kNoCnpj));
  fill_emitter_phone(pool, p.company);
  // Before any number is taken: a document goes out with the shop's own
  // address or not at all.
  if (auto address = emitter_address(p.company); !address) return std::unexpected(std::move(address.error()));
  p.uf = json_text_of(p.company, "uf");
  if (p.uf.empty()) p.uf = "SP";
  p.ambiente = json_text_of(p.company, "ambiente");
  if (p.ambiente.empty()) p.ambiente = "HOMOLOGACAO";
  p.regime = classify_tax_regime(json_text_of(p.company, "regimeTributario"));

  p.offline = p.nfce && flag(payload, "offline");
  p.simulado = flag(payload, "modoSimulado");
  const bool skip = flag(payload, "skipPrevalidation");

  auto cert = load_fiscal_certificate(pool);
  if (cert) p.certificate = std::move(*cert);
  else if (is_production_env(p.ambiente) || !p.simulado) return std::unexpected(std::move(cert.error()));
  const FiscalCertificate* certificate = p.certificate ? &*p.certificate : nullptr;

  // Working copy, each product's fiscal row read once for all its items.
  p.work = payload.is_object() ? payload : json::object();
  json* items = nullptr;
  if (p.work.contains("itens")) items = &p.work["itens"];
  else if (p.work.contains("venda") && p.work["venda"].is_object() && p.work["venda"].contains("itens"))
    items = &p.work["venda"]["itens"];
  std::map<int32_t, std::optional<ProductFiscal>> products;
  auto product_of = [&](const json& item) -> const ProductFiscal* {
    auto id = item_product_id(item);
    if (!id) return nullptr;
    auto it = products.find(*id);
    if (it == products.end()) {
      auto r = load_product_fiscal(pool, *id);
      it = products.emplace(*id, r ? std::move(*r) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  };
  if (items && items->is_array())
    for (json& item : *items)
      if (item.is_object())
        if (const ProductFiscal* pf = product_of(item)) {
          fill_item_fiscal_from_record(*pf, item);
          fill_item_bar_code(pool, *item_product_id(item), item);
          // A rate that cannot be read stays absent: the item is then refused
          // by name if its tax situation needs it, never written with a 0.
          if (auto rates = load_product_icms_rates(pool, *item_product_id(item))) fill_item_icms_rates(*rates, item);
        }

  if (p.simulado || skip) {
    if (certificate) {
      if (common::digits_only(json_text_of(p.company, "inscricaoEstadual")).empty())
        return std::unexpected("Configure a Inscrição Estadual (IE) numérica da empresa em Módulo Fiscal → "
                               "Configurações & Certificado antes de emitir " + doc_label(p.nfce) + ".");
      if (p.nfce && (common::digits_only(json_text_of(p.company, "cscId")).empty() ||
                     json_text_of(p.company, "cscToken").empty()))
        return std::unexpected(std::string(
            "Para emitir NFC-e na SEFAZ é obrigatório configurar o ID do Token (IdToken) e o Código CSC em Módulo "
            "Fiscal → Configurações & Certificado → Parâmetros NFC-e (Card 4). Sem o CSC, a SEFAZ rejeita o QR "
            "Code (Rejeição 462/464)."));
    }
  } else {
    // The pre-validation's seam: it judges the document the writer will get.
    PrevalidationResult pre = prevalidate_fiscal_document(p.company, p.work, p.modelo, certificate, false, p.offline);
    if (!pre.ok || !pre.errors.empty()) {
      const json& first = pre.errors.empty() ? json() : pre.errors[0];
      const std::string codigo = json_text_of(first, "codigo");
      const std::string mensagem = json_text_of(first, "mensagem");
      const std::string text =
          mensagem.empty() ? std::string("Falha na pré-validação fiscal antes do envio à SEFAZ.") : mensagem;
      return json{{"success", false},
                  {"prevalidationFailed", true},
                  {"tipoDoc", p.tipo_doc},
                  {"modelo", p.modelo},
                  {"serie", static_cast<uint32_t>(serie_hint)},
                  {"numero", static_cast<uint32_t>(numero_hint)},
                  {"status", "BLOQUEADO_PREVALIDACAO"},
                  {"cStat", codigo.empty() ? std::string("PREVAL") : codigo},
                  {"motivo", text},
                  {"message", text},
                  {"rejeicao", member(first, "rejeicao")},
                  {"bloqueios", pre.errors},
                  {"avisos", pre.warnings}};
    }
  }

  if (!items || !items->is_array()) return std::unexpected(std::string(kNoItemArray));
  if (items->empty()) return std::unexpected(std::string(kEmptyItems));

  std::vector<RtcItemInput> inputs;
  inputs.reserve(items->size());
  // The reform base is what the document declares per item: its vProd less
  // its share of a discount (its own or the document's), plus its freight and
  // fees, so a discount on the whole sale lowers the base as one on an item does.
  const std::vector<NfeItemShare> shares = nfe_item_shares(p.work);
  int64_t n = 0;
  for (const json& raw : *items) {
    static const json empty = json::object();
    const json& item = raw.is_object() ? raw : empty;
    RtcItemInput in;
    const NfeItemShare share = static_cast<size_t>(n) < shares.size() ? shares[static_cast<size_t>(n)] : NfeItemShare{};
    in.numero = ++n;
    in.descricao = item_description(item);
    in.quantidade = 1.0;
    in.valor_unitario = share.vprod;
    in.desconto = share.vdesc;
    in.frete = share.vfrete;
    in.outras = share.voutro;
    if (const ProductFiscal* pf = product_of(item)) {
      in.aliquota_cbs = pf->aliquota_cbs;
      in.aliquota_ibs_uf = pf->aliquota_ibs_uf;
      in.aliquota_ibs_mun = pf->aliquota_ibs_mun;
      in.reducao = pf->reducao_aliquota;
      in.aliquota_is = pf->aliquota_is;
      in.tem_is = pf->tem_is;
      in.cclass_trib = pf->cclass_trib.empty() ? std::string("000001") : pf->cclass_trib;
      in.cst_ibs_cbs = pf->cst_ibs_cbs.empty() ? std::string("000") : pf->cst_ibs_cbs;
    } else {
      in.aliquota_cbs = 0.9;
      in.aliquota_ibs_uf = 0.05;
      in.aliquota_ibs_mun = 0.05;
      in.cclass_trib = "000001";
      in.cst_ibs_cbs = "000";
    }
    inputs.push_back(std::move(in));
  }
  p.rtc = rtc_legal_message(p.regime, inputs, p.uf);

  p.venda_id = sale_id_of(p.work);
  if (p.venda_id > INT32_MAX || p.venda_id < INT32_MIN)
    return std::unexpected(fmt::format("Venda #{} fora do intervalo aceito pelos documentos fiscais.", p.venda_id));
  {
    const json& dest = p.work.contains("destinatario") ? p.work["destinatario"] : member(p.work, "cliente");
    p.dest_documento = json_text_of(dest, "documento");
    p.dest_nome = json_text_of(dest, "nome");
    if (p.dest_nome.empty()) p.dest_nome = "Consumidor Final";
    // The authoriser refuses a recipient's number that fails its check
    // digits, and the document would go without one of another length: both
    // are refused here, before a number is used. A recipient abroad is
    // written without it.
    const bool abroad = member(p.work, "exportacao").is_object() || common::ascii_upper(json_text_of(dest, "uf")) == "EX";
    if (!abroad) {
      const std::string typed = p.dest_documento.empty() ? json_text_of(dest, "cnpjCpf") : p.dest_documento;
      if (auto why = common::document_refusal(typed, "do destinatário")) return std::unexpected(std::move(*why));
    }
  }

  const std::string csc_id = json_text_of(p.company, "cscId");
  const std::string csc = json_text_of(p.company, "cscToken");
  const json input = without_user(payload);
  const bool claims = input.is_object() && input.contains("requestId") && !input["requestId"].is_null();
  const std::string_view action = p.nfce ? kActionEmitNfce : kActionEmitNfe;
  const std::string print = db::operation_fingerprint(action, db::fingerprint_actor(member(payload, "user")), input);

  // Set once the authoriser may hold the document: from then on the work is
  // never run again, and a store failure says what the authoriser has.
  bool sent = false;
  std::optional<NewFiscalDocument> answered;
  std::string failure;  // a refusal that is no database error
  std::string uncertain_error;  // the send's failure, when its outcome is unknown
  int64_t stored_id = 0;

  auto work = [&](db::Tx& tx) -> db::ClientResult<json> {
    answered.reset();
    failure.clear();
    uncertain_error.clear();
    db::BusinessOperationStart claim;
    if (claims) {
      auto start = db::begin_business_operation(tx, action, input, member(payload, "user"), print);
      if (!start) return std::unexpected(std::move(start.error()));
      if (!start->proceed()) return std::move(*start->replay);
      claim = std::move(*start);
    }
    // The company row stays locked until the commit: the next emission waits
    // here and then reads the counter this one leaves.
    auto locked = tx.query_one(
        "SELECT SERIE_NFE, NUMERO_NFE, SERIE_NFCE, NUMERO_NFCE FROM EMPRESA_FISCAL WHERE ID = 1 WITH LOCK");
    if (!locked) return std::unexpected(std::move(locked.error()));
    int64_t serie = serie_hint, numero = numero_hint;
    if (*locked) {
      const auto& r = **locked;
      const size_t base = p.nfce ? 2 : 0;
      if (!std::holds_alternative<std::monostate>(r[base].value)) serie = rows::row_col_i64(r, base);
      if (!std::holds_alternative<std::monostate>(r[base + 1].value)) numero = rows::row_col_i64(r, base + 1);
    }
    if (numero < 1 || numero > kMaxNumero)
      return std::unexpected(db::sale_validation_error(fmt::format(
          "Número {} da {} fora da faixa de 1 a 999999999: ajuste a numeração nas Configurações Fiscais.", numero,
          doc_label(p.nfce))));
    if (serie < 0 || serie > kMaxSerie)
      return std::unexpected(db::sale_validation_error(fmt::format(
          "Série {} da {} fora da faixa de 0 a 999: ajuste a numeração nas Configurações Fiscais.", serie,
          doc_label(p.nfce))));

    if (p.venda_id > 0) {
      const db::Param q[] = {p.venda_id, p.modelo};
      auto dup = tx.query_one(
          "SELECT FIRST 1 NUMERO, CHAVE_ACESSO FROM DOCUMENTOS_FISCAIS WHERE ORIGEM_VENDA_ID = ? AND MODELO = ? "
          "AND STATUS IN ('AUTORIZADO', 'CONTINGENCIA', 'PENDENTE_CONSULTA') ORDER BY ID",
          q);
      if (!dup) return std::unexpected(std::move(dup.error()));
      if (*dup)
        return std::unexpected(db::sale_validation_error(fmt::format(
            "Já existe uma {} emitida (#{} — chave {}) para a venda #{}. Utilize a reimpressão do DANFE.",
            doc_label(p.nfce), rows::row_col_i64(**dup, 0), rows::row_col_text(**dup, 1), p.venda_id)));
    }

    const auto s32 = static_cast<uint32_t>(serie), n32 = static_cast<uint32_t>(numero);
    auto first = build_and_sign(p.company, p.work, p.modelo, s32, n32, p.rtc, p.offline, certificate);
    if (!first) return std::unexpected(db::sale_validation_error(first.error()));

    NewFiscalDocument d;
    d.tipo_doc = p.tipo_doc;
    d.modelo = p.modelo;
    d.serie = s32;
    d.numero = n32;
    d.ambiente = p.ambiente;
    d.dest_documento = p.dest_documento;
    d.dest_nome = p.dest_nome;
    d.venda_id = p.venda_id;
    d.nfce = p.nfce;
    d.valor_total = first->built.vnf;
    d.base_ibs_cbs = p.rtc.base_calculo_total_rtc;
    d.valor_cbs = p.rtc.total_cbs;
    d.valor_ibs_uf = p.rtc.total_ibs_uf;
    d.valor_ibs_mun = p.rtc.total_ibs_mun;
    d.valor_is = p.rtc.total_is;
    d.chave = first->built.chave;
    d.qrcode = first->built.qrcode.value_or("");
    d.digest = first->digest;
    std::string x_motivo;
    bool contingencia = false;

    if (p.offline) {
      d.xml_envio = first->xml;
      if (!first->digest.empty()) {
        auto supl = append_nfce_supl(first->xml, p.uf, p.ambiente, d.chave, csc_id, csc, first->built.dia_emissao,
                                     first->built.vnf, first->digest);
        d.xml_envio = std::move(supl.xml);
        d.qrcode = std::move(supl.qrcode);
      }
      d.status = "CONTINGENCIA";
      d.motivo = "NFC-e emitida em contingência offline (tpEmis=9). Transmissão pendente.";
      contingencia = true;
    } else if (!certificate) {
      d.status = "HOMOLOG_SIMULADA";
      d.cstat = "100";
      d.protocolo = fmt::format("SIM{}{:010}", uf_ibge_code(p.uf), now_ms() % 10000000000ULL);
      d.motivo = "Homologação local simulada (instale o Certificado Digital A1/A3 para transmissão real à SEFAZ).";
      d.xml_envio = first->xml;
    } else {
      sent = true;
      auto answer = sefaz_autorizacao(p.uf, p.modelo, p.ambiente, first->xml, now_ms() % 1000000000000ULL,
                                      *certificate);
      // A batch the authoriser received stays an answer when its receipt gives no final one in time: it is
      // stored with the receipt, and its number used up, for it may well be authorised later.
      if (answer && (answer->cStat == "103" || answer->cStat == "105"))
        if (auto final_answer = wait_for_receipt(p.uf, p.modelo, p.ambiente, *answer, *certificate))
          answer = std::move(final_answer);
      if (answer && is_authorized_cstat(answer->cStat)) {
        d.status = "AUTORIZADO";
        d.cstat = answer->cStat;
        d.protocolo = answer->nProt;
        d.motivo = answer->cStat + " - " + answer->xMotivo;
        x_motivo = answer->xMotivo;
        if (answer->protNFe) {
          d.xml_envio = wrap_nfe_proc(first->xml, *answer->protNFe);
          d.xml_protocolo = *answer->protNFe;
        } else {
          d.xml_envio = first->xml;
        }
      } else if (answer) {
        d.status = "REJEITADO";
        d.cstat = answer->cStat;
        d.motivo = "Rejeição SEFAZ [" + answer->cStat + "]: " + answer->xMotivo;
        x_motivo = answer->xMotivo;
        d.xml_envio = first->xml;
        d.xml_protocolo = answer->rawXml;
        // An authorisation answer always carries its cStat: one without is a failed call.
        d.categoria = rejection_category(std::optional<std::string_view>(answer->cStat), d.motivo);
      } else {
        // The request may have reached the authoriser: this key, number and
        // signed XML are stored first, as they are, and the key is asked
        // for once this row has committed.
        d.status = std::string(kPendingStatus);
        d.cstat = "NET_ERR";
        d.motivo = "Sem resposta da SEFAZ na transmissão; a chave é consultada antes de seguir: " + answer.error();
        d.xml_envio = first->xml;
        uncertain_error = answer.error();
      }
    }
    answered = d;

    auto id = insert_fiscal_document(tx, d);
    if (!id) return std::unexpected(std::move(id.error()));
    stored_id = *id;

    json rejeicao = nullptr;
    if (d.status == "REJEITADO") {
      RejectionContext ctx;
      if (!d.cstat.empty()) ctx.code = d.cstat;
      ctx.message = d.motivo;
      ctx.sent_xml = d.xml_envio;
      ctx.reply_xml = d.xml_protocolo;
      ctx.model = d.modelo;
      ctx.document_type = d.tipo_doc;
      ctx.number = d.numero;
      ctx.series = d.serie;
      ctx.access_key = d.chave;
      ctx.environment = d.ambiente;
      ctx.company = &p.company;
      rejeicao = build_rejection_diagnosis(ctx);
    }
    json reply = {{"success", d.status != "REJEITADO"},
                  {"id", *id},
                  {"documentId", *id},
                  {"tipoDoc", d.tipo_doc},
                  {"modelo", d.modelo},
                  {"chaveAcesso", d.chave},
                  {"numero", d.numero},
                  {"serie", d.serie},
                  {"status", d.status},
                  {"cStat", d.cstat},
                  {"xMotivo", x_motivo},
                  {"protocolo", d.protocolo},
                  {"motivo", cut_chars(d.motivo, 250)},
                  {"message", cut_chars(d.motivo, 250)},
                  {"qrcodeUrl", d.qrcode},
                  {"emContingencia", contingencia},
                  {"resumoRtc", rtc_summary_json(p.rtc)},
                  {"rejeicao", rejeicao}};
    if (auto c = db::complete_business_operation(tx, claim, reply); !c) return std::unexpected(std::move(c.error()));
    return reply;
  };

  // An earlier NF-e whose outcome is still open is settled first: while it
  // may be authorised, a new one could be its double.
  if (!p.nfce && certificate)
    if (auto settled = settle_open_attempts(pool, p.modelo, p.uf, p.ambiente, *certificate); !settled)
      return std::unexpected(std::move(settled.error()));

  auto r = db::with_transaction(pool, kEmissionTx, work);
  for (int i = 0; i < kLockRetries && !r && !sent && db::is_lock_conflict(r.error()); ++i)
    r = db::with_transaction(pool, kEmissionTx, work);
  if (r && !uncertain_error.empty() && answered)
    return resolve_uncertain(pool, p, *answered, stored_id, uncertain_error, *certificate, input);
  if (r) return std::move(*r);
  if (!failure.empty()) return std::unexpected(failure);
  if (answered) return std::unexpected(answered_prefix(*answered, p.nfce) + db::db_error_message(r.error()));
  return std::unexpected(db::db_error_message(r.error()));
}

}  // namespace qv::fiscal
