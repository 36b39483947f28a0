/*
 * Decides which database server this machine talks to and checks that it can be reached. The role
 * and host come from JSON files that are read again on every call, and environment settings
 * override the file location, the host and the port. Saving writes the same paths that loading
 * reads. The connection test resolves a host typed by the user, opens a TCP connection to the
 * configured port within a time limit and closes it again.
 */
#include "db/install_config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/text.hpp"
#include "db/credentials.hpp"
#include "platform/data_dirs.hpp"
#include "platform/errno_text.hpp"
#include "platform/machine_protect.hpp"

namespace qv::db {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The resolver's own texts are English: the shop reads the cause in its words.
std::string resolver_text(int rc) {
  switch (rc) {
    case EAI_NONAME:
      return "nome não encontrado na rede (EAI_NONAME)";
    case EAI_AGAIN:
      return "falha temporária ao consultar o nome na rede (EAI_AGAIN)";
    case EAI_FAIL:
      return "o servidor de nomes falhou (EAI_FAIL)";
#ifdef EAI_NODATA
    case EAI_NODATA:
      return "o nome não tem endereço (EAI_NODATA)";
#endif
    case EAI_FAMILY:
      return "tipo de endereço não suportado (EAI_FAMILY)";
    case EAI_MEMORY:
      return "memória insuficiente (EAI_MEMORY)";
    default:
      return "falha ao consultar o nome na rede (código " + std::to_string(rc) + ")";
  }
}

constexpr const char* kFileName = "install-config.json";
constexpr mode_t kInstallFileMode = 0644;

std::string trimmed(std::string_view s) { return std::string(common::trim_unicode_ws(s)); }

using common::ascii_lower;

}  // namespace

InstallConfig default_install_config() { return {}; }

std::vector<fs::path> install_config_paths() {
  // The override replaces the whole list, so both loading and saving then touch that single file.
  if (auto only = env_setting("QUINTAVELOR_INSTALL_CONFIG_FILE")) return {fs::path(*only)};
  // Without a profile the per-user folder would fall back to the shared
  // temporary folder, where anyone could plant a role and a server to use.
  std::vector<fs::path> paths;
  // The order matters: loading stops at the first file that parses, so the user's own file wins
  // over the machine-wide one.
  if (auto user = platform::profile_app_data_dir()) paths.push_back(*user / kFileName);
  paths.push_back(platform::program_data_dir() / kFileName);
  return paths;
}

InstallConfig get_install_config() {
  InstallConfig config = default_install_config();
  for (const fs::path& path : install_config_paths()) {
    std::error_code ec;
    // A file that is missing, unreadable, not UTF-8 or not JSON is passed over and the next path
    // gets its turn; if none is left, the defaults are returned.
    if (!fs::is_regular_file(path, ec)) continue;
    auto bytes = platform::read_whole_file(path);
    if (!bytes || first_invalid_utf8(*bytes)) continue;
    // With exceptions switched off, bad JSON comes back as a discarded value instead of a throw.
    json value = json::parse(skip_byte_order_marks(*bytes), nullptr, false);
    if (value.is_discarded()) continue;
    if (value.is_object()) {
      if (auto it = value.find("installRole"); it != value.end() && it->is_string()) {
        std::string role = ascii_lower(trimmed(it->get_ref<const std::string&>()));
        // Each field is judged alone: an unknown role keeps the default while a valid serverHost
        // beside it still counts.
        if (role == "terminal" || role == "server") config.install_role = role;
      }
      if (auto it = value.find("serverHost"); it != value.end() && it->is_string()) {
        std::string host = trimmed(it->get_ref<const std::string&>());
        if (!host.empty()) config.server_host = host;
      }
    }
    break;  // whatever it holds, the first file that parses decides
  }
  return config;
}

std::expected<void, std::string> save_install_config(const InstallConfig& config) {
  // Anything but "terminal" is stored as "server"; " Terminal " is trimmed and lowered, so it is
  // stored as "terminal".
  const std::string role = ascii_lower(trimmed(config.install_role)) == "terminal" ? "terminal" : "server";
  std::string host = trimmed(config.server_host);
  if (host.empty()) host = "127.0.0.1";
  std::string text;
  try {
    // dump throws when a string is not valid UTF-8, which a host typed by hand could be; nothing
    // has been written at that point.
    text = json{{"installRole", role}, {"serverHost", host}, {"version", 2}}.dump(2);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("Falha ao serializar install-config.json: ") + e.what());
  }
  std::optional<std::string> last_failure;
  bool written = false;
  // Every path is tried even after a success, so that the copies agree. One written file is enough
  // for success, and a failure is reported only when none could be written.
  for (const fs::path& path : install_config_paths()) {
    if (const fs::path folder = path.parent_path(); !folder.empty()) {
      std::error_code ec;
      fs::create_directories(folder, ec);  // a failure shows in the write
    }
    if (auto w = platform::write_file_atomic(path, text, kInstallFileMode); w)
      written = true;
    else
      last_failure = "Falha ao gravar '" + path.string() + "': " + w.error();
  }
  if (written) return {};
  // The path list is never empty, so when nothing was written last_failure holds a text and may be
  // dereferenced.
  return std::unexpected(*last_failure);
}

