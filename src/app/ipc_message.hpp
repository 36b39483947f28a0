#pragma once
// One message of the IPC command as the shells receive it, whichever way it
// came (the desktop's script message, the headless shell's POST body):
// {"cmd": "ipc_dispatch", "args": {"channel": text, "data": any}}, and the
// envelope of its answer, {"ok": value} or {"err": text}.

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::app {

using json = nlohmann::json;

struct IpcCall {
  std::string channel;
  json data;  // null when absent
};

// The call a message carries, or its refusal: "Requisição inválida." for a
// body that is not a bounded, well-formed JSON object (see
// common::read_request_body), "Comando desconhecido: <cmd>" for another
// command, "Argumentos inválidos para ipc_dispatch." for arguments without a
// text "channel".
std::expected<IpcCall, std::string> read_ipc_message(std::string message);

using IpcReply = std::expected<json, std::string>;
using IpcCallHandler = std::function<IpcReply(std::string_view channel, const json& data)>;

// The envelope's text; text that is not UTF-8 is replaced, never thrown on.
std::string ipc_reply_text(const IpcReply& reply);

// A reply at least this long gives the allocator's free memory back to the
// system once it is written.
inline constexpr size_t kTrimAfterReplyBytes = 1 << 20;
// A call that took this long is trimmed after too, whatever its reply.
inline constexpr std::chrono::milliseconds kTrimAfterCall{300};

// read_ipc_message, the handler (none yet: "Aplicativo iniciando."; an
// exception: "Falha interna ao executar operação: " and its text), and the
// envelope of the outcome. Never throws.
std::string answer_ipc_message(std::string message, const IpcCallHandler& handler);

}  // namespace qv::app
