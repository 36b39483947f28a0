/*
 * Splits and checks request addresses, frames a POST as HTTP/1.1 text and turns the raw bytes of
 * an answer back into status and body. While bytes arrive, HttpResponseScan decides whether the
 * answer is whole; parse_http_response then reads the same header fields through the same helper,
 * undoes chunking first and gzip second, and applies the size limit. Failures come back as
 * Portuguese error texts rather than exceptions. The scanner is the only stateful piece and has to
 * see one growing buffer per response.
 */
#include "fiscal/sefaz/fiscal_http.hpp"

#include <zlib.h>

#include "common/text.hpp"

namespace qv::fiscal {

namespace {

constexpr std::string_view kCrlfCrlf = "\r\n\r\n";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Optional "+", then at least one digit of the base, no overflow past `max`.
std::optional<std::uint64_t> read_unsigned(std::string_view s, int base, std::uint64_t max) {
  // Signs other than one leading "+", blanks and trailing text are refused, so callers trim first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Tests before multiplying, so v never passes max. With max 65535, "65535" reaches v = 6553
    // and d = 5, and 6553 is not above 65530 / 10 = 6553; "65536" has d = 6, the bound drops to
    // 6552 and it is refused.
    if (v > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// content_length stays empty when the field is absent or not a plain number, which is different
// from a length of 0.
struct HeaderFacts {
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool gzip = false;
};

// The header lines after the status line.
HeaderFacts read_header_fields(std::string_view header_text) {
  HeaderFacts f;
  // Starting at the first line feed skips the status line; a header text without one yields no
  // fields.
  std::size_t pos = header_text.find('\n');
  while (pos != std::string_view::npos && pos < header_text.size()) {
    std::size_t start = pos + 1;
    std::size_t end = header_text.find('\n', start);
    std::string_view line = header_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = common::ascii_lower(trim_ascii(line.substr(0, colon)));
    std::string value = common::ascii_lower(trim_ascii(line.substr(colon + 1)));
    if (name == "content-length") {
      // A value that does not parse leaves the earlier one in place, and of several readable ones
      // the last wins.
      if (auto v = read_unsigned(value, 10, UINT64_MAX)) f.content_length = v;
    } else if (name == "transfer-encoding") {
      if (value.find("chunked") != std::string::npos) f.chunked = true;
    } else if (name == "content-encoding") {
      if (value.find("gzip") != std::string::npos) f.gzip = true;
    }
  }
  return f;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, so one range covers both; bytes above 0x7f
  // stay above 'z' and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

enum class GunzipStatus { Ok, TooLarge, Failed };

// Appends the decompressed data to out and fills error only on Failed; each way out after a
// successful inflateInit2 goes through inflateEnd, which frees zlib's state.
GunzipStatus gunzip(std::string_view in, std::string& out, std::string& error) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a zlib-wrapped or
  // raw deflate body fails here.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    error = "inflateInit2";
    return GunzipStatus::Failed;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      error = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "unexpected end of file" : "inflate error " + std::to_string(rc));
      inflateEnd(&z);
      return GunzipStatus::Failed;
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Tested after every piece of at most 64 KiB, so a small input that expands enormously stops
    // at most one buffer past the limit.
    if (out.size() > kFiscalResponseLimit) {
      inflateEnd(&z);
      return GunzipStatus::TooLarge;
    }
    // Input used up, room left in the buffer and no end marker means the stream was cut short.
    // With a full buffer the loop goes on instead, since zlib may still hold output.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      error = "unexpected end of file";
      inflateEnd(&z);
      return GunzipStatus::Failed;
    }
  }
  inflateEnd(&z);
  return GunzipStatus::Ok;
}

}  // namespace

// The scheme is matched in lower case only, and it sets the default port, which an explicit one
// replaces. Plain http is accepted here and reported through https = false.
std::expected<UrlParts, std::string> split_https_url(std::string_view raw) {
  std::string url(common::trim_unicode_ws(raw));
  UrlParts parts;
  std::string_view rest;
  if (url.starts_with("https://")) {
    parts.https = true;
    parts.port = 443;
    rest = std::string_view(url).substr(8);
  } else if (url.starts_with("http://")) {
    parts.port = 80;
    rest = std::string_view(url).substr(7);
  } else {
    return std::unexpected("URL inválida para libcurl (esquema ausente): " + url);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // An "@" would bring user information into the authority, and it would otherwise end up inside
  // the host.
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return std::unexpected("Autoridade/host inválido na URL: " + url);
  std::optional<std::string_view> port_text;
  // Brackets keep the colons of an IPv6 literal apart from the port's: "[::1]:8443" gives host
  // "::1" and port text "8443".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("Host IPv6 inválido na URL: " + url);
    parts.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      parts.host = std::string(authority);
    } else {
      parts.host = std::string(authority.substr(0, colon));
      port_text = authority.substr(colon + 1);
    }
  }
  if (port_text) {
    // An empty port text, as in "host:", has no digit and is refused rather than falling back to
    // the default.
    auto p = read_unsigned(*port_text, 10, 65535);
    if (!p) return std::unexpected("Porta inválida na URL: " + url);
    parts.port = static_cast<std::uint16_t>(*p);
  }
  if (parts.host.empty()) return std::unexpected("Host vazio na URL: " + url);
  return parts;
}

