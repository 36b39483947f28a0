/*
 * Sends a buffer to a printer as one raw CUPS job. The configured name is first resolved to a
 * queue; the job is then created, its single document opened, the bytes written and the document
 * finished, in that order. A failure at any of these steps comes back as a message for the
 * operator.
 */
#include "devices/raw_print.hpp"

#include <cups/cups.h>

#include "common/text.hpp"

namespace qv::devices {

std::optional<std::string> find_print_queue(std::string_view printer_name) {
  const std::string name(printer_name);
  if (name.empty()) return std::nullopt;
  // The returned destination belongs to the caller, so its name is copied out before cupsFreeDests
  // releases it. A saved instance is written as queue/instance.
  if (cups_dest_t* d = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr)) {
    std::string queue = d->instance ? std::string(d->name) + "/" + d->instance : std::string(d->name);
    cupsFreeDests(1, d);
    return queue;
  }
  cups_dest_t* dests = nullptr;
  const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  std::optional<std::string> found;
  for (int i = 0; i < n && !found; ++i) {
    const char* info = cupsGetOption("printer-info", dests[i].num_options, dests[i].options);
    // Only the description is trimmed here, so a name with outer blanks would not match;
    // print_raw_bytes trims it beforehand. Instances are skipped, being option sets of a queue
    // that is listed by itself.
    if (info && common::trim_unicode_ws(info) == name && !dests[i].instance) found = std::string(dests[i].name);
  }
  cupsFreeDests(n, dests);
  return found;
}

std::expected<void, std::string> print_raw_bytes(std::string_view printer_name, std::string_view data) {
  const std::string_view name = common::trim_unicode_ws(printer_name);
  if (name.empty()) return std::unexpected(std::string("Informe o nome da impressora conectada à gaveta."));
  const auto queue = find_print_queue(name);
  if (!queue)
    return std::unexpected("Não foi possível abrir a impressora '" + std::string(printer_name) + "' no sistema (CUPS).");

  const std::string title(kRawJobTitle);
  const int job = cupsCreateJob(CUPS_HTTP_DEFAULT, queue->c_str(), title.c_str(), 0, nullptr);
  if (job <= 0) return std::unexpected(std::string("Falha ao iniciar documento RAW na impressora."));
  // The final 1 marks this as the job's last document, so the scheduler need not wait for another.
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, queue->c_str(), job, title.c_str(), CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE) {
    // The job was created: it is cancelled, so none is left waiting for its document.
    cupsCancelJob2(CUPS_HTTP_DEFAULT, queue->c_str(), job, 0);
    return std::unexpected(std::string("Falha ao iniciar página RAW na impressora."));
  }
  // The whole buffer in one write; an empty one is still ended, and fails.
  bool written = !data.empty() &&
                 cupsWriteRequestData(CUPS_HTTP_DEFAULT, data.data(), data.size()) == HTTP_STATUS_CONTINUE;
  const ipp_status_t finished = cupsFinishDocument(CUPS_HTTP_DEFAULT, queue->c_str());
  // IPP success codes run up to this one; anything above it means the scheduler refused the
  // document, even when the write went through.
  if (finished > IPP_STATUS_OK_EVENTS_COMPLETE) written = false;
  if (!written) return std::unexpected(std::string("Falha ao gravar comando ESC/POS na impressora."));
  return {};
}

}  // namespace qv::devices
