#include "app/ipc_message.hpp"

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
    const json out = reply ? json{{"ok", *reply}} : json{{"err", reply.error()}};
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (...) {
    // Only a reply too large for memory gets here.
    return R"({"err":"Falha interna ao executar operação: resposta não pôde ser escrita"})";
  }
}

std::string answer_ipc_message(std::string message, const IpcCallHandler& handler) {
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
  return ipc_reply_text(reply);
}

}  // namespace qv::app
