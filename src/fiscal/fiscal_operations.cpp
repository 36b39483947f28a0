/*
 * Routes a named fiscal operation to the function that carries it out. A constant table pairs each
 * name with a small lambda of one common signature, which passes on just the arguments its
 * function takes. fiscal_operations_dispatch searches the table, runs the match and returns its
 * outcome, or reports that the name is not one of its own. Results become outcomes through answer,
 * except for the company record, which first passes through fiscal_company_reply, and for
 * functions that cannot fail. No state is kept between calls.
 */
#include "fiscal/fiscal_operations.hpp"

#include <expected>
#include <string>

#include "fiscal/fiscal_accounting_export.hpp"
#include "fiscal/certificates/fiscal_certificate_operations.hpp"
#include "fiscal/fiscal_company.hpp"
#include "fiscal/nfe/fiscal_danfe.hpp"
#include "fiscal/nfe/fiscal_documents.hpp"
#include "fiscal/nfe/fiscal_emission.hpp"
#include "fiscal/nfe/fiscal_mde.hpp"
#include "fiscal/nfe/fiscal_native.hpp"
#include "fiscal/nfe/fiscal_nfe_origin.hpp"
#include "fiscal/nfse/fiscal_nfse_emission.hpp"
#include "fiscal/nfe/fiscal_reemission.hpp"
#include "fiscal/nfe/fiscal_return_effects.hpp"
#include "fiscal/reform/fiscal_rfb_api.hpp"
#include "fiscal/reform/fiscal_rtc.hpp"
#include "fiscal/catalogue/ibge_municipalities.hpp"
#include "fiscal/product_fiscal_operations.hpp"

