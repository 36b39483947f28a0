// The company certificate as the fiscal settings name it: the A1 file kept in
// the database, or the thumbprint of an A3 card of this computer.

#include "common/text.hpp"
#include "db/install_config.hpp"
#include "db/transaction.hpp"
#include "fiscal/certificates/fiscal_certificate.hpp"
#include "fiscal/proxy/fiscal_lan_proxy.hpp"
#include "fiscal/sefaz/fiscal_sefaz.hpp"

#include <openssl/crypto.h>

namespace qv::fiscal {

namespace {

// The code point at `s[i]` and its length; an invalid byte counts as one non-space.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  // The lead byte gives the length and the top bits; each continuation byte adds six more. C2 A0
  // gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, with length 2.
  const auto b = static_cast<unsigned char>(s[i]);
  // The bound is tested before the byte is read, so a sequence cut off at the end of the text
  // falls through to the last return and no read passes the end.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto c = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) return {b, 1};
  if ((b & 0xE0) == 0xC0 && cont(1)) return {(static_cast<char32_t>(b & 0x1F) << 6) | c(1), 2};
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2))
    return {(static_cast<char32_t>(b & 0x0F) << 12) | (c(1) << 6) | c(2), 3};
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
    return {(static_cast<char32_t>(b & 0x07) << 18) | (c(1) << 12) | (c(2) << 6) | c(3), 4};
  // U+FFFD is not white space and the length 1 moves the caller on by one byte, so
  // without_unicode_ws copies the bad byte unchanged and leaves it to the strict Base64 decoder.
  return {0xFFFD, 1};
}

