#pragma once
// The error reports waiting to be sent: one compact JSON record a line in
// "error-queue.jsonl", bounded in lines and bytes, and the background sender
// that posts them in batches to the vendor's cloud service.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fiscal/catalogue/fiscal_cloud.hpp"

namespace qv::upkeep {

using json = nlohmann::json;

inline constexpr size_t kErrorQueueMaxLines = 100;
inline constexpr size_t kErrorQueueMaxBytes = 524288;
inline constexpr size_t kErrorBatchSize = 20;
inline constexpr std::string_view kErrorReportRoute = "/api/v1/desktop/errors/report";

// $LOCALAPPDATA/Quintavelor, else $APPDATA/Quintavelor, else the per-user
// data folder; "error-queue.jsonl" in it.
std::filesystem::path error_queue_path();

// Adds the record as the last line, then keeps the newest 100 lines within
// 524288 bytes (the newest always stays). "Falha ao travar fila de erros."
// when the queue stays locked (a thread failed while holding it).
std::expected<void, std::string> append_error_report(const std::filesystem::path& path, const json& record);

// The queue's lines as the sender reads them: split at line feeds, trimmed,
// empty ones skipped. An unreadable file or one that is not UTF-8 is empty.
std::vector<std::string> read_error_queue(const std::filesystem::path& path);

// Sends the first batch (at most 20 readable reports; unreadable lines among
// them are dropped) and removes what the service accepted. Answers how many
// reports were sent and removed. Nothing happens while reporting is off or
// before TELEMETRIA_ERROS_ATIVA was read in this run.
size_t flush_error_queue();

// POST {"events": [...]} to `address`; the reply or the transport error.
std::expected<fiscal::CloudHttpResponse, std::string> post_error_events(const fiscal::CloudHttpClient& client,
                                                                       const std::string& address,
                                                                       const json& reports);

// The sender's waits: 10 s, then a flush every 60 s from the end of the last.
// `sleep` answers false to stop the loop (tests); the process's never does.
struct SenderClock {
  std::function<bool(std::chrono::seconds)> sleep;
};
void error_report_sender_loop(const SenderClock& clock);

// Starts the sender thread once per process; later calls do nothing.
void spawn_error_report_sender();

}  // namespace qv::upkeep
