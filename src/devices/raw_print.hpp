#pragma once
// Bytes sent unchanged to a printer as one raw print job: ESC/POS receipts
// and tickets, label code, the cash drawer's pulse. Through the CUPS
// scheduler; every job carries the same title.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::devices {

inline constexpr std::string_view kRawJobTitle = "Quintavelor Gaveta ESC/POS";

// The CUPS queue a configured printer name stands for: the queue of that name
// (a queue name holds no spaces), else the one whose description
// (printer-info) is that name. None when the scheduler knows neither.
std::optional<std::string> find_print_queue(std::string_view printer_name);

// `printer_name` is trimmed; the messages quote it as it was passed.
std::expected<void, std::string> print_raw_bytes(std::string_view printer_name, std::string_view data);

}  // namespace qv::devices
