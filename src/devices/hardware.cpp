/*
 * Serves the hardware operations: the peripheral settings, the cash drawer, the serial scale and
 * the labels a scale prints. hardware_dispatch picks the handler by operation name, and the
 * drawer, scale and barcode handlers load the settings afresh on each request. For drawer and
 * scale, a usable value in the payload takes the place of the saved setting. Errors return as
 * failed outcomes with a message for the user, and the database is needed only to find the product
 * of a label.
 */
#include "devices/hardware.hpp"

#include <charconv>
#include <cmath>

#include "common/json_args.hpp"
#include "common/text.hpp"
#include "db/row_json.hpp"
#include "db/schema_v33.hpp"
#include "db/transaction.hpp"
#include "devices/peripherals_config.hpp"
#include "devices/raw_print.hpp"
#include "devices/scale_barcode.hpp"
#include "devices/scale_frame.hpp"
#include "platform/serial_port.hpp"

namespace qv::devices {

namespace {

// A string member that is not blank, trimmed; nothing otherwise.
std::optional<std::string> given_text(const json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  std::string t(common::trim_unicode_ws(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

// Zero, negative, fractional and text values count as not given, so the saved speed applies. The
// unsigned case is tested first because nlohmann reports unsigned numbers as integers too.
std::optional<uint32_t> given_baud(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("baud");
  if (it == payload.end()) return std::nullopt;
  uint32_t b = 0;
  if (it->is_number_unsigned())
    b = static_cast<uint32_t>(it->get<uint64_t>());
  else if (it->is_number_integer() && it->get<int64_t>() >= 0)
    b = static_cast<uint32_t>(it->get<int64_t>());
  if (b == 0) return std::nullopt;
  return b;
}

// Expects upper case. The length test demands at least one digit: "COM3" passes, "COM" and "COM3A"
// do not.
bool com_port_name(std::string_view upper) {
  if (upper.size() < 4 || upper.substr(0, 3) != "COM") return false;
  for (char c : upper.substr(3))
    if (c < '0' || c > '9') return false;
  return true;
}

// A device path as typed (the system's names are case-sensitive), without
// blanks or control characters.
bool device_port_name(std::string_view port) {
  if (!port.starts_with('/') || port.size() < 2) return false;
  // Read as unsigned char so that the bytes of accented letters, from 0x80 up, are not taken for
  // negative values and refused as blanks.
  for (unsigned char c : port)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

// JSON has no NaN or infinity, so such a weight is sent as null.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The printer and the command are both checked before anything is sent, so a bad setting never
// leaves half a command at the printer.
DispatchOutcome open_drawer(const json& payload) {
  const PeripheralsConfig config = load_peripherals_config();
  const std::string printer = given_text(payload, "printerName").value_or(config.drawerPrinterName);
  // Only the payload's name was trimmed; the saved one may be blank, hence the test here.
  if (common::trim_unicode_ws(printer).empty())
    return DispatchOutcome::fail(
        "Nenhuma impressora configurada para acionamento da gaveta. Configure em Gestão → Configurações → "
        "Periféricos.");
  const std::string command = given_text(payload, "commandHex").value_or(config.drawerCommandHex);
  auto bytes = parse_drawer_command_hex(command);
  if (!bytes) return DispatchOutcome::fail(bytes.error());
  if (auto r = print_raw_bytes(printer, *bytes); !r) return DispatchOutcome::fail(r.error());
  return DispatchOutcome::of({{"success", true}, {"printerName", printer}, {"bytesSent", bytes->size()}});
}

// The answer repeats the port as requested or saved, even when a COM name was used for a device
// path.
DispatchOutcome read_scale(const json& payload) {
  const PeripheralsConfig config = load_peripherals_config();
  const std::string port = given_text(payload, "port").value_or(config.scaleSerialPort);
  const uint32_t baud = given_baud(payload).value_or(config.scaleSerialBaud);
  const std::string protocol = given_text(payload, "protocol").value_or(config.scaleSerialProtocol);
  auto weight = read_serial_scale(port, baud, protocol);
  if (!weight) return DispatchOutcome::fail(weight.error());
  return DispatchOutcome::of(
      {{"success", true}, {"weightKg", number_or_null(*weight)}, {"port", port}, {"protocol", protocol}});
}

// The whole text has to be a number that fits: "00123" gives 123, while "12A" and "2147483648"
// give -1. That way a code that is no ID still leaves the query a valid third parameter for its
// bar code comparisons.
int64_t code_as_int32(const std::string& code) {
  int32_t v = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
  return ec == std::errc() && end == code.data() + code.size() ? v : -1;
}

// Returns JSON null for no match and for a failed query alike, and the caller then relies on the
// label alone.
json find_label_product(const db::DbPool& pool, const ScaleBarcode& label, uint32_t code_len) {
  (void)db::ensure_estoque_v33(pool);
  // The stock may hold the code with or without leading zeros, so both are searched: with a length
  // of 5, "123" is also looked up as "00123".
  std::string padded = label.productCode;
  if (padded.size() < code_len) padded.insert(0, code_len - padded.size(), '0');
  db::Param p[] = {label.productCode, padded, code_as_int32(label.productCode)};
  // A failure (a lost connection marks its connection broken on the way)
  // only means that no product is shown.
  auto row = db::with_connection(pool, [&](db::Connection& c) {
    // A product whose ATIVO is null counts as active. The three marks take the parameters in the
    // order of p.
    return c.query(
        "SELECT FIRST 1 * FROM ESTOQUE WHERE COALESCE(ATIVO, 1) = 1 AND "
        "(CODIGO_BARRAS = ? OR CODIGO_BARRAS = ? OR ID = ?)",
        p);
  });
  if (!row || row->empty()) return nullptr;
  return db::row_to_json(std::move(row->front()));
}

// Accepts the code as a bare string or under "barcode"; any other payload is parsed as empty text.
// A code that is no scale label is a normal answer with matched false, not a failure.
DispatchOutcome parse_barcode(const db::DbPool& pool, const json& payload) {
  std::string text;
  if (payload.is_string())
    text = payload.get<std::string>();
  else if (payload.is_object())
    if (auto it = payload.find("barcode"); it != payload.end() && it->is_string()) text = it->get<std::string>();
  const PeripheralsConfig config = load_peripherals_config();
  auto label = parse_scale_barcode(common::trim_unicode_ws(text), config);
  if (!label) return DispatchOutcome::of({{"matched", false}});
  const bool price = label->mode == "price";
  // Keeps the padding length between 4 and 6 whatever the settings say: 10 becomes 6.
  json product = find_label_product(pool, *label, std::clamp<uint32_t>(config.scaleEanCodeLen, 4, 6));
  double quantity = 0, unit_price = 0;
  if (product.is_object()) {
    const json& p = common::json_member(product, "PRECO_VENDA");
    unit_price = p.is_number() ? p.get<double>() : 0.0;
    // A price label carries no weight, so the quantity is worked out from the price: 10.00 at
    // 29.90 per unit gives 0.334. Without a positive unit price there is nothing to divide by, and
    // the quantity is 1.
    quantity = !price ? label->weightKg
               : unit_price > 0 ? round_half_away(label->totalPrice / unit_price, 3)
                                : 1.0;
  } else {
    // Without a product, a price label becomes one unit at the label's total, and a weight label
    // keeps its weight with a unit price of 0.
    quantity = price ? 1.0 : label->weightKg;
    unit_price = price ? label->totalPrice : 0.0;
  }
  return DispatchOutcome::of({{"matched", true},
                              {"productCode", label->productCode},
                              {"mode", label->mode},
                              {"weightKg", price ? json(nullptr) : json(label->weightKg)},
                              {"totalPrice", price ? json(label->totalPrice) : json(nullptr)},
                              {"quantity", quantity},
                              {"unitPrice", unit_price},
                              {"product", product}});
}

}  // namespace

// Characters that are no hex digits are skipped, so blanks or commas may separate the bytes: "1B
// 70 00 19 FA" gives 5 bytes. The zero of a "0x" prefix counts as a digit, so "0x1B" leaves three
// and is refused as odd.
std::expected<std::string, std::string> parse_drawer_command_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string digits;
  for (char c : text)
    if (nibble(c) >= 0) digits += c;
  if (digits.empty() || digits.size() % 2 != 0)
    return std::unexpected("Comando ESC/POS em hexadecimal inválido (ex: 1B 70 00 19 FA).");
  std::string out;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out += static_cast<char>(nibble(digits[i]) * 16 + nibble(digits[i + 1]));
  return out;
}

// For display: a COM name becomes its device path if the platform knows one, and all else comes
// back unchanged.
std::string shown_port(std::string_view port) {
  if (com_port_name(port))
    if (auto device = platform::serial_device_for(port)) return device->string();
  return std::string(port);
}

std::expected<double, std::string> read_serial_scale(std::string_view port, uint32_t baud, std::string_view protocol) {
  // A device path is the port itself; "COMn", as older settings hold it, is the n-th serial port.
  const std::string name = device_port_name(port) ? std::string(port) : common::ascii_upper(port);
  if (!device_port_name(name) && !com_port_name(name))
    return std::unexpected("Porta serial inválida: '" + std::string(port) + "'. Utilize /dev/ttyS0, /dev/ttyUSB0, etc.");
  platform::SerialLine line;
  // A speed of 0 means none was set, and 9600 is used.
  line.baud = baud == 0 ? 9600 : baud;
  // Sends a single byte as the request; the explicit length of 1 keeps the view to just that byte.
  auto answer = platform::serial_exchange(name, line, std::string_view("\x05", 1));
  if (!answer) {
    const std::string shown = shown_port(name);
    // Only a port that could not be opened has its own message; every other failure is reported as
    // no answer in time.
    if (answer.error() == platform::SerialFailure::Open)
      return std::unexpected("Não foi possível abrir a porta " + shown +
                             ". Verifique se a balança está ligada e se a porta não está em uso.");
    return std::unexpected("Sem resposta da balança na porta " + shown + " (timeout).");
  }
  return parse_scale_frame(*answer, protocol);
}

DispatchOutcome hardware_dispatch(const db::DbPool& pool, std::string_view op, const json& payload) {
  if (op == "hardware.config.get") {
    PeripheralsConfig config = load_peripherals_config();
    config.scaleSerialPort = shown_port(config.scaleSerialPort);
    return DispatchOutcome::of(peripherals_config_to_json(config));
  }
  if (op == "hardware.config.save") {
    // The reply shows the settings as read from the payload and saved, so the caller sees what was
    // really stored.
    const PeripheralsConfig config = peripherals_config_from_json(payload);
    if (auto r = save_peripherals_config(config); !r) return DispatchOutcome::fail(r.error());
    return DispatchOutcome::of({{"success", true}, {"config", peripherals_config_to_json(config)}});
  }
  if (op == "hardware.drawer.open") return open_drawer(payload);
  if (op == "hardware.scale.listPorts") return DispatchOutcome::of({{"ports", platform::serial_port_names()}});
  if (op == "hardware.scale.read") return read_scale(payload);
  if (op == "hardware.scale.parseBarcode") return parse_barcode(pool, payload);
  // An unknown name is not an error here; the outcome says that this dispatcher does not handle
  // it.
  return DispatchOutcome::not_mine();
}

}  // namespace qv::devices