std::string database_host() {
  if (auto host = env_setting("QUINTAVELOR_DB_HOST")) return *host;
  InstallConfig config = get_install_config();
  // The saved host counts only for a terminal; a server uses its own loopback address whatever
  // serverHost says.
  if (config.install_role == "terminal") {
    std::string host = trimmed(config.server_host);
    if (!host.empty()) return host;
  }
  return "127.0.0.1";
}

uint16_t database_port() {
  auto v = env_setting("QUINTAVELOR_DB_PORT");
  if (!v) return 3050;
  std::string_view t = *v;
  // from_chars takes no plus sign, so one is removed first: "+3051" gives 3051, while "++3051"
  // fails the digit check and gives 3050.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return 3050;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Digits alone do not make a port: "70000" is above 65535, and a longer number may overflow
  // unsigned and set ec. Both give 3050.
  if (ec != std::errc() || end != t.data() + t.size() || value > 65535) return 3050;
  return static_cast<uint16_t>(value);
}

std::optional<SocketAddress> ipv4_socket_address(const std::string& dotted, uint16_t port) {
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  // inet_pton accepts only a numeric IPv4 address and does no lookup, so a host name yields
  // nullopt.
  if (::inet_pton(AF_INET, dotted.c_str(), &in->sin_addr) != 1) return std::nullopt;
  a.length = sizeof(sockaddr_in);
  return a;
}

std::expected<std::vector<SocketAddress>, std::string> resolve_tcp(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // Passing the port as the service makes the resolver fill it into each address, IPv4 or IPv6
  // alike.
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    // errno is meaningful only for EAI_SYSTEM; the other codes are the resolver's own and have
    // their own texts.
    std::string text = rc == EAI_SYSTEM ? platform::errno_text(errno) : resolver_text(rc);
    return std::unexpected(std::move(text));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* p = list; p; p = p->ai_next) {
    if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress a;
    std::memcpy(&a.storage, p->ai_addr, p->ai_addrlen);
    a.length = static_cast<socklen_t>(p->ai_addrlen);
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

// Gives back a connected, blocking descriptor that the caller must close, or an errno value. On
// failure the descriptor is already closed.
std::expected<int, int> tcp_connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  auto fail = [fd](int e) -> std::expected<int, int> {
    ::close(fd);
    return std::unexpected(e);
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    // On a non-blocking socket EINPROGRESS means the attempt is under way; other errors end it
    // here.
    if (errno != EINPROGRESS) return fail(errno);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // The time left is worked out anew on each pass, so signals cannot stretch the limit: with
      // 2000 ms, a poll interrupted after 500 ms resumes with about 1500.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return fail(errno);
      if (rc == 0) return fail(ETIMEDOUT);
      break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    // A writable socket only says that the attempt has ended. SO_ERROR tells how, and a refused
    // connection shows up here.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(errno);
    if (error != 0) return fail(error);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode served only the timed connect; it is cleared so that the caller's reads and
  // writes wait as usual.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

std::expected<void, std::string> test_server_connection(std::string_view host_text, const ServerProbe& probe) {
  const std::string host = trimmed(host_text);
  if (host.empty()) return std::unexpected(std::string("Informe o endereço IP ou hostname do servidor."));
  const uint16_t port = database_port();
  // A resolver supplied in the probe replaces the system lookup.
  auto addresses = probe.resolve ? probe.resolve(host, port) : resolve_tcp(host, port);
  if (!addresses) return std::unexpected("Endereço de servidor inválido ('" + host + "'): " + addresses.error());
  if (addresses->empty()) return std::unexpected("Não foi possível resolver o endereço '" + host + "'.");
  // Success means that something accepted a TCP connection on the port; no Firebird login or
  // protocol exchange takes place.
  auto fd = tcp_connect(addresses->front(), probe.connect_timeout);
  if (!fd)
    return std::unexpected("Não foi possível conectar ao Firebird no servidor " + host + ":" + std::to_string(port) +
                           " (" + platform::errno_text(fd.error()) + "). Verifique se o servidor está ligado e a porta " +
                           std::to_string(port) + " liberada no firewall.");
  ::close(*fd);
  return {};
}

}  // namespace qv::db