namespace qv::fiscal {

namespace {

using json = nlohmann::json;

// The common ending of handlers that can fail: the value becomes a successful outcome and the
// error text a failed one. It passes the JSON on untouched, so a record holding a secret must not
// go through it directly.
DispatchOutcome answer(std::expected<json, std::string> r) {
  return r ? DispatchOutcome::of(std::move(*r)) : DispatchOutcome::fail(std::move(r.error()));
}

// Each handler in its call form: the pool-only ones never see the payload.
// The calculators never fail and touch no database; the
// DANFSe preview reads the company and works from its samples without it.
struct Operation {
  // Matched exactly, case included; it is the name callers send.
  std::string_view name;
  // A plain function pointer. The lambdas below convert to it because they capture nothing, and
  // that also lets the whole table be constexpr; a handler with a capture would not compile here.
  DispatchOutcome (*run)(const db::DbPool& pool, const json& payload);
};

// Order does not affect the result as long as names are unique; with a repeated name the first
// entry would win. Two names may share one function: emitNfe and emitNfce both call
// emit_fiscal_document and differ in the model passed, "55" or "65".
constexpr Operation kOperations[] = {
    {"fiscal.company.get",
     [](const db::DbPool& pool, const json&) {
       // The loaded record still carries the CSC, so this handler does not use answer:
       // fiscal_company_reply empties the code before the record leaves.
       auto r = load_fiscal_company(pool);
       return r ? DispatchOutcome::of(fiscal_company_reply(std::move(*r))) : DispatchOutcome::fail(r.error());
     }},
    {"fiscal.company.save",
     [](const db::DbPool& pool, const json& payload) {
       // Saving answers the full record as read back, CSC included, so it needs the same masking
       // as the plain read.
       auto r = save_fiscal_company(pool, payload);
       return r ? DispatchOutcome::of(fiscal_company_reply(std::move(*r))) : DispatchOutcome::fail(r.error());
     }},
    {"fiscal.company.saveAddress",
     [](const db::DbPool& pool, const json& payload) {
       // Masked like the other two company operations, although the form sends just an address:
       // the answer is the whole record.
       auto r = save_fiscal_company_address(pool, payload);
       return r ? DispatchOutcome::of(fiscal_company_reply(std::move(*r))) : DispatchOutcome::fail(r.error());
     }},
    {"fiscal.municipios.search",
     [](const db::DbPool&, const json& payload) { return DispatchOutcome::of(municipalities_search_reply(payload)); }},
    {"fiscal.product.get",
     [](const db::DbPool& pool, const json& payload) { return answer(fiscal_product_get(pool, payload)); }},
    {"fiscal.product.save",
     [](const db::DbPool& pool, const json& payload) { return answer(fiscal_product_save(pool, payload)); }},
    {"fiscal.certificate.upload",
     [](const db::DbPool& pool, const json& payload) { return answer(upload_a1_certificate(pool, payload)); }},
    {"fiscal.certificate.selectA3",
     [](const db::DbPool& pool, const json& payload) { return answer(select_a3_certificate(pool, payload)); }},
    {"fiscal.certificate.setA3Pin",
     [](const db::DbPool& pool, const json& payload) { return answer(set_a3_certificate_pin(pool, payload)); }},
    {"fiscal.certificate.remove",
     [](const db::DbPool& pool, const json&) { return answer(remove_fiscal_certificate(pool)); }},
    {"fiscal.certificate.listWindows",
     [](const db::DbPool& pool, const json&) { return answer(list_store_certificates_reply(pool)); }},
    {"fiscal.certificate.test",
     [](const db::DbPool& pool, const json& payload) { return answer(test_fiscal_certificate(pool, payload)); }},
    {"fiscal.documents.emitNfe",
     [](const db::DbPool& pool, const json& payload) { return answer(emit_fiscal_document(pool, payload, "55")); }},
    {"fiscal.documents.emitNfce",
     [](const db::DbPool& pool, const json& payload) { return answer(emit_fiscal_document(pool, payload, "65")); }},
    {"fiscal.documents.transmitContingency",
     [](const db::DbPool& pool, const json& payload) { return answer(transmit_contingency_documents(pool, payload)); }},
    {"fiscal.sefaz.status",
     [](const db::DbPool& pool, const json& payload) { return answer(fiscal_sefaz_status(pool, payload)); }},
    {"fiscal.documents.xml",
     [](const db::DbPool& pool, const json& payload) { return answer(fiscal_document_xml(pool, payload)); }},
    {"fiscal.documents.cancel",
     [](const db::DbPool& pool, const json& payload) { return answer(cancel_fiscal_document(pool, payload)); }},
    {"fiscal.documents.cce",
     [](const db::DbPool& pool, const json& payload) { return answer(send_correction_letter(pool, payload)); }},
    {"fiscal.documents.inutilizar",
     [](const db::DbPool& pool, const json& payload) { return answer(void_number_range(pool, payload)); }},
    {"fiscal.documents.inutilizacoes.list",
     [](const db::DbPool& pool, const json&) { return answer(list_voidings(pool)); }},
    {"fiscal.documents.reemitPreview",
     [](const db::DbPool& pool, const json& payload) { return answer(reemission_preview(pool, payload)); }},
    {"fiscal.documents.reemit",
     [](const db::DbPool& pool, const json& payload) { return answer(reemit_fiscal_document(pool, payload)); }},
    {"fiscal.mde.sync",
     [](const db::DbPool& pool, const json& payload) { return answer(sync_received_nfe(pool, payload)); }},
    {"fiscal.mde.list", [](const db::DbPool& pool, const json&) { return answer(list_received_nfe(pool)); }},
    {"fiscal.mde.xml",
     [](const db::DbPool& pool, const json& payload) { return answer(received_nfe_xml(pool, payload)); }},
    {"fiscal.mde.manifest",
     [](const db::DbPool& pool, const json& payload) { return answer(manifest_received_nfe(pool, payload)); }},
    {"fiscal.documents.danfe",
     [](const db::DbPool& pool, const json& payload) { return answer(fiscal_document_danfe(pool, payload)); }},
    {"fiscal.nfse.emit", [](const db::DbPool& pool, const json& payload) { return answer(emit_nfse(pool, payload)); }},
    {"fiscal.nfse.byOs",
     [](const db::DbPool& pool, const json& payload) { return answer(nfse_by_service_order(pool, payload)); }},
    {"fiscal.documents.list",
     [](const db::DbPool& pool, const json& payload) { return answer(list_fiscal_documents(pool, payload)); }},
    {"fiscal.accounting.exportZip",
     [](const db::DbPool& pool, const json& payload) { return answer(export_accounting_zip(pool, payload)); }},
    {"fiscal.nfe.importSource",
     [](const db::DbPool& pool, const json& payload) { return answer(import_nfe_origin(pool, payload)); }},
    {"fiscal.nfe.devolucaoEffects",
     [](const db::DbPool& pool, const json& payload) { return answer(apply_return_note_effects(pool, payload)); }},
    {"fiscal.calc.listProducts",
     [](const db::DbPool& pool, const json&) { return answer(fiscal_calc_list_products(pool)); }},
    {"fiscal.calc.mei", [](const db::DbPool&, const json& payload) { return DispatchOutcome::of(fiscal_calc_mei(payload)); }},
    {"fiscal.calc.baseUnificada",
     [](const db::DbPool&, const json& payload) { return DispatchOutcome::of(fiscal_calc_base_unificada(payload)); }},
    {"fiscal.calc.simples",
     [](const db::DbPool&, const json& payload) { return DispatchOutcome::of(fiscal_calc_simples(payload)); }},
    {"fiscal.calc.regimeRegular",
     [](const db::DbPool&, const json& payload) { return DispatchOutcome::of(fiscal_calc_regime_regular(payload)); }},
    {"fiscal.calc.validateRfbApi",
     [](const db::DbPool& pool, const json& payload) { return answer(validate_rfb_api(pool, payload)); }},
    {"fiscal.calc.danfsePreview",
     [](const db::DbPool& pool, const json& payload) {
       // A failed load is deliberately not reported: the preview receives an empty object in place
       // of the company and still answers, so it works before the company is set up or while the
       // database is unreachable.
       auto company = load_fiscal_company(pool);
       return DispatchOutcome::of(render_danfse_preview(payload, company ? *company : json::object()));
     }},
};

}  // namespace

// The single entry point to the table. The payload is handed over unchecked, so each function
// validates its own members and words its own refusals.
DispatchOutcome fiscal_operations_dispatch(const db::DbPool& pool, std::string_view operation, const json& payload) {
  // A linear search is enough for a table this short, and it stops at the first match.
  for (const auto& op : kOperations)
    if (op.name == operation) return op.run(pool, payload);
  // Different from a failure: it tells the caller that no handler ran, so the name can still be
  // offered elsewhere or reported as unknown.
  return DispatchOutcome::not_mine();
}

}  // namespace qv::fiscal