// Judges names and values after the same trimming build_http_request applies, so line breaks at
// the edges pass here and are stripped there, while one inside a value is refused.
std::expected<void, std::string> check_fiscal_headers(const HttpHeaders& headers) {
  for (const auto& [n, v] : headers) {
    std::string_view name = trim_ascii(n);
    std::string_view value = trim_ascii(v);
    bool ok = !name.empty();
    for (unsigned char c : name) ok = ok && is_token_char(c);
    for (char c : value) ok = ok && c != '\r' && c != '\n' && c != '\0';
    if (!ok) return std::unexpected("Cabeçalho HTTP inválido na requisição fiscal.");
  }
  return {};
}

std::expected<void, std::string> check_fiscal_url(const UrlParts& url) {
  const auto refused = [] { return std::unexpected("URL fiscal contém caracteres inválidos."); };
  for (unsigned char c : url.path)
    if (c <= 0x20 || c == 0x7f) return refused();
  // The host is judged as split here, ending at the first "/", while libcurl
  // ends it at "?" or "#" as well: "x?.gov.br" would pass as a fiscal host and
  // connect to "x". Only name characters (or an IPv6 literal's) leave no room
  // for the two readings to differ.
  const bool ipv6 = url.host.find(':') != std::string::npos;
  for (char c : url.host) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool ok = ipv6 ? hex || c == ':' || c == '.' : letter || digit || c == '-' || c == '.' || c == '_';
    if (!ok) return refused();
  }
  return {};
}

std::string build_http_request(const UrlParts& url, const HttpHeaders& headers, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 512);
  out += "POST " + url.path + " HTTP/1.1\r\n";
  // An IPv6 literal goes back into brackets in the Host header.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  out += "Host: " + host;
  if (url.port != 443) out += ":" + std::to_string(url.port);
  out += "\r\n";
  // Only gzip is offered because gunzip decodes nothing else, and "close" lets a response without
  // a length end with the connection.
  out += "User-Agent: Quintavelor-Fiscal/1.0\r\nAccept-Encoding: gzip\r\nConnection: close\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [n, v] : headers) {
    std::string_view name = trim_ascii(n);
    std::string lower = common::ascii_lower(name);
    // These fields are already written above; a caller's copy would repeat them, and a second
    // Content-Length could contradict the real body size.
    if (lower == "host" || lower == "user-agent" || lower == "connection" || lower == "content-length" ||
        lower == "accept-encoding")
      continue;
    out.append(name);
    out += ": ";
    out.append(trim_ascii(v));
    out += "\r\n";
  }
  out += "\r\n";
  out.append(body);
  return out;
}

// Must be given the whole buffer from its first byte each time, not just the new piece, because
// the remembered offsets count from there. The header block is parsed once, when its blank line
// first appears.
bool HttpResponseScan::complete(std::string_view bytes) {
  if (!body_start_) {
    if (bytes.size() < 4) return false;
    auto end = bytes.find(kCrlfCrlf);
    if (end == std::string_view::npos) return false;
    body_start_ = end + 4;
    auto facts = read_header_fields(common::sanitize_utf8(bytes.substr(0, end)));
    chunked_ = facts.chunked;
    content_length_ = facts.content_length;
  }
  std::string_view body = bytes.substr(*body_start_);
  if (chunked_) {
    if (found_last_chunk_) return true;  // the bytes only grow
    // The shortest complete chunked body, "0\r\n\r\n", has five bytes.
    if (body.size() <= 4) return false;
    if (body.starts_with("0\r\n\r\n")) return true;
    // The marker is five bytes long, so stepping back four finds one split between two pieces.
    // After a search that reached offset 100, the next starts at 96.
    std::size_t from = searched_ >= 4 ? searched_ - 4 : 0;
    found_last_chunk_ = body.find("\r\n0\r\n", from) != std::string_view::npos;
    searched_ = body.size();
    return found_last_chunk_;
  }
  if (content_length_) return body.size() >= *content_length_;
  // With neither chunking nor a length, only the closing of the connection ends the body, so the
  // bytes alone cannot tell.
  return false;
}

