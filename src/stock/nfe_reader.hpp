#pragma once
// A supplier's NF-e (model 55, layout 4.00), authorised (nfeProc) or bare
// (NFe), read into plain records for the purchase preview. Pure: no database,
// no files; the schema and the signature are not checked.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::stock {

struct NfeIssuer {
  std::string cnpjCpf;
  std::string razaoSocial;
  std::string nomeFantasia;
  std::string ie;
  std::string contato;
  std::string endereco;
  std::string numero;
  std::string bairro;
  std::string cidade;
  std::string estado;
  std::string cep;
};

struct NfeLot {
  std::string numeroLote;
  double quantidade = 0;
  std::string dataFabricacao;
  std::string dataValidade;
};

struct NfeItem {
  int32_t numItem = 0;
  std::string codFornecedor;
  std::string ean;
  std::string descricao;
  std::string ncm;
  std::string cest;
  std::string cfop;
  std::string unidade;
  double quantidade = 0;
  double valorUnit = 0;
  double valorTotal = 0;
  double valorFrete = 0;
  double valorSeguro = 0;
  double valorDesconto = 0;
  double valorOutro = 0;
  double valorIpi = 0;
  double valorIcmsSt = 0;
  std::vector<NfeLot> lotes;
};

struct NfeInstalment {
  std::string numero;
  std::string vencimento;
  double valor = 0;
};

struct NfeCarrier {
  std::string cnpjCpf;
  std::string razaoSocial;
  std::string ie;
  std::string endereco;
  std::string cidade;
  std::string estado;
  std::string placa;
  std::string ufPlaca;
};

struct NfeTotals {
  double valorProdutos = 0;
  double valorFrete = 0;
  double valorSeguro = 0;
  double valorDesconto = 0;
  double valorOutras = 0;
  double valorIpi = 0;
  double valorIcmsSt = 0;
  double valorTotal = 0;
};

struct NfeDocument {
  std::string chaveAcesso;
  std::string modelo;
  std::string serie;
  std::string numero;
  std::string dataEmissao;
  std::string naturezaOperacao;
  NfeIssuer emitente;
  std::vector<NfeItem> itens;
  std::vector<NfeInstalment> duplicatas;
  std::optional<NfeCarrier> transportadora;
  NfeTotals totais;
};

// The document, or the Portuguese reason it cannot be read.
std::expected<NfeDocument, std::string> read_nfe_xml(std::string_view xml);

}  // namespace qv::stock
