// The message reader both shells answer with: the desktop's script message
// and the headless shell's POST body arrive here as the same text.

#include "app/ipc_message.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/request_body.hpp"

using namespace qv::app;
using json = nlohmann::json;

namespace {

// nested(3) gives "[[[]]]": valid JSON of exactly that depth.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Both parts are pasted in without escaping, so data_text must be JSON text itself. That lets a
// case send bytes or escapes that a JSON writer would refuse or change.
std::string message(std::string_view channel, std::string_view data_text) {
  return R"({"cmd":"ipc_dispatch","args":{"channel":")" + std::string(channel) + R"(","data":)" +
         std::string(data_text) + "}}";
}

struct Recorder {
  std::vector<std::pair<std::string, json>> calls;
  // The handler keeps this object's address, so the recorder must outlive it. The echo lets a test
  // compare what went in with what came out.
  IpcCallHandler handler() {
    return [this](std::string_view channel, const json& data) -> IpcReply {
      calls.emplace_back(std::string(channel), data);
      return json{{"echo", data}};
    };
  }
};

TEST(IpcMessage, HostileBodiesAreRefusedAndTheHandlerIsNeverCalled) {
  Recorder r;
  const auto handler = r.handler();
  // Three kinds of refusal: text that cannot be read as a JSON object within the limits, a command
  // other than ipc_dispatch, and arguments that are no object or lack a text channel. With
  // nested(63) the two levels of the envelope make 65, one too many.
  const struct {
    std::string body;
    const char* err;
  } cases[] = {
      // The envelope takes two levels: data may nest 62 more.
      {message("x", nested(63)), "Requisição inválida."},
      {message("x", nested(10'000)), "Requisição inválida."},
      {message("x", nested(100'000)), "Requisição inválida."},
      {message("x", "\"" + std::string(qv::common::kMaxRequestBodyBytes + 1, 'a') + "\""), "Requisição inválida."},
      {message("x", "\"\xc3\x28\""), "Requisição inválida."},
      {message("x", "NaN"), "Requisição inválida."},
      {message("x", "1e999"), "Requisição inválida."},
      {R"({"cmd":"ipc_dispatch","args":{"channel":"x","data":)", "Requisição inválida."},
      {"", "Requisição inválida."},
      {"[\"ipc_dispatch\", {\"channel\": \"x\"}]", "Requisição inválida."},
      {"\"ipc_dispatch\"", "Requisição inválida."},
      {"42", "Requisição inválida."},
      {R"({"cmd":"plugin:window|close","args":{"label":"main"}})", "Comando desconhecido: plugin:window|close"},
      {R"({"args":{"channel":"x"}})", "Comando desconhecido: "},
      {R"({"cmd":"ipc_dispatch"})", "Argumentos inválidos para ipc_dispatch."},
      {R"({"cmd":"ipc_dispatch","args":"get-app-version"})", "Argumentos inválidos para ipc_dispatch."},
      {R"({"cmd":"ipc_dispatch","args":{"data":1}})", "Argumentos inválidos para ipc_dispatch."},
      {R"({"cmd":"ipc_dispatch","args":{"channel":7}})", "Argumentos inválidos para ipc_dispatch."},
  };
  for (const auto& c : cases) {
    // Cut short because some bodies run to megabytes and would flood a failure's output.
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(json::parse(answer_ipc_message(c.body, handler)), (json{{"err", c.err}}));
  }
  // Looked at once after the loop: a single call from one of the cases would show here.
  EXPECT_TRUE(r.calls.empty());
}

TEST(IpcMessage, CallsTheHandlerWithChannelAndData) {
  Recorder r;
  const auto handler = r.handler();
  const std::string fffd = "\xef\xbf\xbd";
  // Missing data reads as null. A lone surrogate becomes U+FFFD, while a proper pair becomes one
  // character. nested(62) plus the envelope's two levels is 64, the deepest that passes.
  const struct {
    std::string body;
    json data;
  } cases[] = {
      {message("get-app-version", "null"), nullptr},
      {R"({"cmd":"ipc_dispatch","args":{"channel":"get-app-version"}})", nullptr},
      {message("login", R"({"nome":"Ana\ud800","senha":"x"})"), {{"nome", "Ana" + fffd}, {"senha", "x"}}},
      {message("x", nested(62)), json::parse(nested(62))},
      {message("x", R"(["\ud83d\ude00", 1.5, "12,50"])"), {"😀", 1.5, "12,50"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    // The recorder is shared by the cases, so without this the count below would include earlier
    // calls.
    r.calls.clear();
    EXPECT_EQ(json::parse(answer_ipc_message(c.body, handler)), (json{{"ok", {{"echo", c.data}}}}));
    // Must stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].second, c.data);
  }
}

// A reply past the size after which the allocator gives memory back comes
// out whole and alike.
TEST(IpcMessage, ALargeReplyIsWrittenWhole) {
  json rows = json::array();
  // Each row takes at least 39 characters, so the reply passes 1.5 million. Multiples of 0.25 are
  // exact in binary, so the parsed reply can be compared for equality.
  for (int i = 0; i < 40000; ++i) rows.push_back({{"ID", i}, {"NOME", "Cliente " + std::to_string(i)}, {"VALOR", i * 0.25}});
  const std::string text =
      answer_ipc_message(message("db-get-customers", "null"), [&](std::string_view, const json&) -> IpcReply { return rows; });
  // Makes sure the reply really reaches the size at which memory is given back; a shorter one
  // would not test that step.
  ASSERT_GE(text.size(), kTrimAfterReplyBytes);
  EXPECT_EQ(json::parse(text), (json{{"ok", rows}}));
}

TEST(IpcMessage, FailuresOfTheHandlerAndOfTheReplyBecomeTexts) {
  const std::string call = message("x", "null");
  // An empty handler gets a text of its own; calling an empty std::function would throw.
  EXPECT_EQ(answer_ipc_message(call, {}), R"({"err":"Aplicativo iniciando."})");
  EXPECT_EQ(answer_ipc_message(call, [](std::string_view, const json&) -> IpcReply {
              return std::unexpected(std::string("Autenticação obrigatória."));
            }),
            R"({"err":"Autenticação obrigatória."})");
  // An exception must not leave the function: its text is put behind a fixed prefix and sent as an
  // ordinary error.
  EXPECT_EQ(json::parse(answer_ipc_message(
                call, [](std::string_view, const json&) -> IpcReply { throw std::runtime_error("sem memória"); })),
            (json{{"err", "Falha interna ao executar operação: sem memória"}}));
  // Text that is not UTF-8 (a column read in another character set) is replaced, not thrown on.
  EXPECT_EQ(answer_ipc_message(call, [](std::string_view, const json&) -> IpcReply { return json{{"nome", "Jo\xe3o"}}; }),
            "{\"ok\":{\"nome\":\"Jo\xef\xbf\xbdo\"}}");
  // Error texts get the same replacement as values: the byte 0xFF alone is not UTF-8 and comes out
  // as U+FFFD.
  EXPECT_EQ(answer_ipc_message(call, [](std::string_view, const json&) -> IpcReply {
              return std::unexpected(std::string("falha \xff"));
            }),
            "{\"err\":\"falha \xef\xbf\xbd\"}");
}

}  // namespace

// A supplier's file as large as the readers take (10 MB) comes whole, as
// text with its escapes or in Base64: the body limit is above both.
TEST(IpcMessage, AFileAsLargeAsTheReadersTakeReachesItsHandler) {
  Recorder r;
  const auto handler = r.handler();
  const std::size_t file = 10u * 1024u * 1024u;
  // The Base64 length of 10,485,760 bytes: 3,495,254 groups of 4, so 13,981,016 characters.
  const std::string base64((file + 2) / 3 * 4, 'Q');
  // Built already escaped for JSON: each quote stands in the text as a backslash and a quote, so
  // the body is longer than the text the handler gets.
  std::string xml;
  xml.reserve(file + file / 8);
  while (xml.size() < file) xml += "<det nItem=\\\"1\\\"><prod><xProd>CAFE</xProd></prod></det>";
  // Pointers, because an initializer list of strings would copy both of these large texts.
  for (const std::string* content : std::initializer_list<const std::string*>{&base64, &xml}) {
    const auto reply = json::parse(answer_ipc_message(
        message("stock-purchase-preview-xml", R"({"xml":")" + *content + R"(","user":{"id":1}})"), handler));
    EXPECT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 80);
  }
  EXPECT_EQ(r.calls.size(), 2u);
}