std::string without_unicode_ws(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = code_point_at(s, i);
    if (!common::is_unicode_whitespace(cp)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// A view, not a copy: the string must outlive the span and stay unchanged while it is in use.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The members stand in the order of the SELECT in load_fiscal_certificate, which fills them by
// position. A new column has to be added at the same place in both.
struct CertificateColumns {
  std::string type, base64, password, thumbprint, serial, public_base64;
};

// Gives one of two forms of the same card. A terminal gets the stored public part plus the host
// and token of the server's proxy; any other role gets the record found in this computer's store.
std::expected<FiscalCertificate, std::string> load_a3(const db::DbPool& pool, const CertificateColumns& row) {
  const db::InstallConfig config = db::get_install_config();
  if (config.install_role == "terminal") {
    // The card is in the server's computer: a terminal never looks at its own store.
    auto token = read_lan_proxy_token(pool);
    // Two different failures: the outer value is a read that went wrong, the inner one a token
    // that does not exist yet.
    if (!token) return std::unexpected(token.error());
    if (!*token)
      return std::unexpected(
          "O Proxy Fiscal LAN do Servidor ainda não foi inicializado. Abra o Quintavelor no computador Servidor antes "
          "de emitir pelo Terminal PDV.");
    A3RemoteCertificate c;
    c.cert_base64 = without_unicode_ws(row.public_base64);
    // Tested after the white space is gone, so a column holding only line breaks counts as not
    // saved.
    if (c.cert_base64.empty())
      return std::unexpected(
          "Os dados públicos do Certificado A3 não estão gravados no banco. Selecione e salve o Certificado A3 "
          "novamente no computador Servidor.");
    auto der = decode_base64_strict(c.cert_base64);
    if (!der) return std::unexpected("Conteúdo Base64 público do Certificado A3 armazenado está corrompido.");
    c.thumbprint = row.thumbprint;
    c.server_host = config.server_host;
    c.token = std::move(**token);
    c.cert_der = std::move(*der);
    // Reads c.cert_der, so it has to follow the move into that member.
    c.info = certificate_info(c.cert_der);
    // The serial read from the certificate itself wins; the column serves only when the
    // certificate yields none.
    c.serial = c.info.serialHex.empty() ? row.serial : c.info.serialHex;
    return FiscalCertificate{std::move(c)};
  }
  auto record = a3_certificate_by_thumbprint(row.thumbprint);
  if (!record) return std::unexpected(record.error());
  auto der = decode_base64_strict(common::trim_unicode_ws(record->certDerB64));
  if (!der) return std::unexpected("Falha ao decodificar DER do Certificado A3 retornado pelo Windows.");
  A3LocalCertificate c;
  c.thumbprint = row.thumbprint;
  // Copied as the store gave it, while the DER above was decoded from the trimmed text.
  c.cert_base64 = record->certDerB64;
  c.cert_der = std::move(*der);
  c.serial = record->info.serialHex.empty() ? row.serial : record->info.serialHex;
  // Moved last, because the lines above still read the Base64 text and the serial from the record.
  c.record = std::move(*record);
  return FiscalCertificate{std::move(c)};
}

}  // namespace

// Text and binary columns both become cleaned UTF-8; a value of another type, NULL included,
// becomes the empty text.
std::string column_text(const db::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return common::sanitize_utf8(*s);
  if (const auto* b = std::get_if<db::Bytes>(&v)) return common::sanitize_utf8(b->data);
  return {};
}

std::string row_col_text(const db::ResultRow& row, std::size_t index, bool trim_both) {
  // A short or empty row reads as empty texts, which is how a missing company row passes through
  // load_fiscal_certificate without a case of its own.
  if (index >= row.size()) return {};
  std::string text = column_text(row[index].value);
  std::string_view trimmed = common::trim_unicode_ws(text);
  if (trim_both) return std::string(trimmed);
  if (trimmed.empty()) return {};
  // Cuts the trailing white space only, as the password column needs its leading spaces. For two
  // spaces, "ab" and a line break, the trimmed view starts at 2 with size 2, so the first 4
  // characters are kept.
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::expected<FiscalCertificate, std::string> load_fiscal_certificate(const db::DbPool& pool) {
  // The last committed record, as the company record is read: an emission
  // holds the row locked while the authority answers.
  constexpr db::TxOptions kLastCommitted{.isolation = db::TxOptions::Isolation::ReadCommitted,
                                         .rec_version = db::TxOptions::RecVersion::RecVersion,
                                         .read_only = true};
  auto read = db::with_transaction(pool, kLastCommitted, [](db::Tx& c) {
    return c.query(
        "SELECT CERTIFICADO_TIPO, CERTIFICADO_BASE64, CERTIFICADO_SENHA, CERTIFICADO_THUMBPRINT, CERTIFICADO_SERIAL, "
        "CERTIFICADO_PUB_BASE64 FROM EMPRESA_FISCAL WHERE ID = 1");
  });
  if (!read) return std::unexpected(db::db_error_message(read.error()));
  const db::ResultRow row = read->empty() ? db::ResultRow{} : read->front();
  CertificateColumns cols{common::ascii_upper(row_col_text(row, 0, true)), row_col_text(row, 1, true),
                          row_col_text(row, 2, false), normalize_thumbprint(row_col_text(row, 3, true)),
                          row_col_text(row, 4, true), row_col_text(row, 5, true)};
  // The type decides only when it is A3. With any other value a stored A1 file comes first, and a
  // thumbprint alone still leads to the card.
  if (cols.type == "A3") {
    if (cols.thumbprint.empty())
      return std::unexpected(
          "Certificado Digital A3 não está vinculado. Selecione o certificado nas Configurações Fiscais.");
    return load_a3(pool, cols);
  }
  if (!cols.base64.empty()) {
    auto file = decode_base64_strict(without_unicode_ws(cols.base64));
    if (!file) return std::unexpected("Conteúdo Base64 do Certificado Digital A1 armazenado está corrompido.");
    // The result is checked only after the cleanse below, so the decoded file is wiped whether or
    // not it opened.
    auto a1 = open_a1_certificate(bytes_of(*file), cols.password);
    // The opened value keeps its own copy; this one would otherwise linger in freed memory.
    OPENSSL_cleanse(file->data(), file->size());
    if (!a1) return std::unexpected(a1.error());
    return FiscalCertificate{std::move(*a1)};
  }
  if (!cols.thumbprint.empty()) return load_a3(pool, cols);
  return std::unexpected("Nenhum Certificado Digital (A1 ou A3) está configurado nas Configurações Fiscais.");
}

}  // namespace qv::fiscal