bool http_response_complete(std::string_view bytes) { return HttpResponseScan{}.complete(bytes); }

std::expected<FiscalHttpResponse, std::string> parse_http_response(std::string_view bytes, std::string_view host) {
  auto end = bytes.size() < 4 ? std::string_view::npos : bytes.find(kCrlfCrlf);
  if (end == std::string_view::npos)
    return std::unexpected("Resposta HTTPS inválida ou incompleta (sem delimitador de cabeçalhos HTTP).");
  std::string header_text = common::sanitize_utf8(bytes.substr(0, end));
  if (header_text.empty()) return std::unexpected("Resposta HTTPS sem linha de status HTTP.");
  std::string_view status_line = std::string_view(header_text).substr(0, header_text.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  // The second word separated by white space.
  std::optional<std::uint64_t> status;
  {
    std::size_t i = 0;
    // For "HTTP/1.1 200 OK" the first word is passed over and the second, "200", becomes the
    // status; the reason phrase is not read.
    auto skip_ws = [&] { while (i < status_line.size() && is_ws(status_line[i])) ++i; };
    auto word = [&] {
      std::size_t b = i;
      while (i < status_line.size() && !is_ws(status_line[i])) ++i;
      return status_line.substr(b, i - b);
    };
    skip_ws();
    word();
    skip_ws();
    auto second = word();
    if (!second.empty()) status = read_unsigned(second, 10, 65535);
  }
  if (!status) return std::unexpected("Status HTTP inválido na resposta: '" + std::string(status_line) + "'.");
  auto facts = read_header_fields(header_text);
  std::string_view raw = bytes.substr(end + 4);
  std::string body;
  // Chunking takes precedence over Content-Length when both are present, as it does in the
  // scanner.
  if (facts.chunked) {
    auto decoded = decode_chunked_body(raw);
    if (!decoded) return std::unexpected(decoded.error());
    body = std::move(*decoded);
  } else if (facts.content_length) {
    // Bytes beyond the announced length are dropped. Taking the minimum in 64 bits first keeps the
    // cast to size_t from cutting a huge length.
    body = std::string(raw.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(*facts.content_length, raw.size()))));
  } else {
    body = std::string(raw);
  }
  std::string too_large = "Resposta HTTPS de " + std::string(host) + " excede o limite de 16 MiB.";
  if (facts.gzip && !body.empty()) {
    std::string out, error;
    switch (gunzip(body, out, error)) {
      case GunzipStatus::Ok: body = std::move(out); break;
      case GunzipStatus::TooLarge: return std::unexpected(too_large);
      case GunzipStatus::Failed: return std::unexpected("Falha ao descompactar resposta gzip da SEFAZ: " + error);
    }
  }
  // Catches bodies that were not gzip as well; the limit counts decoded bytes, before the UTF-8
  // repair.
  if (body.size() > kFiscalResponseLimit) return std::unexpected(too_large);
  return FiscalHttpResponse{static_cast<std::uint16_t>(*status), common::sanitize_utf8(body)};
}

// For "4\r\nWiki\r\n0\r\n\r\n" the first size line ends at 1, the data runs from 3 to 7, the CRLF
// moves pos to 9, and the size 0 there ends the loop with "Wiki". Trailer fields after that chunk
// are not read.
std::expected<std::string, std::string> decode_chunked_body(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto crlf = body.find("\r\n", pos);
    if (body.size() - pos < 2 || crlf == std::string_view::npos)
      return std::unexpected("Resposta HTTP chunked incompleta (cabeçalho de chunk sem CRLF).");
    std::string_view line = body.substr(pos, crlf - pos);
    if (common::sanitize_utf8(line) != line) return std::unexpected("Cabeçalho de tamanho chunked inválido.");
    // Anything after ";" is a chunk extension and is ignored.
    std::string_view size_text = trim_ascii(line.substr(0, line.find(';')));
    auto size = read_unsigned(size_text, 16, UINT64_MAX);
    if (!size) return std::unexpected("Tamanho de chunk HTTP inválido: '" + std::string(size_text) + "'.");
    if (*size == 0) break;
    std::size_t data = crlf + 2;
    // Compares with what is left instead of adding size to data, since a size near the 64-bit
    // maximum would wrap the sum.
    if (*size > body.size() - data) return std::unexpected("Resposta HTTP chunked truncada antes do fim do bloco.");
    out.append(body.substr(data, static_cast<std::size_t>(*size)));
    if (out.size() > kFiscalResponseLimit + 1) return out;  // the caller refuses it by its size
    pos = data + static_cast<std::size_t>(*size);
    if (body.size() - pos >= 2 && body.substr(pos, 2) == "\r\n") pos += 2;
  }
  return out;
}

}  // namespace qv::fiscal
