// The bulk edit's change set, price arithmetic, per-product computation,
// WHERE building and permission rule: pure logic, no database.
#include <gtest/gtest.h>

#include "catalog/bulk_change_set.hpp"
#include "catalog/bulk_edit.hpp"
#include "catalog/catalog_field_rules.hpp"

namespace qv::catalog {
namespace {

// Returns the error text of a refused action set. If the parser accepts it, the failure is
// recorded and an empty string comes back, because the error may only be read when there is no
// value. The test goes on, so later cases still run.
std::string refusal(const json& actions) {
  auto r = parse_bulk_change_set(json{{"actions", actions}});
  EXPECT_FALSE(r) << actions.dump();
  return r ? std::string() : r.error();
}

// Counterpart of refusal for input that must parse. On an unexpected refusal it records the
// parser's message and hands back a default set, so the caller has something to read instead of a
// missing value.
BulkChangeSet changes(const json& actions) {
  auto r = parse_bulk_change_set(json{{"actions", actions}});
  EXPECT_TRUE(r) << actions.dump() << ": " << (r ? "" : r.error());
  return r ? *r : BulkChangeSet{};
}

// The position in kBulkRegisterFields is also the index into BulkChangeSet::fields, so tests look
// slots up by key and stay correct when the table is reordered.
size_t field_index(std::string_view key) {
  for (size_t i = 0; i < kBulkRegisterFields.size(); ++i)
    if (kBulkRegisterFields[i].key == key) return i;
  // A non-fatal failure is needed here because gtest's ASSERT macros can't be used in a function
  // that returns a value. The 0 below only keeps the caller in range; the test has already failed.
  ADD_FAILURE() << key;
  return 0;
}

// Runs the full path for one product: the row becomes a snapshot, the actions become a change set,
// and both go into compute_bulk_item. A row may leave out columns that the test doesn't care
// about.
BulkItemResult compute(const json& row, const json& actions) {
  auto r = compute_bulk_item(read_bulk_snapshot(row), changes(actions));
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : BulkItemResult{};
}

// Column -> bound value, for the assertions.
std::map<std::string, db::Param> assigned(const BulkItemResult& r) {
  // The map drops the order of the assignments and keeps the last value if a column were assigned
  // twice. Tests about order or count therefore read r.assignments directly.
  std::map<std::string, db::Param> m;
  for (const auto& a : r.assignments) m[std::string(a.column)] = a.value;
  return m;
}

// Two messages are told apart. A request whose actions are missing or aren't an object gets the
// first one; an object that holds nothing to apply gets the second.
TEST(BulkChangeSet, EnvelopeAndEmptyRequests) {
  const std::string none = "Informe ao menos uma alteração em massa para aplicar.";
  const std::string pick = "Selecione pelo menos um campo para alterar em massa.";
  for (const json& p : {json::object(), json{{"actions", json::array()}}, json("x"), json{{"actions", 5}}})
    EXPECT_EQ(parse_bulk_change_set(p).error(), none) << p.dump();
  EXPECT_EQ(refusal(json::object()), pick);
  // The recalculation flag changes nothing by itself. It only has an effect next to margemLucro,
  // so a request with the flag alone counts as empty.
  EXPECT_EQ(refusal({{"recalcularVendaPorMargem", 1}}), pick);
  // Blank text and unknown keys are passed over, not refused. With nothing else in the request,
  // the outcome is the same as for an empty object.
  EXPECT_EQ(refusal({{"ncm", "   "}, {"unknownKey", 4}}), pick);
  // Unlike the recalculation flag, this one is a change in its own right and is enough for a valid
  // request.
  EXPECT_TRUE(changes({{"zerarEstoqueNegativo", 1}}).zerar_estoque_negativo);
  // Text that isn't a recognised yes or no is refused, so a typing error can't pass silently as
  // "no".
  EXPECT_FALSE(parse_bulk_change_set(json{{"actions", {{"zerarEstoqueNegativo", "sim?"}}}}));
}

// Each case sends a single key through the parser. The stored variant type matters as much as the
// value: identifiers and flags must be int64_t, rates double, and a cleared field monostate.
TEST(BulkChangeSet, FieldReadersAcceptAndRefuse) {
  struct Case {
    json actions;
    std::string key;
    db::Param expected;
  };
  // Codes lose their punctuation, so "5.405" is stored as 5405, and cbenef and units are put in
  // capitals. The clear marker works in either case, and 0 or "null" also clears a supplier.
  // Family text of 70 characters is cut to 60 without an error. The fraction 0.6 rounds to 1
  // before the flag is checked.
  const Case accepted[] = {
      {{{"ncm", "2202.10.00"}}, "ncm", std::string("22021000")},
      {{{"cest", "__clear__"}}, "cest", std::monostate{}},
      {{{"cbenef", "sp123"}}, "cbenef", std::string("SP123")},
      {{{"cbenef", "__CLEAR__"}}, "cbenef", std::monostate{}},
      {{{"cfopInterno", "1102"}}, "cfopInterno", std::string("1102")},
      {{{"cfopInterno", "5.405"}}, "cfopInterno", std::string("5405")},
      {{{"csosn", "1.0.1"}}, "csosn", std::string("101")},
      {{{"tipo", "serviços"}}, "tipo", std::string("Serviço")},
      {{{"tipo", "Servico"}}, "tipo", std::string("Serviço")},
      {{{"tipo", "PRODUTOS"}}, "tipo", std::string("Produto")},
      {{{"idFornecedor", 0}}, "idFornecedor", std::monostate{}},
      {{{"idFornecedor", "null"}}, "idFornecedor", std::monostate{}},
      {{{"idGrupo", "__CLEAR__"}}, "idGrupo", std::monostate{}},
      {{{"idGrupo", "12"}}, "idGrupo", int64_t{12}},
      {{{"aliquotaIcms", "18,5"}}, "aliquotaIcms", 18.5},
      {{{"aliquotaIcms", 100}}, "aliquotaIcms", 100.0},
      {{{"origemMercadoria", "8"}}, "origemMercadoria", int64_t{8}},
      {{{"unidadeSaida", "kg"}}, "unidadeSaida", std::string("KG")},
      {{{"familia", std::string(70, 'a')}}, "familia", std::string(60, 'a')},
      {{{"ativo", "Não"}}, "ativo", int64_t{0}},
      {{{"ativo", "+1"}}, "ativo", int64_t{1}},
      {{{"ativo", true}}, "ativo", int64_t{1}},
      {{{"ehPesavel", 0.6}}, "ehPesavel", int64_t{1}},
  };
  for (const auto& c : accepted) {
    auto set = changes(c.actions);
    // The expected value is wrapped in an optional so that a cleared field, which is a held
    // monostate, can't be mistaken for an empty slot that leaves the product's field alone.
    EXPECT_EQ(set.fields[field_index(c.key)], std::optional<db::Param>(c.expected)) << c.actions.dump();
  }
  // The limits are tested from just outside: 100 is accepted above as a rate, 100,01 is not. A
  // reduction of exactly 100% is refused too. An empty rounding text is an error, although leaving
  // the key out is allowed. Messages quote the mode after lower-casing, so "Double" comes back as
  // double.
  const std::pair<json, std::string> refused[] = {
      {{{"ncm", "2202"}}, "NCM inválido: '2202'. Informe exatamente 8 dígitos."},
      {{{"csosn", "104"}},
       "CSOSN inválido: '104'. Use um código oficial (101, 102, 103, 201, 202, 203, 300, 400, 500 ou 900)."},
      {{{"cfopInterno", "6102"}}, "CFOP interno inválido: '6102' (esperado 4 dígitos iniciando em 5 ou 1)."},
      {{{"tipo", "SERVIÇOS"}}, "Tipo inválido: escolha 'Produto' ou 'Serviço'."},
      {{{"idFornecedor", -3}}, "Identificador inválido para idFornecedor."},
      {{{"idFornecedor", "abc"}}, "Identificador inválido para idFornecedor."},
      {{{"aliquotaIcms", "100,01"}}, "Valor fora da faixa permitida para aliquotaIcms (0 a 100)."},
      {{{"aliquotaIcms", "abc"}}, "Valor numérico inválido para aliquotaIcms."},
      {{{"comissao", 101}}, "Valor fora da faixa permitida para comissao (0 a 100)."},
      {{{"qtdPrecoAtacado", -1}}, "Valor fora da faixa permitida para qtdPrecoAtacado (0 a 1000000)."},
      {{{"margemLucro", 10001}}, "Valor fora da faixa permitida para margemLucro (0 a 10000)."},
      {{{"origemMercadoria", "9"}}, "Origem da mercadoria deve estar entre 0 e 8."},
      {{{"origemMercadoria", -1}}, "Origem da mercadoria deve estar entre 0 e 8."},
      {{{"origemMercadoria", "abc"}}, "Origem da mercadoria inválida."},
      {{{"ativo", 2}}, "Valor inválido para ativo: informe Sim (1) ou Não (0)."},
      {{{"vendaFracionada", "talvez"}}, "Valor inválido para vendaFracionada: informe Sim (1) ou Não (0)."},
      {{{"precoVenda", {{"mode", "PERCENT"}, {"value", -100}}}}, "O percentual de redução deve ser maior que -100%."},
      {{{"precoVenda", {{"mode", "percent"}, {"value", 5}, {"rounding", ""}}}}, "Modo de arredondamento inválido: ."},
      {{{"precoVenda", {{"mode", "percent"}, {"value", 5}, {"rounding", "up"}}}},
       "Modo de arredondamento inválido: up."},
      {{{"precoVenda", {{"mode", "Double"}, {"value", 5}}}}, "Modo de ajuste inválido em precoVenda: double."},
      {{{"precoCusto", {{"mode", "set_value"}, {"value", -1}}}}, "O novo preço não pode ser negativo."},
      {{{"precoCusto", {{"mode", "set_value"}}}}, "Informe o valor numérico para o ajuste de precoCusto."},
      {{{"precoCusto", "10"}}, "Configuração de preço inválida em precoCusto."},
  };
  for (const auto& [actions, message] : refused) EXPECT_EQ(refusal(actions), message) << actions.dump();
  // The first refused key in the table's order answers.
  EXPECT_EQ(refusal({{"comissao", 500}, {"tipo", "x"}}), "Tipo inválido: escolha 'Produto' ou 'Serviço'.");
}

// A rule's rounding name is stored in lower case, the form in which the arithmetic tests pass it.
// When the key is absent, the rule takes default_rounding().
TEST(BulkChangeSet, PriceRuleDefaultsAndCapitals) {
  auto set = changes({{"precoVenda", {{"mode", "percent"}, {"value", "5"}, {"rounding", "END_90"}}},
                      {"precoCusto", {{"mode", "percent"}, {"value", 5}}}});
  EXPECT_EQ(set.preco_venda->rounding, "end_90");
  EXPECT_EQ(set.preco_custo->rounding, default_rounding());
  // A rule with a value but no mode is no change at all.
  EXPECT_EQ(refusal({{"precoVenda", {{"value", 5}}}}), "Selecione pelo menos um campo para alterar em massa.");
  EXPECT_FALSE(bulk_change_has_fields(BulkChangeSet{}));
}

// base is the cost that from_cost_margin works from; the other modes here start from current or
// from the given value. An empty expected value means the rule can't be applied to a zero base,
// which is a normal result and not an error.
TEST(BulkChangeSet, PriceAdjustmentArithmetic) {
  struct Case {
    double current, base;
    PriceAdjustment a;
    std::optional<double> expected;
  };
  // 10.00 plus 5% is 10.50, which end_90 lifts to 10.90. That ending may lower a price by five
  // cents, as 10.95 becomes 10.90, but 10.96 moves up to 11.90. The integer rounding takes 10.50
  // to 11. A margin is added on top of the cost: 50 on a cost of 8 gives 12, not 16.
  const Case cases[] = {
      {10.00, 0, {"percent", 5, "end_90"}, 10.90},
      {0, 0, {"set_value", 10.96, "end_90"}, 11.90},
      {0, 0, {"set_value", 10.95, "end_90"}, 10.90},
      {7.00, 0, {"set_value", 7.00, "end_99"}, 7.99},
      {10.49, 0, {"fixed_delta", 0.01, "integer"}, 11.0},
      {10.0, 0, {"percent", -50, "none"}, 5.0},
      {0, 0, {"percent", 10, "none"}, std::nullopt},
      {20, 0, {"from_cost_margin", 50, "none"}, std::nullopt},
      {20, 8, {"from_cost_margin", 50, "none"}, 12.0},
      {1.005, 0, {"set_value", 1.125, "none"}, 1.13},
  };
  for (const auto& c : cases) {
    auto r = apply_price_adjustment(c.current, c.base, c.a);
    // The result has two layers: the outer one says whether the rule was refused, the inner one
    // whether there is a price. Both are asserted fatally because the double dereference below
    // needs both to hold a value.
    ASSERT_TRUE(r) << c.a.mode;
    ASSERT_EQ(r->has_value(), c.expected.has_value()) << c.a.mode << " " << c.a.value;
    if (c.expected) {
      EXPECT_NEAR(**r, *c.expected, 1e-9) << c.a.mode << " " << c.a.value;
    }
  }
  // 10 minus 12 would be -2. A negative result is an error, unlike the zero base, which gives an
  // empty value.
  EXPECT_EQ(apply_price_adjustment(10, 0, {"fixed_delta", -12, "none"}).error(),
            "A operação resultaria em preço negativo. Ajuste o percentual ou valor.");
}

TEST(BulkChangeSet, DisplayFormats) {
  EXPECT_EQ(format_money_br(12.5), "R$ 12,50");
  // The minus sign goes between the currency symbol and the digits.
  EXPECT_EQ(format_money_br(-3), "R$ -3,00");
  EXPECT_EQ(format_money_br(1234.5), "R$ 1.234,50");
  EXPECT_EQ(format_percent_br(18), "18,00%");
  EXPECT_EQ(format_quantity(12.5), "12,500");
  EXPECT_EQ(display_or_blank(std::nullopt), "(em branco)");
  // Text made only of spaces shows the same placeholder as a missing value.
  EXPECT_EQ(display_or_blank(std::string("  ")), "(em branco)");
  EXPECT_EQ(bulk_int_value(json(" NÃO ")), std::nullopt);
  EXPECT_EQ(bulk_int_value(json("não")), 0);
  // Halves round away from zero, so -2.5 becomes -3 and not -2.
  EXPECT_EQ(bulk_int_value(json(-2.5)), -3);
  // A number above the signed range is held at the largest int64_t; a plain conversion would wrap
  // it to -1.
  EXPECT_EQ(bulk_int_value(json(18446744073709551615u)), INT64_MAX);
  // A comma is read as the decimal mark, but text with both a thousands dot and a comma yields no
  // value.
  EXPECT_EQ(bulk_number_value(json("1.234,56")), std::nullopt);
  EXPECT_EQ(bulk_number_value(json("12,5")), 12.5);
}

// When both prices change, the cost is settled first and the sale price is built on the new cost:
// 8 plus 50% is 12. Using the old cost of 5 would give 7.50. The margin used is stored along with
// the price.
TEST(BulkItem, CostThenSaleFromMarginAndNotes) {
  auto r = compute({{"PRECO_CUSTO", 5}, {"PRECO_VENDA", 9}},
                   {{"precoCusto", {{"mode", "set_value"}, {"value", 8}}},
                    {"precoVenda", {{"mode", "from_cost_margin"}, {"value", 50}}}});
  auto a = assigned(r);
  EXPECT_EQ(a["PRECO_CUSTO"], db::Param{8.0});
  EXPECT_EQ(a["PRECO_VENDA"], db::Param{12.0});
  EXPECT_EQ(a["MARGEM_LUCRO"], db::Param{50.0});
  EXPECT_TRUE(r.price_changed);
  EXPECT_DOUBLE_EQ(r.final_cost, 8);
  ASSERT_EQ(r.changes.size(), 2u);  // the computed margin has no row
  EXPECT_EQ(r.changes[1], (json{{"field", "PRECO_VENDA"}, {"label", "Preço Venda"}, {"before", "R$ 9,00"},
                                {"after", "R$ 12,00"}}));

  // Already at the target price: written again, but nothing to show.
  auto same = compute({{"PRECO_VENDA", 10}}, {{"precoVenda", {{"mode", "set_value"}, {"value", "10,00"}}}});
  EXPECT_EQ(assigned(same)["PRECO_VENDA"], db::Param{10.0});
  EXPECT_TRUE(same.changes.empty());

  // A zero base is a note, and the note only shows when nothing else is assigned.
  auto skipped = compute({{"PRECO_VENDA", 0}}, {{"precoVenda", {{"mode", "percent"}, {"value", 5}}}});
  EXPECT_TRUE(skipped.assignments.empty());
  EXPECT_EQ(skipped.skipped_reason, "Base zerada para cálculo de venda");
  auto with_ativo = compute({{"PRECO_VENDA", 0}}, {{"precoVenda", {{"mode", "percent"}, {"value", 5}}}, {"ativo", 0}});
  EXPECT_EQ(with_ativo.assignments.size(), 1u);
  EXPECT_FALSE(with_ativo.skipped_reason);
  // Both actions are skipped, one for the zero price and one because a stock of 4 isn't negative.
  // With nothing assigned, the notes are joined with "; " in that order.
  auto two_notes = compute({{"PRECO_VENDA", 0}, {"ESTOQUE_ATUAL", 4}},
                           {{"precoVenda", {{"mode", "percent"}, {"value", 5}}}, {"zerarEstoqueNegativo", 1}});
  EXPECT_EQ(two_notes.skipped_reason, "Base zerada para cálculo de venda; Estoque não é negativo");
  // 10 minus 12 is negative, so the whole item fails. This isn't a skip note that other changes
  // could hide.
  EXPECT_FALSE(compute_bulk_item(read_bulk_snapshot({{"PRECO_VENDA", 10}}),
                                 changes({{"precoVenda", {{"mode", "fixed_delta"}, {"value", -12}}}})));
}

TEST(BulkItem, MarginWholesaleIfoodAndStock) {
  // With the flag set, the new margin replaces the sale price: cost 10 plus 30% is 13, whatever
  // the old price of 20 was.
  auto m = compute({{"PRECO_CUSTO", 10}, {"PRECO_VENDA", 20}}, {{"margemLucro", 30}, {"recalcularVendaPorMargem", 1}});
  EXPECT_EQ(assigned(m)["MARGEM_LUCRO"], db::Param{30.0});
  EXPECT_EQ(assigned(m)["PRECO_VENDA"], db::Param{13.0});
  // Without a cost there is no price to work out, so only the margin is written. As something was
  // assigned, no skip reason is given.
  auto no_cost = compute({{"PRECO_CUSTO", 0}, {"PRECO_VENDA", 20}}, {{"margemLucro", 30}, {"recalcularVendaPorMargem", 1}});
  EXPECT_EQ(no_cost.assignments.size(), 1u);
  EXPECT_FALSE(no_cost.skipped_reason);

  // The discount starts from the sale price: 19.99 less 10% is 17.991, stored as 17.99. The row
  // also carries a price as text, which the snapshot must accept.
  auto w = compute({{"PRECO_VENDA", 19.99}, {"PRECO_IFOOD", "1"}},
                   {{"precoAtacadoDescPct", 10}, {"precoIfoodAcrescimoPct", 15}});
  EXPECT_EQ(assigned(w)["PRECO_ATACADO"], db::Param{17.99});
  auto i = compute({{"PRECO_VENDA", 10}}, {{"precoIfoodAcrescimoPct", 15}});
  EXPECT_EQ(assigned(i)["PRECO_IFOOD"], db::Param{11.5});
  // Moving only the iFood price leaves price_changed false; the flag was true in the earlier test
  // where cost and sale price changed.
  EXPECT_FALSE(i.price_changed);

  auto z = compute({{"ESTOQUE_ATUAL", -2.5}}, {{"zerarEstoqueNegativo", 1}});
  EXPECT_TRUE(z.zero_negative_stock);
  EXPECT_DOUBLE_EQ(z.previous_stock, -2.5);  // the exact stock, not -3
  EXPECT_EQ(z.changes[0]["before"], "-2,500");
  EXPECT_EQ(z.changes[0]["after"], "0,000");
  EXPECT_EQ(compute({{"ESTOQUE_ATUAL", 4}}, {{"zerarEstoqueNegativo", 1}}).skipped_reason, "Estoque não é negativo");
}

// Each price lands on an exact half cent (or an exact real before "integer" and
// "end_99"), which binary arithmetic puts a hair below: 5,10 x 1,15 = 5,8649999...
TEST(BulkItem, ExactHalvesRoundAwayFromZero) {
  // Builds a price rule with its rounding spelled out, so the cases don't depend on the default
  // rounding.
  auto rule = [](std::string_view mode, double value, std::string_view rounding) {
    return json{{"mode", mode}, {"value", value}, {"rounding", rounding}};
  };
  struct Case {
    json row, actions;
    std::string column;
    double expected;
  };
  // The cases cover each way a price is computed, since any of them could lose the half cent: 0.50
  // plus 15% is 0.575 and must give 0.58, and 9.35 less 10% is 8.415 and must give 8.42. For
  // end_99, 10.00 less 80% is exactly 2 and must give 2.99; a value a hair under 2 could end at
  // 1.99.
  const Case cases[] = {
      {{{"PRECO_VENDA", 5.10}}, {{"precoVenda", rule("percent", 15, "none")}}, "PRECO_VENDA", 5.87},
      {{{"PRECO_VENDA", 0.50}}, {{"precoVenda", rule("percent", 15, "none")}}, "PRECO_VENDA", 0.58},
      {{{"PRECO_VENDA", 6.10}}, {{"precoVenda", rule("percent", 15, "none")}}, "PRECO_VENDA", 7.02},
      {{{"PRECO_CUSTO", 6.10}}, {{"precoCusto", rule("percent", 15, "none")}}, "PRECO_CUSTO", 7.02},
      {{{"PRECO_CUSTO", 6.10}}, {{"precoVenda", rule("from_cost_margin", 15, "none")}}, "PRECO_VENDA", 7.02},
      {{{"PRECO_VENDA", 12.50}}, {{"precoVenda", rule("percent", -80, "integer")}}, "PRECO_VENDA", 3.00},
      {{{"PRECO_VENDA", 10.00}}, {{"precoVenda", rule("percent", -80, "end_99")}}, "PRECO_VENDA", 2.99},
      {{{"PRECO_CUSTO", 5.10}}, {{"margemLucro", 15}, {"recalcularVendaPorMargem", 1}}, "PRECO_VENDA", 5.87},
      {{{"PRECO_VENDA", 9.35}}, {{"precoAtacadoDescPct", 10}}, "PRECO_ATACADO", 8.42},
      {{{"PRECO_VENDA", 0.50}}, {{"precoIfoodAcrescimoPct", 15}}, "PRECO_IFOOD", 0.58},
  };
  for (const auto& c : cases) {
    auto a = assigned(compute(c.row, c.actions));
    // Looking up a missing column inserts an empty value, so get_if returns null for it and the
    // assertion below stops the test before the pointer is read.
    const double* got = std::get_if<double>(&a[c.column]);
    ASSERT_NE(got, nullptr) << c.actions.dump();
    // Compared exactly, not within a tolerance, so the result must be the very double that the
    // two-decimal literal gives, with no leftover fraction.
    EXPECT_EQ(*got, c.expected) << c.row.dump() << " " << c.actions.dump();
  }
}

TEST(BulkItem, RegisterFieldRowsAndTexts) {
  // ATIVO is null in this row and is expected to read as active, so setting it to 0 shows as a
  // change from Ativo to Inativo.
  auto r = compute({{"ALIQUOTA_ICMS", 18.0}, {"CEST", "1234567"}, {"ATIVO", nullptr}, {"ID_GRUPO", 4}},
                   {{"aliquotaIcms", "18,0001"}, {"cest", "__CLEAR__"}, {"ativo", 0}, {"idGrupo", "__CLEAR__"},
                    {"idFornecedor", 9}});
  auto a = assigned(r);
  // The exact rate is written even though it looks unchanged on screen. The list of changes is for
  // display; the assignments decide what is stored.
  EXPECT_EQ(a["ALIQUOTA_ICMS"], db::Param{18.0001});
  EXPECT_EQ(a["CEST"], db::Param{std::monostate{}});
  // Rate rows compare as shown: 18,00% both sides, so no row for the rate.
  const json expected = json::array({
      {{"field", "ID_FORNECEDOR"}, {"label", "Fornecedor"}, {"before", "(sem fornecedor)"}, {"after", "#9"}},
      {{"field", "ATIVO"}, {"label", "Situação"}, {"before", "Ativo"}, {"after", "Inativo"}},
      {{"field", "ID_GRUPO"}, {"label", "Grupo"}, {"before", "#4"}, {"after", "(sem grupo)"}},
      {{"field", "CEST"}, {"label", "CEST"}, {"before", "1234567"}, {"after", "(em branco)"}},
  });
  json sorted = r.changes;
  // Both lists are sorted by label so the comparison covers the rows' content only. The labels are
  // all different, which makes the sorted order unambiguous.
  std::sort(sorted.begin(), sorted.end(), [](const json& x, const json& y) { return x["label"] < y["label"]; });
  json want = expected;
  std::sort(want.begin(), want.end(), [](const json& x, const json& y) { return x["label"] < y["label"]; });
  EXPECT_EQ(sorted, want);
  // Assignments follow the table's order, whatever the request's key order.
  std::vector<std::string_view> order;
  for (const auto& x : r.assignments) order.push_back(x.column);
  EXPECT_EQ(order, (std::vector<std::string_view>{"ATIVO", "ID_FORNECEDOR", "ID_GRUPO", "ALIQUOTA_ICMS", "CEST"}));
}

TEST(FieldRules, ChangeEntriesAndSchemaMessages) {
  json list = json::array();
  // The texts are compared as displayed, and equal texts add no entry.
  push_field_change(list, "PRECO_VENDA", "Preço Venda", "R$ 10,00", "R$ 10,00");
  EXPECT_TRUE(list.empty());
  push_field_change(list, "PRECO_VENDA", "Preço Venda", "R$ 10,00", "R$ 11,00");
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(origin_invalid_message(), "Origem da mercadoria inválida.");
  auto e = db::DbError::fb(db::ClientError::other("x"));
  // The same error passes through three wrappers that differ only in their opening words; the
  // database error's own text follows unchanged.
  EXPECT_EQ(kits_schema_error(e), "Falha ao migrar schema de kits/variações: erro Firebird: error: x");
  EXPECT_EQ(composition_schema_error(e), "Falha ao migrar schema de composição: erro Firebird: error: x");
  EXPECT_EQ(pricing_schema_error(e), "Falha ao migrar tabelas de preço: erro Firebird: error: x");
}

// ---- WHERE building -------------------------------------------------------

BulkWhere where_of(const json& filters) {
  // Builds the condition from filters alone, with no selected ids. On an unexpected refusal it
  // returns a default BulkWhere, so the comparisons that follow can still run.
  auto w = build_bulk_where(json{{"filters", filters}});
  EXPECT_TRUE(w) << filters.dump() << ": " << (w ? "" : w.error());
  return w ? *w : BulkWhere{};
}

// Takes one filter and wraps it in the array that the builder expects, so each refusal comes from
// that filter alone.
std::string where_refusal(const json& filter) {
  auto w = build_bulk_where(json{{"filters", json::array({filter})}});
  EXPECT_FALSE(w) << filter.dump();
  return w ? std::string() : w.error();
}

// value and valueTo default to null, which the builder treats as not given. That is how the
// refusal cases below reach the messages asking for a value.
json f(std::string field, std::string op, json value = nullptr, json to = nullptr) {
  return {{"field", field}, {"op", op}, {"value", value}, {"valueTo", to}};
}

TEST(BulkWhere, ConditionsPerOperatorAndKind) {
  struct Case {
    json filter;
    std::string condition;
    std::vector<db::Param> params;
  };
  // Nulls are handled per operator: ATIVO counts as 1 for eq but as 0 for lt, and neq names NULL
  // explicitly because SQL's <> never matches it. Reversed bounds are swapped, so 10 and 5 bind as
  // 5 and 10. The group list keeps 7, 9 and 12 and drops "x" and -1. The CAST gives the parameter
  // a type, which Firebird can't infer inside UPPER.
  const Case cases[] = {
      {f("preco_venda", "GTE", "10,5"), "COALESCE(PRECO_VENDA, 0) >= ?", {10.5}},
      {f("ATIVO", "eq", "1"), "COALESCE(ATIVO, 1) = ?", {int64_t{1}}},
      {f("ATIVO", "lt", "1"), "COALESCE(ATIVO, 0) < ?", {1.0}},
      {f("ID_FORNECEDOR", "neq", "4"), "(ID_FORNECEDOR IS NULL OR ID_FORNECEDOR <> ?)", {int64_t{4}}},
      {f("ID_FORNECEDOR", "eq", "4"), "ID_FORNECEDOR = ?", {int64_t{4}}},
      {f("ORIGEM_MERCADORIA", "eq", "+2"), "ORIGEM_MERCADORIA = ?", {int64_t{2}}},
      {f("NCM", "eq", " 2202 "), "UPPER(TRIM(COALESCE(NCM, ''))) = UPPER(CAST(? AS VARCHAR(8191)))", {std::string("2202")}},
      {f("DESCRICAO", "contains", "caf"), "UPPER(COALESCE(DESCRICAO, '')) LIKE UPPER(CAST(? AS VARCHAR(8191)))", {std::string("%caf%")}},
      {f("DESCRICAO", "starts_with", "ca"), "UPPER(TRIM(COALESCE(DESCRICAO, ''))) LIKE UPPER(CAST(? AS VARCHAR(8191)))",
       {std::string("ca%")}},
      {f("PRECO_CUSTO", "between", "10", "5"), "COALESCE(PRECO_CUSTO, 0) BETWEEN ? AND ?", {5.0, 10.0}},
      {f("ID_GRUPO", "is_blank"), "ID_GRUPO IS NULL", {}},
      {f("CFOP_INTERNO", "is_blank"), "(CFOP_INTERNO IS NULL OR TRIM(CFOP_INTERNO) = '')", {}},
      {f("CEST", "is_not_blank"), "(CEST IS NOT NULL AND TRIM(CEST) <> '')", {}},
      {f("ESTOQUE_ATUAL", "below_min"), "COALESCE(ESTOQUE_ATUAL, 0) < COALESCE(ESTOQUE_MINIMO, 0)", {}},
      {f("ID_GRUPO", "eq_tree", "7,9, 12,x,-1"), "ID_GRUPO IN (?, ?, ?)", {int64_t{7}, int64_t{9}, int64_t{12}}},
  };
  for (const auto& c : cases) {
    auto w = where_of(json::array({c.filter}));
    EXPECT_EQ(w.condition, c.condition) << c.filter.dump();
    // The values must be in the order of the question marks in the condition, as they are bound by
    // position.
    EXPECT_EQ(w.params, c.params) << c.filter.dump();
    EXPECT_TRUE(w.has_filter);
  }
  // The operator "any", an empty field, an empty operator and an entry that isn't an object are
  // all passed over. The condition becomes 1 = 1, which keeps the SQL valid but matches every row,
  // so has_filter must say that nothing was narrowed down.
  auto none = where_of(json::array({f("NCM", "any", "1"), f("", "eq", "1"), f("NCM", ""), json(3)}));
  EXPECT_EQ(none.condition, "1 = 1");
  EXPECT_FALSE(none.has_filter);
  auto two = where_of(json::array({f("ATIVO", "eq", "1"), f("NCM", "is_blank")}));
  EXPECT_EQ(two.condition, "COALESCE(ATIVO, 1) = ? AND (NCM IS NULL OR TRIM(NCM) = '')");
}

TEST(BulkWhere, RefusalTexts) {
  // The order of the checks shows in the messages. A field that isn't allowed is reported before a
  // bad operator, and a missing search text before the complaint that the field is numeric. Field
  // names are quoted in capitals and operators in lower case. ESTOQUE_MINIMO can't be filtered on,
  // although the below_min condition uses that column itself.
  const std::pair<json, std::string> cases[] = {
      {f("PRECO_ATACADO", "eq", "1"), "Campo de filtro não permitido: PRECO_ATACADO"},
      {f("preco_atacado", "nope", "1"), "Campo de filtro não permitido: PRECO_ATACADO"},
      {f("NCM", "LIKE", "1"), "Operador de filtro inválido: like"},
      {f("PRECO_VENDA", "gte", "1.234,50"), "Valor numérico inválido no filtro de PRECO_VENDA."},
      {f("ORIGEM_MERCADORIA", "eq", "2.0"), "Valor inteiro inválido no filtro de ORIGEM_MERCADORIA."},
      {f("NCM", "eq"), "Informe o valor do filtro para NCM."},
      {f("NCM", "gt", "1"), "Operador numérico não se aplica ao campo NCM."},
      {f("PRECO_VENDA", "gt"), "Informe o número do filtro para PRECO_VENDA."},
      {f("PRECO_CUSTO", "contains"), "Informe o texto de busca para PRECO_CUSTO."},
      {f("PRECO_CUSTO", "contains", "1"), "Operador 'contém' não se aplica ao campo numérico PRECO_CUSTO."},
      {f("PRECO_CUSTO", "starts_with", "1"), "Operador 'começa com' não se aplica ao campo numérico PRECO_CUSTO."},
      {f("NCM", "starts_with"), "Informe o prefixo de busca para NCM."},
      {f("NCM", "between", "1", "2"), "Operador 'entre' só se aplica a campos numéricos (NCM)."},
      {f("PRECO_VENDA", "between"), "Informe o valor inicial para PRECO_VENDA."},
      {f("PRECO_VENDA", "between", "x"), "Valor inicial inválido para PRECO_VENDA."},
      {f("PRECO_VENDA", "between", "1"), "Informe o valor final para PRECO_VENDA."},
      {f("PRECO_VENDA", "between", "1", "y"), "Valor final inválido para PRECO_VENDA."},
      {f("ESTOQUE_MINIMO", "below_min"), "Campo de filtro não permitido: ESTOQUE_MINIMO"},
      {f("PRECO_VENDA", "below_min"), "Filtro 'abaixo do mínimo' só se aplica ao campo Estoque Atual."},
      {f("ID_FORNECEDOR", "eq_tree", "1"), "Operador 'grupo e subgrupos' só se aplica ao campo Grupo de Produtos."},
      {f("ID_GRUPO", "eq_tree"), "Selecione o grupo para o filtro."},
      {f("ID_GRUPO", "eq_tree", "abc"), "Valor de grupo inválido no filtro."},
  };
  for (const auto& [filter, message] : cases) EXPECT_EQ(where_refusal(filter), message) << filter.dump();
}

// Firebird limits the length of an IN list, so the ids are split into groups of up to 1000 joined
// with OR. The parentheses around the groups are needed because AND binds tighter; without them
// the filter would apply to the last group only.
TEST(BulkWhere, SelectedIdsAreChunked) {
  json ids = json::array();
  for (int i = 1; i <= 2500; ++i) ids.push_back(i);
  ids.push_back(5);   // repeated
  ids.push_back(-1);  // dropped
  ids.push_back("x");
  auto w = build_bulk_where(json{{"selectedIds", ids}, {"filters", json::array({f("ATIVO", "eq", "1")})}});
  ASSERT_TRUE(w);
  // Of 2503 entries, the repeated 5, the -1 and the text are dropped, leaving 2500 ids plus one
  // value for the ATIVO filter.
  EXPECT_EQ(w->params.size(), 2501u);
  std::string thousand = "?";
  for (int i = 1; i < 1000; ++i) thousand += ",?";
  std::string five_hundred = "?";
  for (int i = 1; i < 500; ++i) five_hundred += ",?";
  EXPECT_EQ(w->condition, "(ID IN (" + thousand + ") OR ID IN (" + thousand + ") OR ID IN (" + five_hundred +
                              ")) AND COALESCE(ATIVO, 1) = ?");
  // The id values come before the filter values, matching the order of the two parts of the
  // condition.
  EXPECT_EQ(w->params.front(), db::Param{int64_t{1}});

  json many = json::array();
  for (int i = 1; i <= 5001; ++i) many.push_back(i);
  EXPECT_EQ(build_bulk_where(json{{"selectedIds", many}}).error(), "Selecione no máximo 5000 itens por operação.");
  // Removing one entry leaves exactly 5000, which is still accepted, so the limit is inclusive.
  many.erase(many.end() - 1);
  EXPECT_TRUE(build_bulk_where(json{{"selectedIds", many}}));
}

TEST(BulkPermission, Matrix) {
  const std::string denied = "A alteração em massa exige perfil Administrador ou permissão de Configuração + Produtos.";
  const std::string login = "Autenticação obrigatória para alteração em massa.";
  // The nested form of the products permission, which can stand in for the flat permCadastro flag.
  const json tree_on = {{"gestao", {{"cadastros", {{"produtos", true}}}}}};
  struct Case {
    json user;
    std::optional<std::string> refusal;
  };
  // An administrator passes on the profile alone, with spaces and capitals ignored, even if
  // permCadastro is false. Others need permConfig together with permCadastro or the tree.
  // permConfig must be a real true: the number 1 is denied. An id of 0 counts as not logged in,
  // whatever the profile, while the text "7" is read as 7.
  const Case cases[] = {
      {nullptr, login},
      {{{"id", 0}, {"privilegio", "Administrador"}}, login},
      {{{"id", "7"}, {"privilegio", " ADMIN "}}, std::nullopt},
      {{{"id", 7}, {"privilegio", "Vendedor"}}, denied},
      {{{"id", 7}, {"permConfig", true}}, denied},
      {{{"id", 7}, {"permConfig", true}, {"permCadastro", true}}, std::nullopt},
      {{{"id", 7}, {"permConfig", true}, {"permCadastro", false}}, denied},
      {{{"id", 7}, {"permConfig", 1}, {"permCadastro", true}}, denied},
      {{{"id", 7}, {"permConfig", true}, {"permissoes", tree_on}}, std::nullopt},
      {{{"id", 7}, {"permCadastro", true}, {"permissoes", tree_on}}, denied},
      {{{"id", 7}, {"privilegio", "administrador"}, {"permCadastro", false}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = check_bulk_permission(json{{"user", c.user}});
    if (c.refusal) {
      EXPECT_EQ(r.error(), *c.refusal) << c.user.dump();
    } else {
      // A granted check returns the user's id, so this also fails if permission is given under a
      // different id.
      EXPECT_EQ(r, 7) << c.user.dump();
    }
  }
}

}  // namespace
}  // namespace qv::catalog
