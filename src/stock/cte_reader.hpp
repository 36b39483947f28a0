#pragma once
// A carrier's CT-e (layout 4.00), with its protocol or bare, read into the
// record that attaches freight to a purchase. Pure: no database, no files.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::stock {

struct CteDocument {
  std::string chaveCte;
  std::string numero;
  std::string serie;
  std::string dataEmissao;
  std::string emitenteCnpj;
  std::string emitenteNome;
  std::vector<std::string> chavesNfe;  // the NF-e it carries, 44 digits each, once
  double valorPrestacao = 0;
};

// The document, or the Portuguese reason it cannot be read.
std::expected<CteDocument, std::string> read_cte_xml(std::string_view xml);

}  // namespace qv::stock
