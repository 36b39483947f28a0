// Turns the official reference tables in data/fiscal into the seven
// documents the fiscal catalogue embeds, checks them, gzips each into one
// member named after its document (time stamp zero, so builds are
// reproducible) and writes the assembly and C++ that carry them.
//
//   fiscal_catalog_builder <data-dir> <out-dir>
//
// Any fault in the data (a code of the wrong length, a code given twice, a
// cClassTrib the table lacks) fails the build: a damaged table must never
// reach a shop.

#include <zlib.h>

#include "gzip_member.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Every check in the builders ends here. The non-zero exit status is what makes the build step
// fail, and [[noreturn]] lets callers use an iterator straight after the check that guards it.
// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void die(const std::string& why) {
  std::cerr << "fiscal_catalog_builder: " << why << "\n";
  std::exit(1);
}

// Binary mode keeps the bytes as they are, so read_csv sees CRLF pairs itself. An empty file gives
// an empty string, which read_csv rejects and the JSON parser throws on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("não foi possível ler " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode matters because the same function writes gzip members, which must land byte for
// byte. Truncation keeps a shorter document from leaving the tail of a previous build behind it.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) die("não foi possível gravar " + p.string());
}

// Reduces a punctuated code to its bare digits, so "0101.21.00" becomes "01012100". It drops
// everything else silently, so a caller that needs an exact length has to check it afterwards with
// expect_digits.
std::string digits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// Strips only the four ASCII blanks from the ends. Bytes of multi-byte UTF-8 characters never
// match them, so accented text stays whole.
std::string trim(std::string_view s) {
  auto ws = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// RFC 4180 records with a header row, as maps from column name to cell.
std::vector<std::map<std::string, std::string>> read_csv(const fs::path& p) {
  // A single pass over the bytes with one state flag, quoted. Inside quotes, commas and line
  // breaks are plain text, so one record may span several lines. Cells come back untrimmed;
  // callers trim the ones they need to.
  std::string text = read_file(p);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // A doubled quote inside a quoted cell stands for one quote, and the extra ++i skips its
      // twin. For "a""b" the cell becomes a"b; without the look-ahead the second quote would close
      // the cell early.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') cell += '"', ++i;
      else if (c == '"') quoted = false;
      else cell += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      // The clear after the move is needed: a moved-from string is valid but its content is
      // unspecified, and the next cell is built by appending to it.
      row.push_back(std::move(cell)), cell.clear();
    } else if (c == '\n' || c == '\r') {
      // CRLF counts as one line end. Without this skip, the line feed would add an empty record
      // after each row.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(cell)), cell.clear();
      rows.push_back(std::move(row)), row.clear();
    } else {
      cell += c;
    }
  }
  // Picks up a last record that has no line break after it. When the file does end with a break,
  // both cell and row are empty and nothing is added.
  if (!cell.empty() || !row.empty()) row.push_back(std::move(cell)), rows.push_back(std::move(row));
  if (rows.empty()) die(p.string() + ": vazio");
  std::vector<std::map<std::string, std::string>> out;
  for (size_t r = 1; r < rows.size(); ++r) {
    // A blank line parses as one empty cell, so it is skipped rather than returned as a record
    // whose columns are all empty.
    if (rows[r].size() == 1 && rows[r][0].empty()) continue;
    std::map<std::string, std::string> m;
    // The header decides the columns: a short row is filled with empty strings and surplus cells
    // are dropped. Every map therefore holds every header name, and the callers' row.at() throws
    // only when the sheet lacks the column altogether.
    for (size_t c = 0; c < rows[0].size(); ++c) m[rows[0][c]] = c < rows[r].size() ? rows[r][c] : "";
    out.push_back(std::move(m));
  }
  return out;
}

// A title of the nomenclature as the catalogue shows it: no level dashes,
// no markup (its text kept), no closing colon.
std::string clean_title(std::string s) {
  // The order of the steps matters. Tags go first, so that dashes or a colon next to markup end up
  // at the edges, where the later steps look for them. "-- <i>Gallus</i>:" becomes "-- Gallus:",
  // then "Gallus:", then "Gallus". A "<" with no ">" after it is kept as text, and dashes inside
  // the title stay.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      size_t end = s.find('>', i);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    out += s[i];
  }
  out = trim(out);
  size_t k = 0;
  while (k < out.size() && (out[k] == '-' || out[k] == ' ')) ++k;
  out = out.substr(k);
  while (!out.empty() && (out.back() == ':' || out.back() == ' ')) out.pop_back();
  return out;
}

