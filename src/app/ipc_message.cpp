#include "app/ipc_message.hpp"

#include <malloc.h>

#include <chrono>

#include "common/request_body.hpp"

namespace qv::app {

std::expected<IpcCall, std::string> read_ipc_message(std::string message) {
  auto body = common::read_request_body(std::move(message));
  if (!body) return std::unexpected(std::move(body.error()));
  json& m = *body;
  if (!m.is_object()) return std::unexpected(std::string(common::kInvalidRequest));
  auto cmd = m.find("cmd");
  const std::string name = cmd != m.end() && cmd->is_string() ? cmd->get<std::string>() : std::string();
  if (name != "ipc_dispatch") return std::unexpected("Comando desconhecido: " + name);
  auto args = m.find("args");
  if (args == m.end() || !args->is_object()) return std::unexpected(std::string("Argumentos inválidos para ipc_dispatch."));
  auto channel = args->find("channel");
  if (channel == args->end() || !channel->is_string())
    return std::unexpected(std::string("Argumentos inválidos para ipc_dispatch."));
  IpcCall call{channel->get<std::string>(), nullptr};
  if (auto data = args->find("data"); data != args->end()) call.data = std::move(*data);
  return call;
}

std::string ipc_reply_text(const IpcReply& reply) {
  try {
    // The value is written where it is: wrapping it in an envelope object
    // first would copy a year's list whole before a byte is sent.
    if (reply) return "{\"ok\":" + reply->dump(-1, ' ', false, json::error_handler_t::replace) + "}";
    return json{{"err", reply.error()}}.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    // Only a reply too large for memory gets here.
    return R"({"err":"Falha interna ao executar operação: resposta não pôde ser escrita"})";
  }
}

std::string answer_ipc_message(std::string message, const IpcCallHandler& handler) {
  const auto started = std::chrono::steady_clock::now();
  IpcReply reply;
  try {
    auto call = read_ipc_message(std::move(message));
    if (!call)
      reply = std::unexpected(std::move(call.error()));
    else if (!handler)
      reply = std::unexpected(std::string("Aplicativo iniciando."));
    else
      reply = handler(call->channel, call->data);
  } catch (const std::exception& e) {
    reply = std::unexpected(std::string("Falha interna ao executar operação: ") + e.what());
  } catch (...) {
    reply = std::unexpected(std::string("Falha interna ao executar operação: exceção desconhecida"));
  }
  std::string text = ipc_reply_text(reply);
  // A large reply leaves its rows' memory in the allocator's arenas (one per
  // worker thread): it is freed here and handed back to the system, so that
  // a year's report read once does not stay resident for the life of the
  // program. A long call may have read as much for a small reply (a year's
  // rows worked out into a page's totals); the trim costs it little.
  reply = json();
  if (text.size() >= kTrimAfterReplyBytes || std::chrono::steady_clock::now() - started >= kTrimAfterCall)
    malloc_trim(0);
  return text;
}

}  // namespace qv::app
