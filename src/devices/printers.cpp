/*
 * Lists the CUPS destinations as JSON and sends a plain text test page to one of them. The page
 * travels through a temporary file, because the CUPS call used here prints files: the text is
 * built, written out, handed to the queue that find_print_queue returns for the given name, and
 * the file is removed whether or not the job was accepted. Failures come back as text for the
 * user.
 */
#include "devices/printers.hpp"

#include <cups/cups.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "common/text.hpp"
#include "devices/raw_print.hpp"
#include "platform/child_process.hpp"

namespace qv::devices {

namespace fs = std::filesystem;

std::expected<json, std::string> list_system_printers() {
  cups_dest_t* dests = nullptr;
  const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  json out = json::array();
  for (int i = 0; i < n; ++i) {
    std::string name(common::trim_unicode_ws(dests[i].name ? dests[i].name : ""));
    if (name.empty()) continue;
    // An instance is a named set of options on a queue, written "queue/instance" as CUPS itself
    // does.
    if (dests[i].instance) name += "/" + std::string(dests[i].instance);
    const bool is_default = dests[i].is_default != 0;
    out.push_back({{"name", name}, {"displayName", is_default ? name + " (Padrão)" : name}, {"default", is_default}});
  }
  // The list can go now because the JSON holds its own copies of the names.
  cupsFreeDests(n, dests);
  return out;
}

std::string test_page_text(std::string_view printer, std::string_view paper, std::string_view identification,
                           const std::string& date_time) {
  const std::string rule(40, '=');
  std::string t;
  t += rule + "\r\n";
  t += "QUINTAVELOR - TESTE DE IMPRESSAO\r\n";
  t += rule + "\r\n";
  t += "Impressora: " + std::string(printer) + "\r\n";
  t += "Identificacao: " + std::string(identification) + "\r\n";
  t += "Formato: " + std::string(paper) + "\r\n";
  t += "Data/Hora: " + date_time + "\r\n";
  t += "Status: Comunicacao Estabelecida com Sucesso!\r\n";
  t += rule + "\r\n";
  t += "\r\n\r\n";
  return t;
}

std::expected<json, std::string> print_test_page(std::string_view printer, std::string_view paper,
                                                 std::string_view identification) {
  // Checked before a file is created, so a blank name leaves nothing to clean up.
  if (common::trim_unicode_ws(printer).empty()) return std::unexpected(std::string("Nome da impressora não informado."));
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%d/%m/%Y %H:%M:%S", &local);
  const std::string page = test_page_text(printer, paper, identification, stamp);

  // A file of its own for every test, never a name another may guess or share.
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // mkstemp overwrites the six X characters in place, so afterwards path holds the real name that
  // printing and unlinking need.
  std::string path = (dir / "quintavelor_test_XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return std::unexpected("Falha ao criar arquivo temporário de teste: " + platform::system_error_text(errno));
  size_t done = 0;
  while (done < page.size()) {
    ssize_t w = ::write(fd, page.data() + done, page.size() - done);
    // A write broken off by a signal is repeated, and a short write goes on from the bytes already
    // done.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Saved at once, since close and unlink may change errno before the message is built.
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected("Falha ao criar arquivo temporário de teste: " + platform::system_error_text(e));
    }
    done += static_cast<size_t>(w);
  }
  ::close(fd);

  int job = 0;
  std::string cause;
  if (auto queue = find_print_queue(common::trim_unicode_ws(printer))) {
    // CUPS reads the file during this call, so it can be deleted afterwards. The result is a job
    // number, or 0 on failure.
    job = cupsPrintFile2(CUPS_HTTP_DEFAULT, queue->c_str(), path.c_str(), "Quintavelor - Teste de impressão", 0,
                         nullptr);
    // Fetched right after the failure, before another CUPS call can replace the text, which may be
    // null.
    if (job <= 0) cause = cupsLastErrorString() ? cupsLastErrorString() : "";
  } else {
    cause = "A impressora '" + std::string(printer) + "' não foi encontrada.";
  }
  ::unlink(path.c_str());
  if (job <= 0) return std::unexpected("Erro ao imprimir página de teste: " + std::string(common::trim_unicode_ws(cause)));
  return json{{"success", true},
              {"message", "Página de teste enviada com sucesso para '" + std::string(printer) + "'!"}};
}

}  // namespace qv::devices