// Checks both length and content: "12a4" has the right length for 4, but its digits are "124", so
// it fails too. An empty code fails for any len above zero, which callers rely on to reject
// missing values.
void expect_digits(const std::string& what, const std::string& code, size_t len) {
  if (code.size() != len || digits(code) != code)
    die(what + " com tamanho errado: \"" + code + "\" (esperado " + std::to_string(len) + " dígitos)");
}

// ------------------------------------------------------------------ ncm.json

ojson build_ncm(const fs::path& dir) {
  auto src = nlohmann::json::parse(read_file(dir / "siscomex_nomenclatura_ncm_vigente_2026-08-13.json"));
  // Holds every level of the nomenclature in one map, so the ancestors of a code are found by
  // looking up its leading digits. Being sorted, it also fixes the order of chapters and positions
  // in the output.
  std::map<std::string, std::string> titles;  // digits -> cleaned title
  std::vector<std::pair<std::string, std::string>> leaves;  // code, end date
  for (const auto& n : src.at("Nomenclaturas")) {
    std::string code = digits(n.at("Codigo").get<std::string>());
    // Uniqueness is tested on the bare digits, so two spellings of one code that differ only in
    // punctuation count as a repeat.
    if (!titles.emplace(code, clean_title(n.at("Descricao").get<std::string>())).second)
      die("NCM repetido: " + code);
    // Only full 8-digit codes become items; shorter ones serve as titles for them. Leaves keep the
    // order of the source file.
    if (code.size() == 8) leaves.emplace_back(code, n.at("Data_Fim").get<std::string>());
  }
  ojson chapters = ojson::object(), positions = ojson::object(), items = ojson::array();
  for (const auto& [code, title] : titles) {
    if (code.size() == 2) chapters[code] = title;
    if (code.size() == 4) positions[code] = title;
  }
  // Runs after all titles are collected, so a leaf finds its ancestors wherever they stand in the
  // source.
  for (const auto& [code, end] : leaves) {
    std::string description;
    if (!titles.contains(code.substr(0, 4))) {
      description = titles[code];
    } else {
      // Joins the titles below the 4-digit position, from general to specific, and skips lengths
      // that have no entry. If 01012 is titled "A" and 01012100 is titled "B", with nothing at 6
      // or 7 digits, the leaf reads "A — B". The position's own title is left out because
      // doc["positions"] carries it; a leaf whose position is not listed falls back to its own
      // title alone.
      for (size_t len = 5; len <= 8; ++len) {
        auto it = titles.find(code.substr(0, len));
        if (it == titles.end()) continue;
        if (!description.empty()) description += " — ";
        description += it->second;
      }
    }
    ojson item = ojson::array({code, description});
    // An item has two elements when its validity is open-ended and a third, the end date, only
    // when it is not. Readers must test the length before taking the date.
    if (trim(end) != "31/12/9999") item.push_back(trim(end));
    items.push_back(std::move(item));
  }
  ojson doc;
  doc["meta"] = {{"updated", src.at("Data_Ultima_Atualizacao_NCM")}, {"ato", src.at("Ato")}};
  doc["chapters"] = chapters;
  doc["positions"] = positions;
  doc["items"] = items;
  return doc;
}

// ----------------------------------------------------------------- cest.json

