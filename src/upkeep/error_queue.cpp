#include "upkeep/error_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/text.hpp"
#include "platform/data_dirs.hpp"
#include "upkeep/cloud_client.hpp"
#include "upkeep/error_report.hpp"

namespace qv::upkeep {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kQueueLocked = "Falha ao travar fila de erros.";
// A thread that failed while holding the queue leaves it locked for good; a
// capture point waits this long and then gives its report up.
constexpr auto kQueueLockWait = 2s;

std::timed_mutex& queue_mutex() {
  static std::timed_mutex m;
  return m;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i <= text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = common::trim_unicode_ws(text.substr(i, end - i));
    if (!line.empty()) lines.emplace_back(line);
    i = end + 1;
  }
  return lines;
}

std::string dump_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The whole file through a private temporary beside it, renamed over the
// queue, so a failure never leaves half a queue; readable by its user only.
std::expected<void, std::string> write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  static std::atomic<unsigned> serial{0};
  const fs::path tmp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("Falha ao gravar '" + path.string() + "': " + std::strerror(errno));
  std::string text;
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  text.reserve(total);
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !error) error = errno;
  if (!error && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(tmp.c_str());
    return std::unexpected("Falha ao gravar '" + path.string() + "': " + std::strerror(error));
  }
  return {};
}

// Lines left, or the file removed when none is.
void store_lines(const fs::path& path, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
  } else {
    (void)write_lines(path, lines);
  }
}

}  // namespace

fs::path error_queue_path() {
  fs::path dir;
  if (auto v = platform::env_text("LOCALAPPDATA"))
    dir = fs::path(*v) / "Quintavelor";
  else if (auto a = platform::env_text("APPDATA"))
    dir = fs::path(*a) / "Quintavelor";
  else
    dir = platform::local_app_data_dir();
  return dir / "error-queue.jsonl";
}

std::vector<std::string> read_error_queue(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return {};
  const std::string text = std::move(buffer).str();
  if (common::sanitize_utf8(text) != text) return {};
  return split_lines(text);
}

std::expected<void, std::string> append_error_report(const fs::path& path, const json& record) {
  std::unique_lock lock(queue_mutex(), std::defer_lock);
  if (!lock.try_lock_for(kQueueLockWait)) return std::unexpected(std::string(kQueueLocked));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::vector<std::string> lines = read_error_queue(path);
  try {
    lines.push_back(dump_compact(record));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (lines.size() > kErrorQueueMaxLines) lines.erase(lines.begin(), lines.end() - kErrorQueueMaxLines);
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  size_t drop = 0;
  while (bytes > kErrorQueueMaxBytes && lines.size() - drop > 1) bytes -= lines[drop++].size() + 1;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));
  return write_lines(path, lines);
}

std::expected<fiscal::CloudHttpResponse, std::string> post_error_events(const fiscal::CloudHttpClient& client,
                                                                       const std::string& address,
                                                                       const json& reports) {
  return client.post_json(address, dump_compact(json{{"events", reports}}));
}

size_t flush_error_queue() {
  if (!error_reporting_active() || !error_reporting_switch_read()) return 0;
  const fs::path path = error_queue_path();
  json reports = json::array();
  std::vector<std::string> sent;
  {
    std::unique_lock lock(queue_mutex(), std::defer_lock);
    if (!lock.try_lock_for(kQueueLockWait)) return 0;
    std::error_code ec;
    if (!fs::exists(path, ec)) return 0;
    std::vector<std::string> lines = read_error_queue(path);
    // A line that is no report would hold the head of the queue for good.
    std::vector<std::string> kept;
    kept.reserve(lines.size());
    bool dropped = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i < kErrorBatchSize) {
        json parsed = json::parse(lines[i], nullptr, false);
        if (parsed.is_discarded()) {
          dropped = true;
          continue;
        }
        reports.push_back(std::move(parsed));
        sent.push_back(lines[i]);
      }
      kept.push_back(std::move(lines[i]));
    }
    if (dropped) store_lines(path, kept);
  }
  if (sent.empty()) return 0;

  auto client = fiscal::fiscal_http_client(5s, 8s);
  if (!client) return 0;
  client->user_agent.clear();  // the upload carries no header of the program's own
  // The base address may be http on this computer (a local service).
  client->allow_plain_http = true;
  // The same base address as every other cloud call, an invalid one included.
  auto base = api_base_url();
  if (!base) return 0;
  const std::string address = *base + std::string(kErrorReportRoute);
  auto reply = post_error_events(*client, address, reports);
  if (!reply || reply->status < 200 || reply->status > 299) return 0;

  std::unique_lock lock(queue_mutex(), std::defer_lock);
  if (!lock.try_lock_for(kQueueLockWait)) return sent.size();
  // Removed by content: lines the bounds pushed out meanwhile are simply
  // gone, and lines appended since stay.
  std::vector<std::string> lines = read_error_queue(path);
  std::vector<std::string> left;
  left.reserve(lines.size());
  size_t next = 0;
  for (auto& l : lines) {
    bool was_sent = false;
    for (size_t k = next; k < sent.size(); ++k)
      if (sent[k] == l) {
        // Sent lines keep their order: what stood before the match was pushed out.
        was_sent = true;
        next = k + 1;
        break;
      }
    if (!was_sent) left.push_back(std::move(l));
  }
  store_lines(path, left);
  return sent.size();
}

void error_report_sender_loop(const SenderClock& clock) {
  if (!clock.sleep(10s)) return;
  while (true) {
    (void)flush_error_queue();
    if (!clock.sleep(60s)) return;
  }
}

void spawn_error_report_sender() {
  static std::mutex started_lock;
  static bool started = false;
  std::lock_guard lock(started_lock);
  if (started) return;
  started = true;
  std::thread([] {
    error_report_sender_loop(SenderClock{[](std::chrono::seconds s) {
      std::this_thread::sleep_for(s);
      return true;
    }});
  }).detach();
}

}  // namespace qv::upkeep
