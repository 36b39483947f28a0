/*
 * Holds the built-in NCM tax rules and moves rules between the cloud service, the
 * FISCAL_NCM_REGRAS table and memory. Reading prefers the table and falls back to the built-in
 * list, which it also writes back when the table was read and gave no rule. Synchronising
 * downloads a list, turns it into rules with defaults for absent members, and stores it through
 * the same save_ncm_rules that does the seeding. That upsert on the prefix is the one place here
 * that writes rules, so seeding and synchronising can be repeated without doubling rows.
 */
#include "fiscal/catalogue/ncm_rules.hpp"

#include <limits>

#include "common/text.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "fiscal/catalogue/fiscal_cloud.hpp"
#include "fiscal/fiscal_schema.hpp"
#include "fiscal/catalogue/fiscal_text.hpp"

namespace qv::fiscal {

namespace {

// The values a block of built-in rows has in common. The groups below are filled by position, so a
// new or moved field has to be followed in each initializer.
struct Group {
  const char* categoria;
  bool tem_st;
  bool tem_is;
  const char* cst_pis_cofins;  // nullptr: none
  const char* cst_ibs_cbs;
  const char* cclass_trib;  // nullptr: per row
  double reducao;
};

struct Row {
  const char* prefix;
  const char* cest;  // nullptr: none
  const char* descricao;
  const char* cclass = nullptr;
};

// Joins the group's shared values with each row's own and appends one rule per row. A null CEST or
// PIS/COFINS code leaves the optional empty instead of storing an empty text.
void add(std::vector<NcmRule>& out, const Group& g, std::initializer_list<Row> rows) {
  for (const Row& r : rows) {
    NcmRule rule;
    rule.ncm_prefixo = r.prefix;
    if (r.cest) rule.cest = r.cest;
    rule.categoria = g.categoria;
    rule.tem_st = g.tem_st;
    if (g.cst_pis_cofins) rule.cst_pis_cofins = g.cst_pis_cofins;
    rule.cst_ibs_cbs = g.cst_ibs_cbs;
    // The row's class wins over the group's. One of the two has to be set, because a null pointer
    // cannot be assigned to a std::string.
    rule.cclass_trib = r.cclass ? r.cclass : g.cclass_trib;
    rule.reducao_rtc = g.reducao;
    rule.tem_is = g.tem_is;
    rule.descricao_regra = r.descricao;
    // The built-in list is version 2, while a rule from the cloud that states no version gets 1.
    rule.versao = 2;
    out.push_back(std::move(rule));
  }
}

// An absent text is bound as the empty alternative of the parameter, which keeps it distinct from
// an empty string.
db::Param optional_text(const std::optional<std::string>& v) {
  return v ? db::Param(*v) : db::Param(std::monostate{});
}

// Turns a blank column into none, so that callers can test the optional alone.
std::optional<std::string> non_blank(std::string s) {
  std::string t(common::trim_unicode_ws(s));
  if (t.empty()) return std::nullopt;
  return t;
}

// A member of another type counts as missing: a number under a text key gives the fallback, not
// its digits.
std::string text_member(const json& o, const char* key, std::string fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<std::string> optional_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it != o.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// Takes a JSON true and nothing else; the number 1 or the text "true" reads as false.
bool flag_member(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// An integer JSON number as a 32-bit integer, else the fallback.
int32_t int32_member(const json& o, const char* key, int32_t fallback) {
  // The library reports unsigned values as integers too, so the stored kind is asked before
  // reading. A value written as 2.0 is a floating-point number and gives the fallback.
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return fallback;
  return it->is_number_unsigned() ? static_cast<int32_t>(it->get<uint64_t>()) : static_cast<int32_t>(it->get<int64_t>());
}

}  // namespace

std::vector<NcmRule> builtin_ncm_rules() {
  std::vector<NcmRule> out;
  // The groups below add 13, 3, 3, 2, 2, 26, 17 and 1 rows, 67 in all. The number is just a
  // capacity, but the header states the same count and changes with it. No prefix appears twice;
  // in the table the upsert would merge a repeated one, the later row replacing the earlier.
  out.reserve(67);
  const Group mono{"MONOFASICO_ST", true, false, "04", "000", "000001", 0};
  add(out, mono,
      {{"2201", "0300100", "Águas minerais e gaseificadas (PIS/COFINS Monofásico + ICMS-ST)"},
       {"2710", "0600100", "Combustíveis e lubrificantes (Monofásico + ICMS-ST)"},
       {"3303", "2000700", "Perfumes e águas-de-colônia (PIS/COFINS Monofásico + ST)"},
       {"3304", "2000800", "Produtos de beleza e maquiagem (PIS/COFINS Monofásico + ST)"},
       {"3305", "2001700", "Preparações capilares / shampoos (PIS/COFINS Monofásico + ST)"},
       {"3307", "2002800", "Desodorantes e preparações de barbear (PIS/COFINS Monofásico + ST)"},
       {"4011", "1600100", "Pneumáticos novos de borracha (PIS/COFINS Monofásico + ICMS-ST)"},
       {"8409", "0100100", "Partes de motores / autopeças (PIS/COFINS Monofásico + ICMS-ST)"},
       {"8507", "0105300", "Baterias automotivas (PIS/COFINS Monofásico + ICMS-ST)"},
       {"8511", "0105400", "Aparelhos de ignição / autopeças (PIS/COFINS Monofásico + ICMS-ST)"},
       {"8708", "0107500", "Partes e acessórios de veículos automóveis (Monofásico + ICMS-ST)"},
       {"2711", "0601100", "Gás GLP / Gás natural (PIS/COFINS Monofásico + ICMS-ST + ANP)"},
       {"2207", "0600101", "Álcool etílico / Etanol combustível (PIS/COFINS Monofásico + ICMS-ST + ANP)"}});
  // Differs from the group above in tem_is alone, the selective tax flag.
  const Group mono_is{"MONOFASICO_ST", true, true, "04", "000", "000001", 0};
  add(out, mono_is,
      {{"2202", "0301000", "Refrigerantes e bebidas açucaradas (Monofásico + ST + atenção Imposto Seletivo LC 214/2025)"},
       {"2203", "0302100", "Cervejas de malte (Monofásico + ST + Imposto Seletivo LC 214/2025)"},
       {"2402", "0400100", "Cigarros e fumos (ICMS-ST + Imposto Seletivo LC 214/2025)"}});
  // The group has no class of its own because its rows need two: 200009 for the medicines and
  // 200014 for oral hygiene. A row added here without a fourth value would leave add() with no
  // class at all.
  const Group mono_60{"MONOFASICO_ST", true, false, "04", "200", nullptr, 60};
  add(out, mono_60,
      {{"3003", "1300100", "Medicamentos não dosados (Monofásico + ST + Redução 60% LC 214/2025)", "200009"},
       {"3004", "1300100", "Medicamentos dosados (Monofásico + ST + Redução 60% LC 214/2025)", "200009"},
       {"3306", "2002300", "Higiene bucal e dentária (Monofásico + ST + Redução 60% higiene LC 214/2025)", "200014"}});
  add(out, {"ST_SELETIVO", true, true, "01", "000", "000001", 0},
      {{"2204", "0202400", "Vinhos de uvas frescas (ICMS-ST + Imposto Seletivo LC 214/2025)"},
       {"2208", "0200100", "Destilados e bebidas alcoólicas (ICMS-ST + Imposto Seletivo LC 214/2025)"}});
  add(out, {"ST_REDUCAO60", true, false, "01", "200", "200014", 60},
      {{"3401", "2003400", "Sabões e sabonetes (ICMS-ST + Redução 60% higiene pessoal LC 214/2025)"},
       {"9619", "2004800", "Absorventes e fraldas higiênicas (ICMS-ST + Redução 60%/Alíquota Zero LC 214/2025)"}});
  // Prefixes need not be four digits long. Heading 1905 is split this way: 19059090 belongs to
  // this group and 190531 to the ST group below, and neither is a prefix of the other, so the two
  // treatments do not overlap.
  add(out, {"CESTA_BASICA_RTC", false, false, "06", "200", "200003", 100},
      {{"1006", nullptr, "Arroz (PIS/COFINS Alíquota Zero + Cesta Básica Nacional 0% LC 214/2025)"},
       {"0713", nullptr, "Feijão e leguminosas secas (PIS/COFINS Zero + Cesta Básica 0% LC 214/2025)"},
       {"0401", nullptr, "Leite fluido (PIS/COFINS Alíquota Zero + Cesta Básica Nacional 0% LC 214/2025)"},
       {"0402", nullptr, "Leite em pó e lácteos básicos (PIS/COFINS Zero + Cesta Básica 0%)"},
       {"0405", nullptr, "Manteiga (PIS/COFINS Alíquota Zero + Cesta Básica Nacional 0% LC 214/2025)"},
       {"0407", nullptr, "Ovos de aves (PIS/COFINS Alíquota Zero + Cesta Básica Nacional 0% LC 214/2025)"},
       {"0901", nullptr, "Café torrado e moído (PIS/COFINS Alíquota Zero + Cesta Básica Nacional 0%)"},
       {"1101", nullptr, "Farinha de trigo (PIS/COFINS Alíquota Zero + Cesta Básica Nacional 0%)"},
       {"1102", nullptr, "Farinha de milho / cereais (PIS/COFINS Zero + Cesta Básica Nacional 0%)"},
       {"1106", nullptr, "Farinha de mandioca (PIS/COFINS Alíquota Zero + Cesta Básica Nacional 0%)"},
       {"1507", nullptr, "Óleo de soja (PIS/COFINS Alíquota Zero + Cesta Básica Nacional 0%)"},
       {"1517", nullptr, "Margarina (PIS/COFINS Alíquota Zero + Cesta Básica Nacional 0%)"},
       {"1701", nullptr, "Açúcar (PIS/COFINS Alíquota Zero + Cesta Básica Nacional 0% LC 214/2025)"},
       {"1902", nullptr, "Massas alimentícias secas (PIS/COFINS Zero + Cesta Básica Nacional 0%)"},
       {"19059090", nullptr, "Pão comum / francês (PIS/COFINS Zero + Cesta Básica Nacional 0%)"},
       {"2501", nullptr, "Sal de cozinha (Cesta Básica Nacional 0% LC 214/2025)"},
       {"0201", nullptr, "Carnes bovinas frescas/refrigeradas (PIS/COFINS Zero + Cesta Básica 0%)"},
       {"0202", nullptr, "Carnes bovinas congeladas (PIS/COFINS Zero + Cesta Básica 0%)"},
       {"0203", nullptr, "Carnes suínas (PIS/COFINS Zero + Cesta Básica 0% LC 214/2025)"},
       {"0207", nullptr, "Carnes de aves / frango (PIS/COFINS Zero + Cesta Básica 0% LC 214/2025)"},
       {"0701", nullptr, "Hortifrúti — Batatas (PIS/COFINS Zero + Alíquota Zero LC 214/2025)"},
       {"0702", nullptr, "Hortifrúti — Tomates (PIS/COFINS Zero + Alíquota Zero LC 214/2025)"},
       {"0703", nullptr, "Hortifrúti — Cebolas e alhos (PIS/COFINS Zero + Alíquota Zero LC 214/2025)"},
       {"0803", nullptr, "Hortifrúti — Bananas (PIS/COFINS Zero + Alíquota Zero LC 214/2025)"},
       {"0805", nullptr, "Hortifrúti — Cítricos (PIS/COFINS Zero + Alíquota Zero LC 214/2025)"},
       {"0808", nullptr, "Hortifrúti — Maçãs e peras (PIS/COFINS Zero + Alíquota Zero LC 214/2025)"}});
  // The null stands for no PIS/COFINS code: these rules speak of substitution and leave
  // cst_pis_cofins empty, which is saved and read back as none.
  add(out, {"ST", true, false, nullptr, "000", "000001", 0},
      {{"3208", "2400100", "Tintas e vernizes (ICMS-ST Convênio 142/2018)"},
       {"3209", "2400100", "Tintas e vernizes à base de água (ICMS-ST Convênio 142/2018)"},
       {"2523", "0500100", "Cimentos hidráulicos (ICMS-ST Convênio 142/2018)"},
       {"8539", "0900100", "Lâmpadas e tubos elétricos / LED (ICMS-ST Convênio 142/2018)"},
       {"8506", "0900500", "Pilhas e baterias elétricas (ICMS-ST Convênio 142/2018)"},
       {"3402", "1100400", "Detergentes e produtos de limpeza (ICMS-ST Convênio 142/2018)"},
       {"3808", "1100100", "Desinfetantes, inseticidas e saneantes (ICMS-ST Convênio 142/2018)"},
       {"4818", "2004300", "Papel higiênico, papel toalha e guardanapos (ICMS-ST Convênio 142/2018)"},
       {"2105", "2300100", "Sorvetes e picolés (ICMS-ST Convênio 142/2018)"},
       {"1806", "1700300", "Chocolates e preparações de cacau (ICMS-ST Convênio 142/2018)"},
       {"1704", "1709900", "Balas, caramelos, confeitos e gomas de mascar (ICMS-ST Convênio 142/2018)"},
       {"190531", "1705300", "Biscoitos e bolachas doces (ICMS-ST Convênio 142/2018)"},
       {"2009", "1701000", "Sucos e néctares de frutas (ICMS-ST Convênio 142/2018)"},
       {"23091000", "2200100", "Rações para cães e gatos (ICMS-ST Convênio 142/2018)"},
       {"851713", "2105301", "Smartphones e telefones celulares (ICMS-ST Convênio 142/2018)"},
       {"847130", "2102800", "Notebooks e computadores portáteis (ICMS-ST Convênio 142/2018)"},
       {"8544", "1200700", "Fios, cabos elétricos e cabos USB/HDMI (ICMS-ST Convênio 142/2018)"}});
  add(out, {"IMUNE_LIVROS", false, false, "06", "410", "410001", 100},
      {{"4901", nullptr, "Livros e impressos (Imunidade Art. 150 VI d CF + PIS/COFINS Zero)"}});
  return out;
}

// Reads the whole table into memory. No valid pool, no connection or a failed query each give the
// built-in list without writing anything; the seeding at the end is reached after a successful
// read alone.
std::vector<NcmRule> load_ncm_rules(const db::DbPool& pool) {
  if (!pool.valid()) return builtin_ncm_rules();
  std::vector<NcmRule> out;
  {
    // Declared inside the block so that it is gone before save_ncm_rules asks the same pool for a
    // connection of its own; otherwise seeding would need two at once.
    auto conn = db::get_connection(pool);
    if (!conn) return builtin_ncm_rules();
    auto rows = conn->conn().query(
        "SELECT NCM_PREFIXO, CEST, CATEGORIA, TEM_ST, CST_PIS_COFINS, CST_IBS_CBS, CCLASS_TRIB, REDUCAO_RTC, TEM_IS, "
        "DESCRICAO_REGRA, VERSAO FROM FISCAL_NCM_REGRAS");
    // Returning here keeps a failed read apart from an empty table. Falling through would write
    // the built-in list over rows that merely could not be read.
    if (!rows) {
      // A connection error marks the connection broken, so that it is not handed on as a working
      // one; an error in the statement itself leaves it usable.
      if (db::is_connection_error(rows.error())) conn->mark_broken();
      return builtin_ncm_rules();
    }
    // Every text column is trimmed, because a blank kept at the end of a prefix would stop it from
    // matching an NCM.
    auto text = [](const db::ResultRow& r, std::size_t i) {
      return std::string(common::trim_unicode_ws(rows::row_col_text(r, i)));
    };
    for (const auto& r : *rows) {
      NcmRule rule;
      rule.ncm_prefixo = text(r, 0);
      // A row without a prefix cannot be matched to anything. A table holding such rows alone
      // counts as empty and is seeded.
      if (rule.ncm_prefixo.empty()) continue;
      rule.cest = non_blank(text(r, 1));
      rule.categoria = text(r, 2);
      // Flags are stored as the integers 0 and 1, as save_ncm_rules writes them; any other
      // non-zero value also reads as true.
      rule.tem_st = rows::row_col_i64(r, 3) != 0;
      rule.cst_pis_cofins = non_blank(text(r, 4));
      rule.cst_ibs_cbs = text(r, 5);
      rule.cclass_trib = text(r, 6);
      rule.reducao_rtc = rows::row_col_f64(r, 7);
      rule.tem_is = rows::row_col_i64(r, 8) != 0;
      rule.descricao_regra = text(r, 9);
      rule.versao = static_cast<int32_t>(rows::row_col_i64(r, 10));
      out.push_back(std::move(rule));
    }
  }
  // One usable row is enough for the table to replace the built-in list as a whole. The two are
  // not merged, so a prefix missing from the table has no rule even if the built-in list knows it.
  if (!out.empty()) return out;
  // Read and found empty: the first reader seeds the table. A failed seed
  // writes nothing, and the next reader tries again.
  auto builtin = builtin_ncm_rules();
  (void)save_ncm_rules(pool, builtin);
  return builtin;
}

// Runs one upsert per rule inside a single transaction. Rows whose prefix is not in the list stay
// as they are, so this adds and replaces but does not delete. An empty list succeeds with 0.
std::expected<std::size_t, std::string> save_ncm_rules(const db::DbPool& pool, const std::vector<NcmRule>& rules) {
  auto r = db::with_transaction(pool, db::READ_COMMITTED_TX_OPTIONS, [&](db::Tx& tx) -> db::ClientResult<void> {
    for (const NcmRule& rule : rules) {
      // The parameters go in by position and must keep the order of the columns named in the
      // statement. Flags are sent as integers, and the description is cut to 220 characters, so a
      // longer text does not make the whole save fail.
      std::vector<db::Param> p{rule.ncm_prefixo,
                               optional_text(rule.cest),
                               rule.categoria,
                               int64_t{rule.tem_st ? 1 : 0},
                               optional_text(rule.cst_pis_cofins),
                               rule.cst_ibs_cbs,
                               rule.cclass_trib,
                               rule.reducao_rtc,
                               int64_t{rule.tem_is ? 1 : 0},
                               common::first_chars(rule.descricao_regra, 220),
                               int64_t{rule.versao}};
      // MATCHING compares the prefix: a second save of 2203 updates its row and sets each of the
      // other ten columns, including those that are now empty.
      auto e = tx.exec(
          "UPDATE OR INSERT INTO FISCAL_NCM_REGRAS (NCM_PREFIXO, CEST, CATEGORIA, TEM_ST, CST_PIS_COFINS, "
          "CST_IBS_CBS, CCLASS_TRIB, REDUCAO_RTC, TEM_IS, DESCRICAO_REGRA, VERSAO) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) MATCHING (NCM_PREFIXO)",
          p);
      // The first failing rule ends the loop, and handing its error to with_transaction is what
      // makes the earlier rules be undone too.
      if (!e) return std::unexpected(std::move(e.error()));
    }
    return {};
  });
  if (!r) return std::unexpected(db::db_error_message(r.error()));
  // The number of rules handed in, not of rows changed: a list with the same prefix twice counts 2
  // but leaves one row.
  return rules.size();
}

// Works in the order schema, download, parse, save. Nothing is written to the rules table until
// the whole answer has been read, so a lost connection or a malformed answer leaves the present
// rules in force.
std::expected<json, std::string> sync_ncm_rules(const db::DbPool& pool, std::chrono::milliseconds connect_timeout,
                                                std::chrono::milliseconds total_timeout) {
  // Done before the request, so that a database that cannot take the rules is reported without
  // waiting for the network.
  if (auto s = ensure_fiscal_schema(pool); !s) return std::unexpected(s.error());
  auto client = fiscal_http_client(connect_timeout, total_timeout);
  if (!client) return std::unexpected(client.error());
  auto reply = client->get(fiscal_cloud_base_url() + "/api/v1/desktop/fiscal/ncm-rules");
  if (!reply) return std::unexpected("Não foi possível conectar ao servidor Quintavelor para atualizar regras NCM: " + reply.error());
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected("O servidor Quintavelor retornou HTTP " + std::to_string(reply->status) + " ao sincronizar regras NCM.");
  json body;
  try {
    // The parser throws on malformed text, and this function reports errors by value. A 204 with
    // an empty body passes the status test and ends up here, since an empty text is not valid
    // JSON.
    body = json::parse(reply->body);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("Resposta inválida do servidor Quintavelor ao sincronizar regras NCM: ") + e.what());
  }
  // The order of the tests matters: body["rules"] throws on an array and inserts a null member
  // into an object that lacks the key, so it is reached after both cases are excluded.
  if (!body.is_object() || !body.contains("rules") || !body["rules"].is_array())
    return std::unexpected("Lista de regras NCM ausente na resposta do servidor Quintavelor.");
  std::vector<NcmRule> rules;
  for (const json& e : body["rules"]) {
    // An unusable entry is skipped on its own and does not spoil the rest. The prefix is the one
    // member an entry must have; the others get defaults equal to those of NcmRule.
    if (!e.is_object()) continue;
    auto prefix = optional_member(e, "ncmPrefixo");
    if (!prefix) continue;
    NcmRule rule;
    rule.ncm_prefixo = std::string(common::trim_unicode_ws(*prefix));
    if (rule.ncm_prefixo.empty()) continue;
    // An empty text is kept as such here and saved; load_ncm_rules later reads it back as none.
    rule.cest = optional_member(e, "cest");
    rule.categoria = text_member(e, "categoria", "NORMAL");
    rule.tem_st = flag_member(e, "temSt");
    rule.cst_pis_cofins = optional_member(e, "cstPisCofins");
    rule.cst_ibs_cbs = text_member(e, "cstIbsCbs", "000");
    rule.cclass_trib = text_member(e, "cClassTrib", "000001");
    auto red = e.find("reducaoRtc");
    // Accepts 60 and 60.0 alike; a text such as "60" counts as no reduction.
    rule.reducao_rtc = red != e.end() && red->is_number() ? red->get<double>() : 0.0;
    rule.tem_is = flag_member(e, "temIs");
    rule.descricao_regra = text_member(e, "descricaoRegra", "");
    rule.versao = int32_member(e, "versao", 1);
    rules.push_back(std::move(rule));
  }
  auto saved = save_ncm_rules(pool, rules);
  if (!saved) return std::unexpected(saved.error());
  // "synced" leaves out the skipped entries: ten received with two lacking a prefix report 8. An
  // answer with an empty list is a success with 0.
  return json{{"success", true}, {"synced", *saved}, {"version", int32_member(body, "version", 1)}};
}

}  // namespace qv::fiscal