ojson build_cest(const fs::path& dir) {
  auto src = nlohmann::json::parse(read_file(dir / "cest_itens.json"));
  // The segment names of the Convênio's annexes; the 2020 compilation
  // lacks 18 and 27 and words some of the others differently.
  ojson segments = {{"01", "Autopeças"},
                    {"02", "Bebidas alcoólicas (exceto cerveja e chope)"},
                    {"03", "Cervejas, chopes, refrigerantes, águas e outras bebidas"},
                    {"04", "Cigarros e outros produtos derivados do fumo"},
                    {"05", "Cimentos"},
                    {"06", "Combustíveis e lubrificantes"},
                    {"07", "Energia elétrica"},
                    {"08", "Ferramentas"},
                    {"09", "Lâmpadas, reatores e starter"},
                    {"10", "Materiais de construção e congêneres"},
                    {"11", "Materiais de limpeza"},
                    {"12", "Materiais elétricos"},
                    {"13", "Medicamentos de uso humano e outros produtos farmacêuticos"},
                    {"14", "Papéis, plásticos, produtos cerâmicos e vidros"},
                    {"16", "Pneumáticos, câmaras de ar e protetores de borracha"},
                    {"17", "Produtos alimentícios"},
                    {"18", "Produtos cerâmicos"},
                    {"19", "Produtos de papelaria"},
                    {"20", "Produtos de perfumaria e de higiene pessoal e cosméticos"},
                    {"21", "Produtos eletrônicos, eletroeletrônicos e eletrodomésticos"},
                    {"22", "Rações para animais domésticos"},
                    {"23", "Sorvetes e preparados para fabricação de sorvetes em máquinas"},
                    {"24", "Tintas e vernizes"},
                    {"25", "Veículos automotores"},
                    {"26", "Veículos de duas e três rodas motorizados"},
                    {"27", "Vidros"},
                    {"28", "Venda de mercadorias pelo sistema porta a porta"}};
  ojson items = ojson::array();
  std::set<std::string> seen;
  for (const auto& it : src.at("itens")) {
    std::string code = it.at("cest").get<std::string>();
    expect_digits("CEST", code, 7);
    if (!seen.insert(code).second) die("CEST repetido: " + code);
    std::string seg = it.at("segmento_codigo").get<std::string>();
    // The segment is stored twice in the source, as its own field and as the first two digits of
    // the code. Both must agree: 0100100 belongs to "01" and to no other.
    if (seg != code.substr(0, 2)) die("CEST " + code + " fora do seu segmento " + seg);
    if (!segments.contains(seg)) die("CEST " + code + " de segmento desconhecido " + seg);
    const auto& descs = it.at("descricoes");
    if (descs.empty()) die("CEST " + code + " sem descrição");
    // Only the first description is used. Some may repeat the code in front, so "0100100 - X" is
    // cut to "X"; the text is left alone if the prefix is not exactly at the start.
    std::string d = descs[0].get<std::string>();
    std::string prefix = code + " - ";
    if (d.rfind(prefix, 0) == 0) d = d.substr(prefix.size());
    ojson n = ojson::array();
    // The set drops prefixes that become equal once punctuation is removed, while n keeps the
    // order of first appearance. Two digits name a chapter and eight a full code, so lengths
    // outside that range cannot match an NCM.
    std::set<std::string> prefixes;
    for (const auto& p : it.at("ncm")) {
      std::string digs = digits(p.get<std::string>());
      if (digs.size() < 2 || digs.size() > 8) die("CEST " + code + " com prefixo NCM inválido: " + p.dump());
      if (prefixes.insert(digs).second) n.push_back(digs);
    }
    items.push_back({{"c", code}, {"s", seg}, {"d", trim(d)}, {"n", n}});
  }
  ojson doc;
  doc["meta"] = {{"source",
                  "CONFAZ Convênio ICMS 142/2018 — compilação de 2020; não inclui as alterações posteriores do "
                  "Convênio"}};
  doc["segments"] = segments;
  doc["items"] = items;
  return doc;
}

// ----------------------------------------------------------- cclasstrib.json

struct CClass {
  // The part of a cClassTrib row that build_ncm_rtc ranks candidates by. The flags come from
  // indNFe and indNFCe, and reduction is the larger of the IBS and CBS reductions. build_nbs only
  // asks whether a code is present.
  bool nfe = false, nfce = false;
  double reduction = 0;
};

