// URL splitting, request framing and response reading of the A3 transports.

#include <gtest/gtest.h>
#include <zlib.h>

#include "fiscal/sefaz/fiscal_http.hpp"

namespace qv::fiscal {
namespace {

// Checks the fiscal HTTP helpers with tables of literal inputs and exact expected results, with no
// network involved. The tests follow a request's path: split the URL, build the request bytes and
// vet the headers, decide whether enough reply bytes have arrived, then parse them into status and
// body. Error texts are compared whole, so rewording a message in the helpers breaks these tests.
// The gzip helper below supplies real compressed bodies for the parsing tests.
std::string gzip_of(std::string_view s) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper, which is what a gzip Content-Encoding calls for.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The whole stream is produced by one deflate call with Z_FINISH, so the buffer must hold the
  // worst case up front; deflateBound gives that size for the settings just initialised.
  std::string out(deflateBound(&z, s.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the unused tail; otherwise the padding NULs would follow the gzip trailer and be counted
  // in the Content-Length built from this string's size.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Outer blanks are trimmed before anything else, so the ftp row's message quotes the URL without
// them. A missing port becomes 443 for https and 80 for http, and an empty path becomes "/". The
// scheme match is case-sensitive. Brackets are removed from an IPv6 host, and a port that is
// present must contain digits and fit 65535.
TEST(SplitHttpsUrl, Cases) {
  struct Case {
    std::string url;
    std::string host, path;
    int port;
    bool https;
    std::string error;
  } cases[] = {
      {"  https://nfe.sefaz.sp.gov.br  ", "nfe.sefaz.sp.gov.br", "/", 443, true, ""},
      {"https://h.gov.br:8443/ws/a.asmx?wsdl=1#frag", "h.gov.br", "/ws/a.asmx?wsdl=1#frag", 8443, true, ""},
      {"http://h/x", "h", "/x", 80, false, ""},
      {"https://h:+443/", "h", "/", 443, true, ""},
      {"https://[::1]:8443/p", "::1", "/p", 8443, true, ""},
      {"https://[::1]x/p", "::1", "/p", 443, true, ""},
      {"HTTPS://h/", "", "", 0, false, "URL inválida para libcurl (esquema ausente): HTTPS://h/"},
      {" ftp://h ", "", "", 0, false, "URL inválida para libcurl (esquema ausente): ftp://h"},
      {"https://user:pw@h/", "", "", 0, false, "Autoridade/host inválido na URL: https://user:pw@h/"},
      {"https:///x", "", "", 0, false, "Autoridade/host inválido na URL: https:///x"},
      {"https://[::1/x", "", "", 0, false, "Host IPv6 inválido na URL: https://[::1/x"},
      {"https://[]/x", "", "", 0, false, "Host vazio na URL: https://[]/x"},
      {"https://:443/x", "", "", 0, false, "Host vazio na URL: https://:443/x"},
      {"https://h:/x", "", "", 0, false, "Porta inválida na URL: https://h:/x"},
      {"https://h:+/x", "", "", 0, false, "Porta inválida na URL: https://h:+/x"},
      {"https://h:65536/x", "", "", 0, false, "Porta inválida na URL: https://h:65536/x"},
  };
  for (const auto& c : cases) {
    auto r = split_https_url(c.url);
    // A non-empty error marks a row that must fail; its host, path and port are fillers that are
    // not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error();
    EXPECT_EQ(r->host, c.host) << c.url;
    EXPECT_EQ(r->path, c.path) << c.url;
    EXPECT_EQ(r->port, c.port) << c.url;
    EXPECT_EQ(r->https, c.https) << c.url;
  }
}

// Framing headers belong to the builder: a caller's content-length of 99 is dropped, whatever its
// letter case, and 4 is sent because "<a/>" has four bytes. Remaining headers are trimmed and
// follow the fixed ones. Host carries the port for 8443 but not for 443.
TEST(BuildHttpRequest, FramingAndFilteredNames) {
  struct Case {
    UrlParts url;
    HttpHeaders headers;
    std::string body, expected;
  } cases[] = {
      {{"h.gov.br", "/ws", 443, true},
       {{" Content-Type ", " application/soap+xml; charset=utf-8 "}, {"content-length", "99"}, {"Accept-Encoding", "br"},
        {"HOST", "x"}, {"User-Agent", "x"}, {"Connection", "keep-alive"}},
       "<a/>",
       "POST /ws HTTP/1.1\r\nHost: h.gov.br\r\nUser-Agent: Quintavelor-Fiscal/1.0\r\nAccept-Encoding: gzip\r\n"
       "Connection: close\r\nContent-Length: 4\r\nContent-Type: application/soap+xml; charset=utf-8\r\n\r\n<a/>"},
      {{"h", "/", 8443, true}, {}, "",
       "POST / HTTP/1.1\r\nHost: h:8443\r\nUser-Agent: Quintavelor-Fiscal/1.0\r\nAccept-Encoding: gzip\r\n"
       "Connection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_http_request(c.url, c.headers, c.body), c.expected);

  // A CR LF inside a value would start a new header line, so it is refused along with NUL, while a
  // plain space is fine in a value but not in a name. The NUL row passes an explicit length
  // because a plain literal would stop at "a".
  struct HeaderCase {
    HttpHeaders headers;
    bool ok;
  } header_cases[] = {
      {{{"SOAPAction", "\"urn:x\""}, {"X-Id", "a b"}}, true},
      {{{"X-Injected", "a\r\nHost: evil"}}, false},
      {{{"X-Nul", std::string("a\0b", 3)}}, false},
      {{{"Bad Name", "v"}}, false},
      {{{"Bad:Name", "v"}}, false},
      {{{"", "v"}}, false},
  };
  for (const auto& h : header_cases) {
    auto r = check_fiscal_headers(h.headers);
    EXPECT_EQ(r.has_value(), h.ok) << h.headers.front().first;
    if (!r) {
      EXPECT_EQ(r.error(), "Cabeçalho HTTP inválido na requisição fiscal.");
    }
  }
}

// With Content-Length, surplus bytes still count as complete. Without a length or chunked coding,
// the answer stays false, since only the closing of the connection can end such a body.
TEST(HttpResponseComplete, Cases) {
  struct Case {
    std::string bytes;
    bool complete;
  } cases[] = {
      {"HTT", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcdefghijk", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r", false},  // not longer than 4 bytes
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nX", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\neverything until close", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http_response_complete(c.bytes), c.complete) << c.bytes;

  // Fed piece by piece, the scanner keeps its place and gives the same answers.
  std::string whole = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\nd\r\n0\r\n0\r\n\r\n";
  // One scanner is reused over the growing buffer, while the free function starts afresh on each
  // prefix. The 4-byte chunk holds "d", CR, LF and "0", so its data together with the CR LF after
  // it looks like the closing zero chunk; a scanner that loses its place in the chunks could
  // answer differently there.
  HttpResponseScan scan;
  std::string got;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    got += whole[i];
    EXPECT_EQ(scan.complete(got), http_response_complete(got)) << i;
  }
}

// Chunk sizes are hexadecimal, so "A" promises ten bytes and three are reported as truncated, yet
// a last chunk with all its data passes without the closing zero chunk. Unparsable Content-Length
// values are skipped in favour of the 2. Invalid UTF-8 in a body becomes U+FFFD, an empty gzip
// body is not inflated, and deflate content is returned as it came.
TEST(ParseHttpResponse, Cases) {
  std::string gz = gzip_of("<retorno>ok</retorno>");
  struct Case {
    std::string bytes;
    int status;
    std::string body, error;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcdefghijk", 200, "abcde", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", 200, "abcd", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 2\r\nContent-Length: y\r\n\r\nabcd", 200, "ab", ""},
      {"HTTP/1.1 500 Internal\r\n\r\nfault \xff", 500, "fault \xEF\xBF\xBD", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nabcde\r\n0\r\n\r\n", 200, "abcde", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde", 200, "abcde", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc", 0, "", "Tamanho de chunk HTTP inválido: 'zz'."},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\nabc", 0, "",
       "Resposta HTTP chunked truncada antes do fim do bloco."},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5", 0, "",
       "Resposta HTTP chunked incompleta (cabeçalho de chunk sem CRLF)."},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\xff\r\nabc", 0, "", "Cabeçalho de tamanho chunked inválido."},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n" + gz, 200,
       "<retorno>ok</retorno>", ""},
      {"HTTP/1.1 204 OK\r\nContent-Encoding: gzip\r\n\r\n", 204, "", ""},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\n\r\nraw", 200, "raw", ""},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\nnot gzip", 0, "",
       "Falha ao descompactar resposta gzip da SEFAZ: incorrect header check"},
      {"HTTP/1.1 OK 200\r\n\r\n", 0, "", "Status HTTP inválido na resposta: 'HTTP/1.1 OK 200'."},
      {"HTTP/1.1 65536 X\r\n\r\n", 0, "", "Status HTTP inválido na resposta: 'HTTP/1.1 65536 X'."},
      {"HTTP/1.1\r\n\r\n", 0, "", "Status HTTP inválido na resposta: 'HTTP/1.1'."},
      {"\r\n\r\nbody", 0, "", "Resposta HTTPS sem linha de status HTTP."},
      {"HTTP/1.1 200 OK\r\n", 0, "", "Resposta HTTPS inválida ou incompleta (sem delimitador de cabeçalhos HTTP)."},
  };
  for (const auto& c : cases) {
    auto r = parse_http_response(c.bytes, "h");
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.bytes << ": " << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(ParseHttpResponse, RefusesADecodedReplyOver16MiB) {
  // One byte over the limit, and so repetitive that it compresses to a small fraction of that; the
  // refusal therefore has to come from the inflated size, not the size received.
  std::string big(kFiscalResponseLimit + 1, 'a');
  std::string gz = gzip_of(big);
  auto r = parse_http_response("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + gz, "nfe.sefaz.sp.gov.br");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Resposta HTTPS de nfe.sefaz.sp.gov.br excede o limite de 16 MiB.");
  auto plain = parse_http_response("HTTP/1.1 200 OK\r\n\r\n" + big, "h");
  ASSERT_FALSE(plain);
  // Dropping one character leaves a body of exactly the limit, which must pass. The status line
  // and blank line push the full reply past that figure, so the limit applies to the body alone.
  auto exact = parse_http_response("HTTP/1.1 200 OK\r\n\r\n" + big.substr(1), "h");
  ASSERT_TRUE(exact);
}

}  // namespace
}  // namespace qv::fiscal
