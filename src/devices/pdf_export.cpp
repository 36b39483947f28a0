/*
 * Saves a page by first holding both possible output names as empty files, then letting Chromium
 * print a temporary copy into the PDF one. Exactly one of the two names is meant to remain: the
 * PDF after a successful conversion, otherwise the HTML file, filled with the page itself. Because
 * the reservations are real files, each way out after them has to remove what it does not use. The
 * working folder goes before the result is settled.
 */
#include "devices/pdf_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/data_dirs.hpp"

namespace qv::devices {

namespace fs = std::filesystem;

namespace {

// Local time to the second, as in "20240305_143000". Two exports in one second get the same stamp,
// which is why reserve_names may have to wait.
std::string local_stamp(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return buf;
}

// Creates the file only when no file of that name exists: 0, else the errno
// (EEXIST: the name is taken).
int reserve(const fs::path& p) {
  // O_EXCL makes the check and the creation one step, so of two exports running at once only one
  // gets the name.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Gives the errno on failure and may leave a partly written file, which the caller removes.
// `flags` decides whether the file must be new (O_CREAT | O_EXCL) or must exist and is emptied
// (O_TRUNC alone).
std::expected<void, int> write_file(const fs::path& p, std::string_view data, int flags) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | flags, 0644);
  if (fd < 0) return std::unexpected(errno);
  size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from `done`. An interrupted
    // call is repeated; a result of 0 is treated as an I/O error, or the loop could spin forever.
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Kept before the close, which may overwrite errno.
      const int e = w < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(e);
    }
    done += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

// The PDF name already exists as an empty reservation, so only a size above 0 shows that the
// browser wrote it. lstat does not follow links, so a symbolic link does not count.
bool is_nonempty_regular_file(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The two names of one export, both held: a later export of the same prefix
// in the same second would otherwise replace one of them.
struct Reserved {
  fs::path pdf, html;
  std::string stamp;
};

// Only a name that is taken waits for the next second; any other failure
// (a name too long, a folder that refuses files) is the export's failure.
std::expected<Reserved, int> reserve_names(const fs::path& folder, const std::string& safe) {
  for (;;) {
    const std::time_t now = std::time(nullptr);
    const std::string stamp = local_stamp(now);
    const fs::path pdf = folder / (safe + "_" + stamp + ".pdf");
    const fs::path html = folder / (safe + "_" + stamp + ".html");
    int e = reserve(pdf);
    if (e == 0) {
      // Both names must be free under the same stamp. If the HTML name is refused, the PDF
      // reservation just made is removed, so that no empty file stays behind; `e` keeps the reason
      // and decides between waiting and failing.
      e = reserve(html);
      if (e == 0) return Reserved{pdf, html, stamp};
      ::unlink(pdf.c_str());
    }
    if (e != EEXIST) return std::unexpected(e);
    // Sleeps to the start of the next second, when the stamp changes, rather than for a full
    // second.
    const auto next = std::chrono::system_clock::from_time_t(now + 1);
    std::this_thread::sleep_until(next);
  }
}

}  // namespace

fs::path default_pdf_folder() { return platform::documents_dir() / "PDFs"; }

// "Ordem nº 5" gives "Ordem_n__5": the two bytes of "º" become one "_", as does each space.
// Slashes and dots are replaced as well, so the result stays a single name inside the folder.
std::string safe_file_prefix(std::string_view prefix) {
  if (prefix.empty()) return "documento";
  std::string out;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const auto b = static_cast<unsigned char>(prefix[i]);
    if ((b & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-';
    out += keep ? static_cast<char>(b) : '_';
  }
  return out;
}

fs::path find_on_path(std::string_view program) {
  const auto path = platform::env_text("PATH");
  if (!path) return {};
  std::string_view rest(*path);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // A shell reads an empty entry as the current directory; here it is skipped.
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / program;
    struct stat st{};
    // stat follows links, so a link to a program is accepted, while a directory, which may also
    // carry the execute bit, is not.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

fs::path find_chromium() {
  for (std::string_view name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"})
    if (auto p = find_on_path(name); !p.empty()) return p;
  return {};
}

std::expected<std::string, std::string> render_html_to_pdf(std::string_view page, std::string_view prefix) {
  const fs::path folder = default_pdf_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Creating a folder that exists is no error. The second test covers a path that is not a
  // directory although `ec` is clear, and ENOTDIR then stands in for the missing error code.
  if (ec || !fs::is_directory(folder))
    return std::unexpected("Não foi possível criar diretório de exportação PDF: " +
                           platform::system_error_text(ec ? ec.value() : ENOTDIR));
  const auto reserved = reserve_names(folder, safe_file_prefix(prefix));
  if (!reserved) return std::unexpected("Falha ao gravar arquivo de documento: " + platform::system_error_text(reserved.error()));
  const Reserved& names = *reserved;
  // Early failures after the reservation leave through here, so that neither empty file remains.
  // The message is built before the call, so the unlinks cannot disturb the errno it reads.
  auto give_up = [&](std::string text) {
    ::unlink(names.pdf.c_str());
    ::unlink(names.html.c_str());
    return std::unexpected(std::move(text));
  };

  // The page and the browser's profile in a folder only this export uses.
  fs::path tmp_root = fs::temp_directory_path(ec);
  if (ec) tmp_root = "/tmp";
  // mkdtemp replaces the six X in place, so it needs a writable buffer, and creates the folder
  // with access for its owner only.
  std::string tmpl = (tmp_root / "quintavelor_pdf_XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    return give_up("Falha ao criar HTML temporário para PDF: " + platform::system_error_text(errno));
  const fs::path work(tmpl);
  const fs::path temp_page = work / ("quintavelor_pdf_" + std::to_string(::getpid()) + "_" + names.stamp + ".html");
  if (auto w = write_file(temp_page, page, O_CREAT | O_EXCL); !w) {
    fs::remove_all(work, ec);
    return give_up("Falha ao criar HTML temporário para PDF: " + platform::system_error_text(w.error()));
  }

  bool converted = false;
  if (const fs::path chromium = find_chromium(); !chromium.empty()) {
    platform::ChildCommand cmd;
    cmd.program = chromium;
    // Printing goes straight to the reserved PDF name. The profile lies in the working folder, so
    // the export does not touch or wait for the user's own browser session.
    cmd.args = {"--headless=new",
                "--disable-gpu",
                "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost",
                // Addresses given as numbers never resolve: every request
                // goes to a proxy that does not exist, loopback included.
                "--proxy-server=127.0.0.1:9",
                "--proxy-bypass-list=<-loopback>",
                "--user-data-dir=" + (work / "profile").string(),
                "--no-pdf-header-footer",
                "--print-to-pdf=" + names.pdf.string()};
    // Chromium refuses to start as root with its sandbox on, so the switch is added only for that
    // user. It goes in among the options; the page's address is appended after them.
    if (::geteuid() == 0) cmd.args.insert(cmd.args.begin() + 2, "--no-sandbox");
    cmd.args.push_back("file://" + temp_page.string());
    cmd.capture_output = false;
    cmd.time_limit = kPdfTimeLimit;
    auto r = platform::run_child(cmd);
    // A successful exit alone is not enough: the file must also have content. A failed start, a
    // bad exit or an empty PDF all lead to the HTML copy below.
    converted = r && r->succeeded() && is_nonempty_regular_file(names.pdf);
  }
  // Done on success and failure alike; an error in the clean-up is ignored and does not change the
  // result.
  fs::remove_all(work, ec);

  if (converted) {
    ::unlink(names.html.c_str());
    return names.pdf.string();
  }
  // Only the empty reservation goes; a file the browser wrote stays.
  if (!is_nonempty_regular_file(names.pdf)) ::unlink(names.pdf.c_str());
  // The name was reserved above, so the file is expected to exist and is not created again. If the
  // write fails, the incomplete copy is removed.
  if (auto w = write_file(names.html, page, O_TRUNC); !w) {
    ::unlink(names.html.c_str());
    return std::unexpected("Falha ao gravar arquivo de documento: " + platform::system_error_text(w.error()));
  }
  return names.html.string();
}

// Without xdg-open in $PATH it returns silently, so a caller cannot tell whether anything was
// opened.
void open_with_shell(const std::string& path) {
  const fs::path opener = find_on_path("xdg-open");
  if (opener.empty()) return;
  platform::ChildCommand cmd;
  cmd.program = opener;
  cmd.args = {path};
  cmd.capture_output = false;
  (void)platform::start_detached(cmd);
}

}  // namespace qv::devices