// Besides returning the document, this fills table, which build_ncm_rtc and build_nbs use to
// resolve codes. It has to run before both of them.
ojson build_cclasstrib(const fs::path& dir, std::map<std::string, CClass>& table) {
  auto src = nlohmann::json::parse(read_file(dir / "cclasstrib.json"));
  // The CST's own name comes from the CST sheet: the cClass rows word it after their own case.
  std::map<std::string, std::string> cst_names;
  for (const auto& row : read_csv(dir / "cst_ibscbs.csv"))
    cst_names[trim(row.at("CST-IBS/CBS"))] = trim(row.at("Descrição CST-IBS/CBS"));
  ojson items = ojson::array();
  for (const auto& it : src.at("itens")) {
    std::string cst = it.at("CST-IBS/CBS").get<std::string>();
    std::string code = it.at("cClassTrib").get<std::string>();
    expect_digits("CST IBS/CBS", cst, 3);
    expect_digits("cClassTrib", code, 6);
    // The first three digits of a cClassTrib are its CST, so code 200001 is accepted only under
    // CST 200.
    if (code.substr(0, 3) != cst) die("cClassTrib " + code + " fora do CST " + cst);
    const auto cst_name = cst_names.find(cst);
    if (cst_name == cst_names.end()) die("CST " + cst + " ausente de cst_ibscbs.csv");
    // Only the exact text "1" means yes; an empty cell or any other text reads as no.
    auto flag = [&](const char* k) { return it.at(k).get<std::string>() == "1"; };
    // An empty cell means no reduction. Text that does not start with a number makes std::stod
    // throw, and since nothing catches it the program stops before writing any output.
    auto number = [&](const char* k) {
      std::string v = trim(it.at(k).get<std::string>());
      return v.empty() ? 0.0 : std::stod(v);
    };
    ojson item = {{"cst", cst},
                  {"nc", cst_name->second},
                  {"c", code},
                  {"n", trim(it.at("Nome cClassTrib").get<std::string>())},
                  {"d", trim(it.at("Descrição cClassTrib").get<std::string>())},
                  {"ri", number("pRedIBS")},
                  {"rc", number("pRedCBS")},
                  {"nfe", flag("indNFe")},
                  {"nfce", flag("indNFCe")},
                  {"nfse", flag("indNFSe")}};
    std::string end = trim(it.at("dFimVig").get<std::string>());
    // The key is always written, with null for a code that has no end date, so each item has the
    // same set of fields.
    item["fim"] = end.empty() ? ojson(nullptr) : ojson(end);
    if (!table.emplace(code, CClass{flag("indNFe"), flag("indNFCe"), std::max(number("pRedIBS"), number("pRedCBS"))})
             .second)
      die("cClassTrib repetido: " + code);
    items.push_back(std::move(item));
  }
  ojson doc;
  doc["meta"] = {{"source", "Portal Nacional da NF-e — Tabela de Classificação Tributária do IBS e da CBS "
                            "(cClassTrib) de 23/06/2026 / LC 214/2025"}};
  doc["items"] = items;
  return doc;
}

// -------------------------------------------------------------- ncm_rtc.json

ojson build_ncm_rtc(const fs::path& dir, const std::map<std::string, CClass>& table) {
  // The annex items and the NCM prefixes they take in, for the longest match.
  auto annexes = nlohmann::json::parse(read_file(dir / "lc214_anexos_ncm.json"));
  // Keyed by annex and item together, because an item number alone does not tell annexes apart.
  // Entries of the same pair add to one list.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> prefixes;
  for (const auto& a : annexes)
    for (const auto& p : a.at("ncm_incluidos"))
      prefixes[{a.at("anexo").get<std::string>(), a.at("item").get<std::string>()}].push_back(
          digits(p.get<std::string>()));

  // One possible cClassTrib for an NCM, with the values the comparison below needs. order comes
  // from a counter shared by all rows, so no two candidates are equal and the choice never depends
  // on the algorithm.
  struct Candidate {
    std::string code;
    bool nfce;
    size_t prefix_len;
    double reduction;
    size_t order;
  };
  std::map<std::string, std::vector<Candidate>> by_ncm;
  size_t order = 0;
  for (const auto& row : read_csv(dir / "ncm_anexo_lc214_candidatos.csv")) {
    std::string ncm = row.at("ncm");
    expect_digits("NCM", ncm, 8);
    // Length of the longest annex prefix that starts this NCM. With prefixes 0201 and 02013000,
    // NCM 02013000 scores 8 and 02012010 scores 4. It stays 0 when the annex item is not listed or
    // none of its prefixes fit; such a candidate is still kept but ranks below a matched one with
    // the same NFC-e flag.
    size_t best = 0;
    auto it = prefixes.find({row.at("anexo_lc214"), row.at("item_anexo")});
    if (it != prefixes.end())
      for (const auto& p : it->second)
        if (ncm.rfind(p, 0) == 0) best = std::max(best, p.size());
    std::istringstream codes(row.at("cclasstrib_candidatos_nfe_nfce"));
    std::string code;
    while (codes >> code) {
      auto c = table.find(code);
      if (c == table.end()) die("cClassTrib " + code + " do NCM " + ncm + " ausente da tabela cClassTrib");
      // Codes usable in neither document type are dropped. The by_ncm entry is created only after
      // this test, so no list is ever empty, and an NCM with no usable candidate does not appear
      // in the document.
      if (!c->second.nfe && !c->second.nfce) continue;
      by_ncm[ncm].push_back({code, c->second.nfce, best, c->second.reduction, order++});
    }
  }
  // Preference: usable at the counter (NFC-e, not only in sales to public
  // bodies), then the most specific annex entry, then the smaller reduction
  // (erring toward more tax), then the order of the list.
  ojson doc = ojson::object();
  for (auto& [ncm, list] : by_ncm) {
    // The smallest element is the preferred one. Between two NFC-e candidates with prefix lengths
    // 8 and 4, the 8 wins whatever the reductions are; with equal lengths and reductions of 60 and
    // 100, the 60 wins. An NFC-e candidate beats one without NFC-e even if the latter matches a
    // longer prefix.
    auto best = std::min_element(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
      if (a.nfce != b.nfce) return a.nfce;
      if (a.prefix_len != b.prefix_len) return a.prefix_len > b.prefix_len;
      if (a.reduction != b.reduction) return a.reduction < b.reduction;
      return a.order < b.order;
    });
    doc[ncm] = best->code;
  }
  return doc;
}

