/*
 * Checks how a server hands its database credentials to a terminal that knows a short one-time
 * code. PairingServer joins the codes, a clock the test moves and a real listener on loopback; a
 * test issues a code, asks for the bundle either through raw bytes in exchange() or through the
 * real client, and opens it with the same code to compare credentials. The TerminalBundle tests
 * seal and open without a network. The last test covers the setting for the port.
 */
#include "db/pairing.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "db/install_config.hpp"
#include "db/loopback_listener.hpp"
#include "db/temp_data_dirs.hpp"
#include "platform/machine_protect.hpp"

namespace qv::db {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::TempDataDirs;

// The third field is filled in, so the round trips also cover the optional part; other tests leave
// it empty.
const DbCredentials kServed{"QVLAPP_0123456789ABCDEF", "0123456789abcdef0123456789abcdef0123456789abcdef", "DONO"};

std::string nonce() { return *platform::os_random_bytes(16); }

// Sends `first`, then after a pause `rest` (so that the server's single read
// sees only `first`), half-closes and reads until the server closes.
std::string exchange(uint16_t port, const std::string& first, const std::string& rest = "") {
  const int fd = test::connect_loopback("127.0.0.1", port);
  // Must differ from an empty reply: the refusal cases expect "", and a failed connection would
  // otherwise pass for a refusal.
  if (fd < 0) return "<sem conexão>";
  ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  if (!rest.empty()) {
    // TCP keeps no bounds between sends. Without the pause both parts could arrive in one read,
    // and the split request would look whole.
    std::this_thread::sleep_for(200ms);
    ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The 5 seconds limit each wait, not the whole exchange; when they run out, what has arrived so
  // far is returned.
  while (::poll(&p, 1, 5000) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly close and a negative value an error such as a reset; either way the reply is
    // over.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// A server on 127.0.0.1 with its own codes and a clock the test moves.
struct PairingServer {
  TempDataDirs dirs;
  // Atomic because the listener has to answer on another thread while the test blocks in its
  // request, and the clock may be read there.
  std::atomic<int64_t> elapsed_ms{0};
  // Taken once, so time passes for the codes only through elapsed_ms and a slow machine can't
  // expire one.
  const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  PairingCodes codes{[this] { return origin + std::chrono::milliseconds(elapsed_ms.load()); }};
  // Read by the callback at each request without a lock, so tests change it only between requests.
  std::optional<DbCredentials> served = kServed;
  // Declared last and so destroyed first: the listener works with `codes`, and its callback reads
  // `served` through `this`.
  std::unique_ptr<PairingListener> listener;

  explicit PairingServer(bool own_credentials = true) {
    PairingListenerOptions options{.bind_address = "127.0.0.1", .port = 0};
    // When left unset, the listener finds the credentials itself, which is what the test with
    // ambient settings needs.
    if (own_credentials) options.credentials = [this] { return served; };
    auto started = PairingListener::start(codes, std::move(options));
    if (!started) ADD_FAILURE() << started.error();
    listener = std::move(*started);
  }
  uint16_t port() const { return listener->port(); }
  std::string issue() { return codes.issue()->code; }
  // Goes through the terminal's own client code, so typed text is normalised here; exchange()
  // skips that and sends bytes as they are.
  std::optional<std::string> request(const std::string& typed) {
    return request_terminal_bundle("127.0.0.1", typed, port());
  }
};

TEST(PairingListener, AnswersOnlyARequestThatProvesTheCode) {
  PairingServer server;
  const std::string stranger = server.issue();  // any code but the one of each case
  auto stranger_key = *derive_pairing_key(stranger);

  // Each case turns a valid request into the bytes to send. Apart from the last case the second
  // part is empty and everything goes in one send.
  const struct {
    const char* name;
    std::function<std::pair<std::string, std::string>(const json& valid)> bytes;  // first read, rest
    bool answered;
  } cases[] = {
      {"the request",
       [](const json& v) {
         return std::pair{v.dump(), std::string()};
       },
       true},
      // Refused before a value is built; the listener goes on with the next case.
      {"a member nested deeper than any request",
       [](const json& v) {
         std::string deep = v.dump();
         // Inserted before the closing brace, so the text is still well-formed JSON with a valid
         // proof and only the depth can be the reason to refuse it.
         deep.insert(deep.size() - 1, ",\"x\":" + std::string(3000, '[') + std::string(3000, ']'));
         return std::pair{deep, std::string()};
       },
       false},
      {"blanks around it and other members",
       [](const json& v) {
         // The proof is untouched: extra members and the line breaks of dump(2) must not matter.
         json more = v;
         more["terminal"] = "caixa 2";
         return std::pair{" \n" + more.dump(2) + "\r\n", std::string()};
       },
       true},
      {"a proof under another code",
       [&](const json& v) {
         // Keeps the nonce of the valid request and changes only the key, so the proof is well
         // formed but wrong.
         return std::pair{
             make_pairing_request(*stranger_key, *base64_decode_padded(v["nonce"].get<std::string>())).dump(),
             std::string()};
       },
       false},
      {"the proof of another nonce",
       [](const json& v) {
         json other = v;
         // The proof was made for the old nonce, so swapping the nonce must break it.
         other["nonce"] = base64_encode_padded(nonce());
         return std::pair{other.dump(), std::string()};
       },
       false},
      {"the tag in lower case",
       [](const json& v) {
         json lower = v;
         lower["protocol"] = "quintavelor_pair_v1";
         return std::pair{lower.dump(), std::string()};
       },
       false},
      {"the tag and a blank",
       [](const json& v) {
         json spaced = v;
         spaced["protocol"] = "QUINTAVELOR_PAIR_V1 ";
         return std::pair{spaced.dump(), std::string()};
       },
       false},
      {"no proof",
       [](const json& v) {
         json bare = v;
         bare.erase("proof");
         return std::pair{bare.dump(), std::string()};
       },
       false},
      {"a proof that is not Base64",
       [](const json& v) {
         json bad = v;
         bad["proof"] = "não é base64";
         return std::pair{bad.dump(), std::string()};
       },
       false},
      {"the bare tag",
       [](const json&) {
         return std::pair{std::string(kPairingProtocol), std::string()};
       },
       false},
      {"the bare tag and text",
       [](const json& v) {
         return std::pair{std::string(kPairingProtocol) + " " + v.dump(), std::string()};
       },
       false},
      {"an array",
       [](const json& v) {
         return std::pair{json::array({v}).dump(), std::string()};
       },
       false},
      {"a bare string",
       [](const json&) {
         return std::pair{json(kPairingProtocol).dump(), std::string()};
       },
       false},
      {"a first read with part of the request",
       [](const json& v) {
         const std::string all = v.dump();
         // Together the halves are exactly the valid request. It is refused because the server
         // judges its first read alone.
         return std::pair{all.substr(0, all.size() / 2), all.substr(all.size() / 2)};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new code for each case: an answer spends the code and wrong proofs count against it, so
    // sharing one would let cases affect each other.
    const std::string code = server.issue();
    const json valid = make_pairing_request(**derive_pairing_key(code), nonce());
    auto [first, rest] = c.bytes(valid);
    const std::string reply = exchange(server.port(), first, rest);
    if (!c.answered) {
      // A refusal is a close without a single byte, so the client learns no reason.
      EXPECT_EQ(reply, "");
      continue;
    }
    const json parsed = json::parse(reply);
    ASSERT_EQ(parsed.size(), 2u) << reply;
    // Compares the raw text, not just the values: compact form, these two members and nothing
    // around them. nlohmann::json sorts keys, so "success" comes first.
    EXPECT_EQ(reply, json({{"success", true}, {"terminalDbBundle", parsed["terminalDbBundle"]}}).dump());
    // Comparing the result with plain credentials also fails if the bundle didn't open.
    EXPECT_EQ(open_terminal_bundle(code, parsed["terminalDbBundle"].get<std::string>()), kServed);
  }
}

TEST(PairingListener, RequestAndOpenRoundTripOnceForACode) {
  PairingServer server;
  const std::string code = server.issue();
  ASSERT_EQ(code.size(), 19u);
  // Four groups of four characters and three dashes make 19, with the dashes at 4, 9 and 14.
  for (size_t i : {4u, 9u, 14u}) EXPECT_EQ(code[i], '-') << code;

  // Typed in lower case, without dashes, with blanks around: the same code.
  std::string typed;
  for (char c : code)
    if (c != '-') typed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // The host is padded with blanks too, so both inputs must be trimmed.
  auto bundle = request_terminal_bundle("  127.0.0.1 ", "  " + typed + "\t", server.port());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(open_terminal_bundle(code, *bundle), kServed);
  EXPECT_EQ(server.request(code), std::nullopt) << "a code serves one terminal";

  // Takes effect without a restart, because the callback reads `served` anew for each request.
  // This one has no third field, which must come back empty.
  server.served = DbCredentials{"QVLAPP_B", "0123456789abcdef", std::nullopt};
  const std::string second = server.issue();
  bundle = server.request(second);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(open_terminal_bundle(second, *bundle), *server.served);

  // A server without credentials to give answers nothing, and the code is spent.
  server.served.reset();
  const std::string third = server.issue();
  EXPECT_EQ(server.request(third), std::nullopt);
  server.served = kServed;
  // Credentials are there again, so only a spent code can explain this refusal.
  EXPECT_EQ(server.request(third), std::nullopt);
}

TEST(PairingListener, CodesExpireAfterTwoMinutesAndDieAfterFiveWrongProofs) {
  PairingServer server;
  EXPECT_EQ(server.request("ABCD-EFGH-JKMN-PQRS"), std::nullopt) << "no code issued yet";

  std::string code = server.issue();
  // 100 ms short of the limit, so the code must still work.
  server.elapsed_ms += 119'900;
  EXPECT_TRUE(server.request(code));

  code = server.issue();
  // Issued at 119,900 ms, this code is asked for at 239,900 ms. An age of exactly 120,000 ms is
  // already too old.
  server.elapsed_ms += 120'000;
  EXPECT_EQ(server.request(code), std::nullopt);

  // Four wrong tries leave the code alive; the fifth kills it.
  for (int wrong : {4, 5}) {
    SCOPED_TRACE(wrong);
    code = server.issue();
    for (int i = 0; i < wrong; ++i) EXPECT_EQ(server.request("0000-0000-0000-0000"), std::nullopt);
    // After 4 wrong tries the right code is answered (4 < 5); after 5 it is refused. Each round
    // issues its own code, so the count starts again.
    EXPECT_EQ(server.request(code).has_value(), wrong < kPairingMaxFailures);
  }

  // A new code ends the one before it.
  const std::string earlier = server.issue();
  const std::string later = server.issue();
  // This refusal may count as a wrong try against the later code, but one is far below the five
  // that would end it.
  EXPECT_EQ(server.request(earlier), std::nullopt);
  EXPECT_TRUE(server.request(later));

  // The wall-clock expiry shown to the screen.
  const auto wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = wall_ms();
  // The moved clock is 239,900 ms ahead by now, yet the expiry must follow the real wall clock.
  const auto issued = *server.codes.issue();
  const auto after = wall_ms();
  // Two minutes from the moment of issue, whenever within the call that was.
  EXPECT_GE(issued.expires_at_ms, before + 120'000);
  // If the call ran between 1,000 and 1,003 ms, the expiry must lie from 121,000 to 121,003 ms.
  EXPECT_LE(issued.expires_at_ms, after + 120'000);
}

TEST(PairingListener, GivesTheApplicationCredentialsOnlyOnAServer) {
  PairingServer server(/*own_credentials=*/false);
  // Set after the listener started, so the answer below shows that the settings are read when a
  // request comes in.
  server.dirs.set("QUINTAVELOR_DB_USER", "QVLAPP_AMBIENTE");
  server.dirs.set("QUINTAVELOR_DB_PASSWORD", "0123456789abcdef");
  std::string code = server.issue();
  auto bundle = server.request(code);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(open_terminal_bundle(code, *bundle), (DbCredentials{"QVLAPP_AMBIENTE", "0123456789abcdef", {}}));

  ASSERT_TRUE(save_install_config({"terminal", "10.0.0.1"}));
  // The first code was spent above; with it the refusal would say nothing about the install role.
  code = server.issue();
  EXPECT_EQ(server.request(code), std::nullopt);
  // A terminal never starts a listener of its own.
  EXPECT_EQ(ensure_pairing_listener(test::LoopbackListener().port()), PairingListenerStatus::Terminal);
}

TEST(TerminalBundle, AWrongCodeOrAnyFlippedBitFailsItsAuthentication) {
  // Derived once and reused for every flip below, so the loop doesn't repeat the derivation for
  // each bit.
  auto key = *derive_pairing_key("ABCD-EFGH-JKMN-PQRS");
  const std::string bundle = *seal_terminal_bundle(*key, kServed);
  EXPECT_NE(*seal_terminal_bundle(*key, kServed), bundle) << "every bundle has fresh random bytes";
  EXPECT_EQ(open_terminal_bundle(*key, bundle), kServed);

  const std::string mismatch = "O código de autorização digitado não corresponde às credenciais do Servidor.";
  // Differs from the sealing code in its last character only.
  EXPECT_EQ(open_terminal_bundle("ABCD-EFGH-JKMN-PQRT", bundle).error(), mismatch);

  const std::string bytes = *base64_decode_padded(bundle);
  for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    std::string flipped = bytes;
    // Bit 13, for example, is in byte 1 (13 / 8) under the mask 1 << 5.
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    // Encoded again after the flip, so the Base64 is valid and only the content is wrong.
    auto r = open_terminal_bundle(*key, base64_encode_padded(flipped));
    ASSERT_FALSE(r) << "bit " << bit;
    // Bits 0 to 7 are the version byte, which is checked before authentication and has its own
    // message. A flip anywhere later gives the same text as a wrong code.
    EXPECT_EQ(r.error(), bit < 8 ? "Formato ou versão do pacote de credenciais do terminal inválido." : mismatch)
        << "bit " << bit;
  }
}

TEST(TerminalBundle, RefusalsBeforeAndAfterItsAuthentication) {
  auto key = *derive_pairing_key("ABCD-EFGH-JKMN-PQRS");
  // A password length that makes the Base64 text end in padding.
  DbCredentials padded = kServed;
  while (!seal_terminal_bundle(*key, padded)->ends_with("=")) padded.password += "x";
  const std::string bundle = *seal_terminal_bundle(*key, padded);
  const std::string format = "Formato ou versão do pacote de credenciais do terminal inválido.";
  const std::string mismatch = "O código de autorização digitado não corresponde às credenciais do Servidor.";
  const std::string invalid = "Credenciais do banco recebidas para o terminal são inválidas.";
  const std::string empty_code = "O código de autorização do terminal está vazio.";

  // The two size cases sit on the boundary: 1 + 43 = 44 bytes is refused for its format, while 1 +
  // 44 = 45 bytes gets as far as authentication and fails there. The first-version case is 101
  // bytes long, so its size can't be the reason. The code " - " counts as blank once dashes and
  // blanks are dropped.
  const struct {
    const char* name;
    std::string code;
    std::string bundle;
    std::string error;  // empty: opens; ending in ": ": the beginning of the text
  } cases[] = {
      {"blanks and a line end around the text", "abcd efgh jkmn pqrs", " " + bundle + "\r\n", ""},
      {"padding cut off", "ABCD-EFGH-JKMN-PQRS", bundle.substr(0, bundle.find('=')),
       "Pacote de credenciais do terminal inválido (Base64): "},
      {"one byte short of the smallest bundle", "ABCD-EFGH-JKMN-PQRS",
       base64_encode_padded(std::string(1, '\x02') + std::string(43, '\0')), format},
      {"the smallest bundle passes the size check", "ABCD-EFGH-JKMN-PQRS",
       base64_encode_padded(std::string(1, '\x02') + std::string(44, '\0')), mismatch},
      {"the first version", "ABCD-EFGH-JKMN-PQRS", base64_encode_padded(std::string(1, '\x01') + std::string(100, 'a')),
       format},
      {"a blank code", " - ", bundle, empty_code},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_terminal_bundle(c.code, c.bundle);
    if (c.error.empty()) {
      EXPECT_EQ(r, padded);
    } else {
      ASSERT_FALSE(r);
      // Only the beginning is fixed here; some detail must follow it, but its wording is left
      // open.
      if (c.error.ends_with(": "))
        EXPECT_TRUE(r.error().starts_with(c.error) && r.error().size() > c.error.size()) << r.error();
      else
        EXPECT_EQ(r.error(), c.error);
    }
  }
  // Sealing, deriving and opening all report an empty code with the same text.
  EXPECT_EQ(seal_terminal_bundle("  ", kServed).error(), empty_code);
  EXPECT_EQ(derive_pairing_key("\t").error(), empty_code);

  // The server seals what it has; the terminal refuses what it cannot use.
  for (const DbCredentials& unusable :
       {DbCredentials{"QVLAPP_A", "0123456789abcde", {}}, DbCredentials{"   ", "0123456789abcdef", {}}}) {
    // The first has a 15-character password, one short of the 16 that open elsewhere in these
    // tests; the second has a blank user. Sealing must succeed, so the refusal comes from the
    // opening side after authentication.
    auto sealed = seal_terminal_bundle(*key, unusable);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(open_terminal_bundle(*key, *sealed).error(), invalid) << unusable.user;
  }
}

}  // namespace
}  // namespace qv::db

// The setting must be nothing but digits and lie from 1 to 65535; signs, blanks and other text
// give 3051. The values above the range matter because cutting them to 16 bits would turn 65536
// into 0 and 70000 into 4464. The environment belongs to the whole process, so the variable is
// removed at the end.
TEST(PairingPort, TheSettingMovesItOnlyToAPortNumber) {
  // [setting, port]; nothing set gives the default.
  const std::pair<const char*, uint16_t> cases[] = {
      {nullptr, 3051}, {"4051", 4051}, {"1", 1},       {"65535", 65535}, {"0", 3051},  {"65536", 3051},
      {"70000", 3051}, {"+4051", 3051}, {" 4051", 3051}, {"4051 ", 3051}, {"abc", 3051}, {"", 3051},
  };
  for (const auto& [setting, port] : cases) {
    if (setting)
      ::setenv("QUINTAVELOR_PAIRING_PORT", setting, 1);
    else
      ::unsetenv("QUINTAVELOR_PAIRING_PORT");
    // Called again for each case, so the setting must be read at every call and not remembered
    // from the first.
    EXPECT_EQ(qv::db::configured_pairing_port(), port) << (setting ? setting : "(unset)");
  }
  ::unsetenv("QUINTAVELOR_PAIRING_PORT");
}
