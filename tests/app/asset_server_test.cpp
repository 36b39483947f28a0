/*
 * Checks how request targets are mapped to embedded assets and which content security policy goes
 * out with a page. Expected bodies are read from the fixture files and script hashes are computed
 * here with OpenSSL, so the results are compared with values that do not come from the server
 * itself. The policy test then follows style nonces from the header into the markup.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/asset_server.hpp"

namespace qv::app {
EmbeddedAssetSet test_assets();  // packed from tests/fixtures/assets
}

using namespace qv::app;

namespace {

// Binary mode keeps carriage returns, so bodies can be compared byte for byte. A file that cannot
// be opened gives an empty string, not an error.
std::string fixture(const std::string& rel) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/assets/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Independent of the packer: the browser's hash of a script file.
std::string sha256_source(std::string text) {
  // Browsers turn CRLF into LF before they hash an inline script, so "a\r\nb" is hashed as "a\nb".
  // A lone carriage return is kept here.
  std::string lf;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(lf.data(), lf.size(), md, &n, EVP_sha256(), nullptr);
  // 32 bytes encode to 44 base64 characters, padding included. EVP_EncodeBlock also writes a
  // closing NUL, which lands on the string's own terminator.
  std::string b64(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, 32);
  return "'sha256-" + b64 + "'";
}

// Returns the first capture group of each match in order, so the pattern needs a group around the
// digits.
std::vector<std::string> nonces_in(const std::string& s, const std::string& pattern) {
  std::vector<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

}  // namespace

TEST(AssetServer, PathsAndFallbacks) {
  const auto set = test_assets();
  struct Case {
    const char* target;
    const char* served;
    const char* type;
  };
  // Unknown paths get the index page instead of an error. The rows also cover a dropped query and
  // fragment, an added .html, and percent decoding, where %62 is the letter b.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/app.html?x=1#top", "/app.html", "text/html"},
      {"/screens/login/login", "/screens/login/login.html", "text/html"},
      {"/screens/login/login.html", "/screens/login/login.html", "text/html"},
      {"/nao/existe.js", "/index.html", "text/html"},
      {"/screens/pdv/pdv.html", "/index.html", "text/html"},
      {"/shared/a.js", "/shared/a.js", "text/javascript"},
      {"/shared/%62.css", "/shared/b.css", "text/css"},
      {"/assets/tiny.webp", "/assets/tiny.webp", "image/webp"},
      {"/assets/tiny.png", "/assets/tiny.png", "image/png"},
  };
  for (const auto& c : cases) {
    auto a = serve_asset(set, c.target);
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->path, c.served) << c.target;
    EXPECT_TRUE(a->content_type.starts_with(c.type)) << c.target << " " << a->content_type;
    // Pages carry a policy and other assets carry none.
    EXPECT_EQ(a->policy.has_value(), a->is_page) << c.target;
  }
  EXPECT_EQ(serve_asset(set, "/shared/a.js")->body, fixture("shared/a.js"));
  EXPECT_EQ(serve_asset(set, "/assets/tiny.webp")->body, fixture("assets/tiny.webp"));
  EXPECT_EQ(serve_asset(set, "/index.html")->body, fixture("index.html"));
}

TEST(AssetServer, PagePolicyCarriesScriptHashesAndFreshStyleNonces) {
  const auto set = test_assets();
  ASSERT_EQ(kContentSecurityPolicy.size(), 190u);
  const std::string script_hash = sha256_source(fixture("shared/a.js"));

  // No style element: style-src as configured.
  auto plain = serve_asset(set, "/index.html");
  // The whole string is compared, so a stray nonce or a changed directive order fails as well.
  EXPECT_EQ(*plain->policy,
            "default-src 'self'; script-src 'self' " + script_hash +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
                "connect-src 'self' ipc: http://ipc.localhost https://ipc.localhost");

  auto first = serve_asset(set, "/one-style.html");
  auto second = serve_asset(set, "/one-style.html");
  const auto header1 = nonces_in(*first->policy, "'nonce-([0-9]+)'");
  const auto markup1 = nonces_in(first->body, "<style nonce=\"([0-9]+)\">");
  const auto header2 = nonces_in(*second->policy, "'nonce-([0-9]+)'");
  // An ASSERT, because header1[0] is read below.
  ASSERT_EQ(header1.size(), 1u);
  // The browser applies the style only if both nonces agree; the next check wants a new one for
  // each response.
  EXPECT_EQ(markup1, header1);
  EXPECT_NE(header1, header2);
  EXPECT_NE(first->policy->find("style-src 'self' 'unsafe-inline' 'nonce-" + header1[0] + "'"), std::string::npos);
  // Only the nonce attribute was added to the page.
  std::string back = first->body;
  // The 9 is the eight characters of the search text plus the closing quote; a nonce of 10 digits
  // would make it 19 characters removed.
  back.erase(back.find(" nonce=\""), 9 + header1[0].size());
  EXPECT_EQ(back, fixture("one-style.html"));

  // Inline scripts get their own hash; every style element, whatever its case, a nonce.
  auto inl = serve_asset(set, "/inline.html");
  // The literal holds the CRLF as it stands in the page, and sha256_source folds it to LF before
  // hashing.
  EXPECT_NE(inl->policy->find(sha256_source("console.log(\"x\");\r\n")), std::string::npos);
  EXPECT_EQ(nonces_in(*inl->policy, "'nonce-([0-9]+)'").size(), 2u);
  EXPECT_EQ(nonces_in(inl->body, "<(?:style|STYLE) nonce=\"([0-9]+)\"").size(), 2u);
}