// ------------------------------------------------------------ nbs_lc116.json

ojson build_nbs(const fs::path& dir, const std::map<std::string, CClass>& table) {
  std::map<std::string, std::pair<std::string, std::string>> national;  // item -> first (cTribNac, description)
  // Repeats are checked on the full cTribNac, while several codes may share one LC 116 item.
  // emplace does not overwrite, so the first row of an item supplies its code and description.
  std::set<std::string> national_codes;
  for (const auto& row : read_csv(dir / "anexo_b_ctribnac.csv")) {
    std::string ct = row.at("cTribNac");
    expect_digits("cTribNac", ct, 6);
    if (!national_codes.insert(ct).second) die("cTribNac repetido: " + ct);
    national.emplace(row.at("item_lc116"), std::pair{ct, trim(row.at("descricao"))});
  }
  std::map<std::string, std::string> keywords;
  {
    std::istringstream in(read_file(dir / "servicos_kw.tsv"));
    std::string line;
    while (std::getline(in, line)) {
      // Blank lines and lines starting with # are skipped. Any other line must be a cTribNac, a
      // tab and its keywords; only the first tab separates, and the trim also removes the carriage
      // return that getline leaves from CRLF files.
      if (line.empty() || line[0] == '#') continue;
      auto tab = line.find('\t');
      if (tab == std::string::npos) die("servicos_kw.tsv: linha sem tabulação: " + line);
      if (!keywords.emplace(line.substr(0, tab), trim(line.substr(tab + 1))).second)
        die("servicos_kw.tsv: serviço repetido " + line.substr(0, tab));
    }
  }
  ojson items = ojson::array();
  std::set<std::string> done;
  std::string op, cct;  // carried down through the sheet's merged cells
  for (const auto& row : read_csv(dir / "anexo_viii_lc116_nbs_indop_cclasstrib.csv")) {
    // These two must come before any continue: a row that is skipped below may still hold the
    // merged cell's value for the rows after it.
    if (!trim(row.at("INDOP")).empty()) op = trim(row.at("INDOP"));
    if (!trim(row.at("cClassTrib")).empty()) cct = trim(row.at("cClassTrib"));
    std::string item = row.at("item_lc116_preenchido");
    auto nat = national.find(item);
    // Each LC 116 item yields at most one entry. Rows whose item is not in the national list, or
    // whose item is already settled, are passed over.
    if (nat == national.end() || done.contains(item)) continue;
    // Two sub-items open with a row that names no NBS code: their first row
    // that does name one stands for them.
    std::string nbs = digits(row.at("NBS"));
    if (nbs.empty()) continue;
    expect_digits("NBS", nbs, 9);
    // Marked only once an NBS code is found, so that a first row without one leaves the item open
    // for a later row.
    done.insert(item);
    std::string this_op = op.empty() ? "" : op;
    // Also rejects the case where no row so far has named an INDOP, since an empty string is not
    // six digits long.
    expect_digits("cIndOp", this_op, 6);
    // The default applies only while no row has named a cClassTrib yet. It goes through the same
    // lookup as the others, so 000001 must exist in the table.
    std::string this_cct = cct.empty() ? "000001" : cct;
    if (!table.contains(this_cct)) die("cClassTrib " + this_cct + " do serviço " + item + " ausente da tabela");
    std::string d = nat->second.second;
    while (!d.empty() && d.back() == '.') d.pop_back();
    // Looked up by cTribNac, not by LC 116 item. Adding a service to the sheets therefore also
    // requires a line in servicos_kw.tsv, or the build stops here; extra keyword lines are
    // ignored.
    auto kw = keywords.find(nat->second.first);
    if (kw == keywords.end()) die("servicos_kw.tsv: sem palavras para o serviço " + nat->second.first);
    items.push_back({{"ct", nat->second.first}, {"nbs", nbs}, {"op", this_op}, {"cct", this_cct}, {"d", d},
                     {"kw", kw->second}});
  }
  ojson doc;
  doc["meta"] = {{"source", "Portal Nacional NFS-e (LC 116/2003 — lista nacional Anexo B v1.01 de 22/01/2026 + "
                            "NBS 2.0 + Anexo VIII RTC v1.01.00)"}};
  doc["items"] = items;
  return doc;
}

// ------------------------------------------------------------------- output

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("uso: fiscal_catalog_builder <data-dir> <out-dir>");
  fs::path dir = argv[1], out = argv[2];
  fs::create_directories(out);

  // Filled by build_cclasstrib and then only read, so the calls below cannot be reordered freely:
  // with an empty table, build_ncm_rtc and build_nbs would stop at the first code they look up.
  std::map<std::string, CClass> cclass;
  std::vector<std::pair<std::string, ojson>> docs;
  docs.emplace_back("ncm.json", build_ncm(dir));
  docs.emplace_back("cest.json", build_cest(dir));
  auto cclass_doc = build_cclasstrib(dir, cclass);
  docs.emplace_back("cclasstrib.json", std::move(cclass_doc));
  docs.emplace_back("ncm_rtc.json", build_ncm_rtc(dir, cclass));
  docs.emplace_back("nbs_lc116.json", build_nbs(dir, cclass));
  // This document and the next have no rows but keep the meta and items shape, so a reader finds
  // an empty list instead of a missing document.
  docs.emplace_back("cbenef.json",
                    ojson{{"meta", {{"source", "Tabela cBenef não incluída nesta versão (nenhum código embarcado)."}}},
                          {"items", ojson::array()}});
  docs.emplace_back("anp.json",
                    ojson{{"meta", {{"source", "Tabela ANP não incluída nesta versão (nenhum código embarcado)."}}},
                          {"items", ojson::array()}});

  std::ostringstream asm_out, cpp_out;
  asm_out << "\t.section .rodata\n";
  cpp_out << "// Generated by fiscal_catalog_builder from data/fiscal.\n"
             "#include \"fiscal/catalogue/fiscal_catalog_data.hpp\"\n\n"
             "extern \"C\" {\n";
  std::ostringstream table;
  uint64_t total = 0;
  int i = 0;
  // The position in docs gives each member its symbol number, and one pass writes the assembly
  // label, the extern declaration and the table row from the same sym, so the three cannot drift
  // apart. dump() writes compact JSON and throws on text that is not valid UTF-8, which catches a
  // CSV saved in another encoding.
  for (const auto& [name, doc] : docs) {
    std::string gz = gzip_member(name, doc.dump());
    fs::path member = out / (name + ".gz");
    write_file(member, gz);
    total += gz.size();
    std::string sym = "qv_fiscal_catalog_member_" + std::to_string(i++);
    // The path is made absolute because the assembler resolves a relative .incbin against its own
    // working directory and include paths, not against out. The generated .S file is therefore
    // tied to this location on disk.
    asm_out << "\t.balign 16\n\t.global " << sym << "\n" << sym << ":\n\t.incbin \"" << fs::absolute(member).string()
            << "\"\n";
    cpp_out << "extern const unsigned char " << sym << "[];\n";
    table << "    {\"" << name << "\", {" << sym << ", " << gz.size() << "u}},\n";
  }
  // Declares that this object needs no executable stack. GNU linkers may otherwise assume that
  // hand-written assembly does, and mark the whole program accordingly.
  asm_out << "\t.section .note.GNU-stack,\"\",@progbits\n";
  // Closes the extern "C" block, which is there so that the C++ references carry the same
  // unmangled names as the assembly labels. The total counts compressed bytes only, without the
  // alignment padding between members.
  cpp_out << "}\n\nnamespace qv::fiscal {\n\n"
          << "const uint64_t kEmbeddedCatalogCompressedBytes = " << total << "u;\n\n"
          << "std::span<const EmbeddedCatalogMember> embedded_catalog_members() {\n"
          << "  static const EmbeddedCatalogMember members[] = {\n"
          << table.str() << "  };\n  return members;\n}\n\n}  // namespace qv::fiscal\n";
  write_file(out / "fiscal_catalog_data.S", asm_out.str());
  write_file(out / "fiscal_catalog_data.cpp", cpp_out.str());
  return 0;
}
