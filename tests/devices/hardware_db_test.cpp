// The checkout's devices through the channels the screens call: the
// peripherals file beside a moved credentials file, the drawer pulse to a raw
// queue of a private CUPS scheduler, the scale on a socat pty pair whose far
// end a fake scale holds (it records what it receives and answers the frame
// the case sets), and scale labels against the test database.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/router.hpp"
#include "devices/hardware.hpp"
#include "devices/peripherals_config.hpp"
#include "platform/child_process.hpp"
#include "support/private_cups.hpp"
#include "support/migrated_db.hpp"
#include "support/test_db.hpp"

namespace qv::devices {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using app::dispatch_channel;

// Runs the device channels through dispatch_channel against one shared set of resources: a
// migrated database, a private CUPS scheduler with a capturing queue, and a pty pair with a fake
// scale at its far end. The set is built by the first test's SetUp and taken down after the last
// test. Each test starts without a peripherals file and so sees the defaults until it stores
// something. A case prepares the device end, calls a channel, and compares the returned JSON or
// error text with what is expected and with what the device end received.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

// The far end of the pty pair: every byte that arrives is recorded, and each
// arrival is answered with the frame set (nothing when it is empty).
class FakeScale {
 public:
  // O_NOCTTY keeps the pty from becoming the test's controlling terminal, and O_NONBLOCK keeps a
  // read from holding the thread past a stop. If the open fails no thread starts and ok() is
  // false.
  explicit FakeScale(const fs::path& end) {
    fd_ = ::open(end.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the descriptor is closed; otherwise it could poll a number that is
  // closed or already reused.
  ~FakeScale() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Sets the frame and forgets earlier bytes under one lock, so received() afterwards speaks of
  // the coming request alone.
  void answer(std::string frame) {
    std::lock_guard l(m_);
    answer_ = std::move(frame);
    received_.clear();
  }
  std::string received() {
    std::lock_guard l(m_);
    return received_;
  }

 private:
  void run() {
    char buf[256];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit bounds how long the destructor waits for the loop to notice stop_.
      if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) continue;
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) continue;
      std::string reply;
      {
        std::lock_guard l(m_);
        // The bytes are recorded before the reply is written, so once a channel has its weight,
        // received() already holds the request that asked for it.
        received_.append(buf, static_cast<std::size_t>(n));
        reply = answer_;
      }
      // The write happens outside the lock, on a copy of the frame, so a slow write does not hold
      // up answer() or received().
      if (!reply.empty()) (void)!::write(fd_, reply.data(), reply.size());
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  // Guards answer_ and received_, which the test's thread and run() both use.
  std::mutex m_;
  std::string answer_, received_;
  std::thread thread_;
};

// Holds the resources that the tests share. It does not override the environment's SetUp, so
// nothing is made until a fixture calls make().
class Shared : public ::testing::Environment {
 public:
  void make() {
    // tdb doubles as the mark that the set has been built, so the calls from later tests return
    // here.
    if (tdb) return;
    char pattern[] = "/tmp/qv-hardware-XXXXXX";
    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    ASSERT_TRUE(::mkdtemp(pattern));
    home = pattern;
    ::setenv("QUINTAVELOR_DB_CREDENTIALS_FILE", (home / "cfg" / "db-credentials.json").c_str(), 1);
    ASSERT_TRUE(test::open_migrated_database(tdb, pool, 3));
    cups = std::make_unique<test::PrivateCups>();
    // capture is made when the scheduler came up and stays null otherwise.
    if (cups->failure().empty()) {
      capture = std::make_unique<test::CaptureListener>();
      EXPECT_EQ(cups->add_raw_queue("gaveta", capture->port(), "Caixa Gaveta"), "");
    }
    // COM1 is the near end of the pair; COM2 names a device that is not there.
    auto s = platform::start_detached({.program = "/usr/bin/socat",
                                       .args = {"pty,raw,echo=0,link=" + (home / "com1").string(),
                                                "pty,raw,echo=0,link=" + (home / "scale").string()}});
    if (s) socat_pid = *s;
    // socat makes the two links in its own time: up to 200 waits of 10 ms, about 2 seconds. The
    // fake scale opens its end after that, and its ok() is false if the link never came.
    for (int i = 0; i < 200 && !(fs::exists(home / "com1") && fs::exists(home / "scale")); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    ::setenv("QUINTAVELOR_SERIAL_PORTS",
             ("COM1=" + (home / "com1").string() + ";COM2=" + (home / "nada").string()).c_str(), 1);
    scale = std::make_unique<FakeScale>(home / "scale");
  }
  void TearDown() override {
    // The scale's thread lets go of the pty before socat is stopped, the pool goes before the
    // database it connects to, and the folder goes last because the links lie in it.
    scale.reset();
    // The check keeps the initial -1 away from kill, which would take it as every process this
    // user may signal.
    if (socat_pid > 0) {
      ::kill(socat_pid, SIGTERM);
      // Signal 0 sends nothing and just asks whether the process exists; the loop gives socat
      // about a second to end.
      for (int i = 0; i < 100 && ::kill(socat_pid, 0) == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    }
    capture.reset();
    cups.reset();
    pool.reset();
    tdb.reset();
    ::unsetenv("QUINTAVELOR_DB_CREDENTIALS_FILE");
    ::unsetenv("QUINTAVELOR_SERIAL_PORTS");
    std::error_code ec;
    // The error_code form does not throw on a failed removal, and home is empty when make() never
    // ran or got no folder.
    if (!home.empty()) fs::remove_all(home, ec);
  }
  fs::path home;
  pid_t socat_pid = -1;
  std::unique_ptr<test::TestDatabase> tdb;
  std::unique_ptr<db::DbPool> pool;
  std::unique_ptr<test::PrivateCups> cups;
  std::unique_ptr<test::CaptureListener> capture;
  std::unique_ptr<FakeScale> scale;
};

// gtest takes ownership of the environment and deletes it, so this pointer must not be deleted
// here.
Shared* const shared = static_cast<Shared*>(::testing::AddGlobalTestEnvironment(new Shared));

class Hardware : public ::testing::Test {
 protected:
  void SetUp() override {
    shared->make();
    // An ASSERT that fails inside make() ends just make(), so SetUp looks at the pool itself
    // before the test body may run.
    ASSERT_TRUE(shared->pool) << "sem banco de teste";
    std::error_code ec;
    // The error is ignored because the file is usually not there yet.
    fs::remove(file(), ec);
  }
  // Has to agree with QUINTAVELOR_DB_CREDENTIALS_FILE, since the peripherals file is kept in the
  // same folder as the credentials file.
  fs::path file() { return shared->home / "cfg" / "peripherals.json"; }
  // A refusal is recorded as a failure but does not stop the test; the value is returned either
  // way.
  json ok(std::string_view channel, const json& payload) {
    auto o = dispatch_channel(*shared->pool, channel, payload);
    EXPECT_TRUE(o.is_value()) << channel << ": " << o.error;
    return o.value;
  }
  std::string fails(std::string_view channel, const json& payload) {
    auto o = dispatch_channel(*shared->pool, channel, payload);
    EXPECT_TRUE(o.is_error()) << channel << ": " << o.value.dump();
    return o.error;
  }
  // Goes through the save channel, so a key that `config` leaves out returns to its default: a
  // second store() replaces the first and does not add to it.
  void store(const json& config) { ASSERT_EQ(ok("hardware-save-config", config)["success"], true); }
  void need_cups() {
    if (!shared->cups->failure().empty()) GTEST_SKIP() << shared->cups->failure();
    shared->capture->clear();
  }
  void need_scale() { ASSERT_TRUE(shared->scale && shared->scale->ok()) << "par de pty do socat não criado"; }
};

// ------------------------------------------------------------ configuration

TEST_F(Hardware, ConfigurationFileReadTolerantlyAndSavedWhole) {
  const json defaults = peripherals_config_to_json(default_peripherals_config());
  EXPECT_EQ(ok("hardware-get-config", nullptr), defaults);
  EXPECT_EQ(defaults["scaleEanEnabled"], true);
  fs::create_directories(file().parent_path());
  // None of these is read as a JSON object: wrong type, cut short, led by a byte order mark, or
  // empty. The two texts that name drawerEnabled show that nothing is salvaged from such a file.
  for (const char* text : {"[]", "null", "{\"drawerEnabled\": tru", "\xEF\xBB\xBF{\"drawerEnabled\": true}", ""}) {
    write_file(file(), text);
    EXPECT_EQ(ok("hardware-get-config", nullptr), defaults) << text;
  }

  // Besides the settings this carries blanks to trim, a lower-case port to raise, and a `user` key
  // that must not reach the file.
  const json full = {{"drawerEnabled", true},        {"drawerAutoOpenCash", true},  {"drawerPrinterName", " Caixa "},
                     {"drawerCommandHex", "1B700019FA"}, {"scaleEanEnabled", false},  {"scaleEanPrefix", "21"},
                     {"scaleEanCodeLen", 5},         {"scaleEanMode", "price"},      {"scaleSerialEnabled", true},
                     {"scaleSerialPort", "com2"},    {"scaleSerialBaud", 4800},      {"scaleSerialProtocol", "urano"},
                     {"user", {{"id", 1}}}};
  json saved = ok("hardware-save-config", full);
  EXPECT_EQ(saved["config"]["drawerPrinterName"], "Caixa");
  EXPECT_EQ(saved["config"]["scaleSerialPort"], "COM2");
  EXPECT_EQ(ok("hardware-get-config", nullptr), saved["config"]);
  // The text is compared byte for byte: keys in alphabetical order, two-space indent, no newline
  // at the end.
  EXPECT_EQ(read_file(file()),
            "{\n  \"drawerAutoOpenCash\": true,\n  \"drawerCommandHex\": \"1B700019FA\",\n  \"drawerEnabled\": true,\n"
            "  \"drawerPrinterName\": \"Caixa\",\n  \"scaleEanCodeLen\": 5,\n  \"scaleEanEnabled\": false,\n"
            "  \"scaleEanMode\": \"price\",\n  \"scaleEanPrefix\": \"21\",\n  \"scaleSerialBaud\": 4800,\n"
            "  \"scaleSerialEnabled\": true,\n  \"scaleSerialPort\": \"COM2\",\n  \"scaleSerialProtocol\": \"urano\"\n}");

  // A save stores the defaults overlaid with the payload, not the stored record.
  json only = ok("hardware-save-config", {{"drawerEnabled", true}});
  json expected = defaults;
  expected["drawerEnabled"] = true;
  EXPECT_EQ(only, (json{{"success", true}, {"config", expected}}));
  EXPECT_EQ(ok("hardware-get-config", nullptr), expected);
}

TEST_F(Hardware, AFailedSaveLeavesTheEarlierFileWhole) {
  store({{"drawerEnabled", true}, {"drawerPrinterName", "gaveta"}});
  const std::string before = read_file(file());
  // Root writes everywhere: a file size limit makes the write itself fail.
  const pid_t child = ::fork();
  // The limit and the ignored signal live in a child process, so they end with it and do not touch
  // later tests.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 16 bytes is far less than the settings text. With SIGXFSZ ignored, the write returns an
    // error that the channel can report, where the signal would have killed the process.
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto o = dispatch_channel(*shared->pool, "hardware-save-config", json{{"scaleSerialBaud", 19200}});
    // An expectation recorded in the child would be lost with it, so the verdict travels as the
    // exit status. _exit also keeps the child from going on into the other tests and the shared
    // teardown.
    const bool right = o.is_error() && o.error.starts_with("Falha ao gravar peripherals.json: ");
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a gravação deveria falhar com a mensagem";
  EXPECT_EQ(read_file(file()), before);
  // The folder must hold the settings file and nothing else, so a half-written temporary file
  // would show up here.
  for (const auto& e : fs::directory_iterator(file().parent_path()))
    EXPECT_EQ(e.path().filename(), "peripherals.json") << "sobrou arquivo temporário";

  // A folder that cannot be made: its parent is a file.
  write_file(shared->home / "ocupado", "x");
  ::setenv("QUINTAVELOR_DB_CREDENTIALS_FILE", (shared->home / "ocupado" / "cfg" / "c.json").c_str(), 1);
  // The variable is put back right after this call, before the result is checked, because later
  // tests use the same one and SetUp does not set it again.
  const std::string msg = fails("hardware-save-config", {{"drawerEnabled", true}});
  ::setenv("QUINTAVELOR_DB_CREDENTIALS_FILE", (shared->home / "cfg" / "db-credentials.json").c_str(), 1);
  EXPECT_TRUE(msg.starts_with("Falha ao criar diretório de periféricos: ")) << msg;
  // Being longer than the prefix means that a reason follows it.
  EXPECT_GT(msg.size(), std::string("Falha ao criar diretório de periféricos: ").size());
}

// ------------------------------------------------------------------- drawer

TEST_F(Hardware, DrawerPulseThroughTheRawQueue) {
  need_cups();
  // The length is given because the third byte is zero; built from the bare literal, the string
  // would stop after two bytes.
  const std::string pulse("\x1B\x70\x00\x19\xFA", 5);
  store({{"drawerEnabled", true}, {"drawerPrinterName", "gaveta"}});
  // Counts the jobs that should have arrived since the capture was cleared. Each accepted pulse
  // adds one and refused requests add none, so wait_for(++jobs) waits for the newest and back() is
  // that job.
  size_t jobs = 0;
  // Three spellings of the same five bytes: letter case, blanks and dashes make no difference.
  for (const char* hex : {"1B700019FA", "1b 70 00 19 fa", "1B-70-00-19-FA"}) {
    json r = ok("hardware-open-drawer", {{"commandHex", hex}, {"user", 1}});
    EXPECT_EQ(r, (json{{"success", true}, {"printerName", "gaveta"}, {"bytesSent", 5}})) << hex;
    ASSERT_TRUE(shared->capture->wait_for(++jobs)) << hex;
    EXPECT_EQ(shared->capture->received().back(), pulse) << hex;
  }
  // The stored command (the default) with an empty request.
  EXPECT_EQ(ok("hardware-open-drawer", json::object())["bytesSent"], 5);
  ASSERT_TRUE(shared->capture->wait_for(++jobs));
  EXPECT_EQ(shared->capture->received().back(), pulse);

  // "1B700" has five digits, which is not a whole number of bytes, and "--" has no digit left once
  // the dashes are gone.
  for (const char* hex : {"1B700", "--"})
    EXPECT_EQ(fails("hardware-open-drawer", {{"commandHex", hex}}),
              "Comando ESC/POS em hexadecimal inválido (ex: 1B 70 00 19 FA).");

  // A printer named in the request is used and not saved.
  store({{"drawerEnabled", true}});
  const std::string none =
      "Nenhuma impressora configurada para acionamento da gaveta. Configure em Gestão → Configurações → Periféricos.";
  EXPECT_EQ(fails("hardware-open-drawer", json::object()), none);
  // A name of blanks counts as no name, so the request falls back to the stored one, which is
  // empty here.
  EXPECT_EQ(fails("hardware-open-drawer", {{"printerName", "   "}}), none);
  // The queue was added as "gaveta" with "Caixa Gaveta" as its other text, and either finds it.
  // The reply gives the name as requested, trimmed.
  EXPECT_EQ(ok("hardware-open-drawer", {{"printerName", " Caixa Gaveta "}})["printerName"], "Caixa Gaveta");
  ASSERT_TRUE(shared->capture->wait_for(++jobs));
  EXPECT_EQ(ok("hardware-get-config", nullptr)["drawerPrinterName"], "");
  EXPECT_EQ(fails("hardware-open-drawer", {{"printerName", "Nao Existe"}}),
            "Não foi possível abrir a impressora 'Nao Existe' no sistema (CUPS).");
}

// -------------------------------------------------------------------- scale

TEST_F(Hardware, ScaleFramesReadOverTheSerialLine) {
  need_scale();
  struct Case {
    // The literals below break after \x02 because a hex escape swallows the hex digits that follow
    // it, and "01" would become part of the number.
    std::string frame;
    const char* protocol;
    json weight;  // null: `message` is the failure
    std::string message;
  };
  // The same bytes can mean different weights. "0125" is 0.125 kg for urano but too short for
  // toledo. "12 345 678" gives 123.456 for toledo, its first six digits taken as grams, and
  // 345.678 for urano, its last six. "-0.500" loses its sign; the negative weight message comes
  // from the N frame.
  const Case cases[] = {
      {"\x02" "01.250\x03", "toledo", 1.25, ""},
      {"\x02" "01.250\x03", "filizola", 1.25, ""},
      {"\x02" "01.250\x03", "urano", 1.25, ""},
      {"01250", "toledo", 1.25, ""},
      {"0125", "toledo", nullptr, "Não foi possível ler o peso do protocolo Toledo: '0125'"},
      {"0125", "urano", 0.125, ""},
      {"PESO: 1,500 kg\r\n", "filizola", 1.5, ""},
      {"PESO L: 001,250kg", "urano", 1.25, ""},
      {"12 345 678", "urano", 345.678, ""},
      {"12 345 678", "toledo", 123.456, ""},
      {"12.345.678", "toledo", 123.456, ""},
      {"-0.500", "toledo", 0.5, ""},
      {"iiiii", "toledo", nullptr, "Peso instável na balança. Aguarde estabilizar e tente novamente."},
      {"NNNNN", "toledo", nullptr, "Peso negativo na balança. Faça a tara ou zere a balança."},
      {"SSSSS", "toledo", nullptr, "Sobrecarga na balança."},
      {"\x02\x03\r\n", "toledo", nullptr, "Balança não retornou dados. Verifique o cabo serial e a porta serial configurada."},
  };
  for (const auto& c : cases) {
    shared->scale->answer(c.frame);
    // The blanks around the port and before the protocol are there to be trimmed.
    auto o = dispatch_channel(*shared->pool, "hardware-read-scale",
                              {{"port", " com1 "}, {"protocol", std::string(" ") + c.protocol}, {"user", 1}});
    if (c.weight.is_null()) {
      ASSERT_TRUE(o.is_error()) << c.frame << ": " << o.value.dump();
      EXPECT_EQ(o.error, c.message);
    } else {
      ASSERT_TRUE(o.is_value()) << c.frame << ": " << o.error;
      // The reply repeats the port in the request's own letter case, although COM1 was found
      // without regard to it.
      EXPECT_EQ(o.value, (json{{"success", true}, {"weightKg", c.weight}, {"port", "com1"}, {"protocol", c.protocol}}));
    }
    // The request is a single byte, 5 (ASCII ENQ), whatever the protocol, and it goes out once
    // even when the frame turns out unreadable.
    EXPECT_EQ(shared->scale->received(), std::string("\x05", 1)) << c.protocol;
  }
}

TEST_F(Hardware, ScalePortsAndTheirFailures) {
  need_scale();
  // The ports by their devices; a COM1 of older settings is shown, and named, as the device it opens.
  const std::string com1 = (shared->home / "com1").string();
  // COM2 is configured too, but its device does not exist, so it is not listed.
  EXPECT_EQ(ok("hardware-list-serial-ports", nullptr), (json{{"ports", {com1}}}));
  store({{"scaleSerialPort", "COM1"}});
  EXPECT_EQ(ok("hardware-get-config", nullptr)["scaleSerialPort"], com1);

  // Nothing answers: the read time runs out.
  shared->scale->answer("");
  EXPECT_EQ(fails("hardware-read-scale", json::object()), "Sem resposta da balança na porta " + com1 + " (timeout).");

  // These fail on their form, before any open is tried: a letter after the number, no number,
  // another prefix, a blank inside, a relative path, a blank in a path.
  for (const char* port : {"COM1A", "COM", "LPT1", "COM 1", "dev/ttyS0", "/dev/tty S0"})
    EXPECT_EQ(fails("hardware-read-scale", {{"port", port}}),
              std::string("Porta serial inválida: '") + port + "'. Utilize /dev/ttyS0, /dev/ttyUSB0, etc.");
  const std::string closed = ". Verifique se a balança está ligada e se a porta não está em uso.";
  // Both names have a valid form and so get as far as the open: COM2 points at a missing device
  // and COM7 is not configured. The message shows the name in capitals.
  EXPECT_EQ(fails("hardware-read-scale", {{"port", "com2"}}), "Não foi possível abrir a porta COM2" + closed);
  EXPECT_EQ(fails("hardware-read-scale", {{"port", "COM7"}}), "Não foi possível abrir a porta COM7" + closed);
  // A path is opened only when it is a serial line: a file, a console or a disk is never written to.
  const std::string settings = file().string();
  const std::string before = read_file(settings);
  for (const std::string& port : {settings, std::string("/dev/null"), std::string("/dev/tty1"), (shared->home / "nada").string()})
    EXPECT_EQ(fails("hardware-read-scale", {{"port", port}}), "Não foi possível abrir a porta " + port + closed);
  // Unchanged contents show that the request byte was not written into the settings file when its
  // path was given as a port.
  EXPECT_EQ(read_file(settings), before);

  // A second read while the first holds the port (the first waits out its time).
  std::thread first([&] { (void)dispatch_channel(*shared->pool, "hardware-read-scale", json::object()); });
  // Time for the first read to open the port. The scale is still silent, so that read holds the
  // port until its timeout, which has to be longer than this pause.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(fails("hardware-read-scale", json::object()), "Não foi possível abrir a porta " + com1 + closed);
  // The port must be free again before the reads below.
  first.join();

  // A speed of 0 or as text uses the stored one; the stored port and protocol too.
  store({{"scaleSerialPort", "com1"}, {"scaleSerialBaud", 4800}, {"scaleSerialProtocol", "urano"}});
  shared->scale->answer("0125");
  // A pty carries bytes at any speed, so this shows that such values are accepted; the speed
  // actually set is checked in the next test.
  for (const json& baud : {json(0), json("9600")}) {
    json r = ok("hardware-read-scale", {{"baud", baud}});
    EXPECT_EQ(r, (json{{"success", true}, {"weightKg", 0.125}, {"port", "COM1"}, {"protocol", "urano"}}));
  }
}

TEST_F(Hardware, TheLineSpeedReadAtTheFarEnd) {
  // A pseudo terminal of this test as the scale's port: its master side sees the line
  // settings the read gave the port while the request arrives.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The slave side cannot be opened until the master has been granted and unlocked.
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // ptsname returns a buffer that a later call may overwrite, so the name is copied at once.
  const std::string slave = ::ptsname(master);
  // The port stored by its device, as the panels now save it.
  store({{"scaleSerialBaud", 4800}, {"scaleSerialPort", slave}});
  struct Case {
    json baud;
    speed_t speed;
  };
  // 0, a text and a negative number all fall back to the stored 4800; a positive number, 19200,
  // overrides it.
  for (const Case& c : {Case{0, B4800}, Case{"9600", B4800}, Case{-1, B4800}, Case{19200, B19200}}) {
    speed_t seen = 0;
    bool eight_n_one = false;
    // The far end has to run beside the request, because ok() blocks until a weight arrives.
    // `seen` and `eight_n_one` need no lock, as they are read after the join.
    std::thread far([&] {
      // Until the near end is open again, the master reports a hang-up and
      // reads fail: wait for the request byte itself.
      char buf[64];
      // The three-second limit lets the join return even if no request ever comes.
      for (const auto until = steady_clock::now() + seconds(3); steady_clock::now() < until;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN) || ::read(master, buf, sizeof buf) <= 0) {
          // On a hang-up poll returns at once, so without this pause the loop would spin.
          std::this_thread::sleep_for(milliseconds(5));
          continue;
        }
        termios t{};
        // The master reports the settings of the pair, and they are read before the answer goes
        // out, while the near end still has the port open.
        if (::tcgetattr(master, &t) == 0) {
          seen = ::cfgetospeed(&t);
          // Eight data bits, no parity, and CSTOPB clear, which means one stop bit.
          eight_n_one = (t.c_cflag & CSIZE) == CS8 && !(t.c_cflag & PARENB) && !(t.c_cflag & CSTOPB);
        }
        (void)!::write(master, "01250", 5);
        return;
      }
    });
    json r = ok("hardware-read-scale", {{"baud", c.baud}});
    far.join();
    EXPECT_EQ(r["weightKg"], 1.25) << c.baud;
    EXPECT_EQ(seen, c.speed) << c.baud;
    EXPECT_TRUE(eight_n_one) << c.baud;
  }
  ::close(master);
}

// ------------------------------------------------------------- scale labels

TEST_F(Hardware, ScaleLabelsFindTheirProduct) {
  auto& admin = shared->tdb->admin();
  // The rows below have fixed ids, and a product left from elsewhere could match a label, so the
  // table is emptied first.
  ASSERT_TRUE(admin.exec("DELETE FROM ESTOQUE"));
  // 123 by barcode; 77 by its id only; 55 inactive; 1230 by the label's printed digits.
  ASSERT_TRUE(admin.exec(
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS, "
      "ATIVO) VALUES (1, 'Queijo', 'Produto', 10, 5, 10, 'KG', '000123', 1)"));
  ASSERT_TRUE(admin.exec(
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, ATIVO) "
      "VALUES (77, 'Presunto', 'Produto', 0, 5, 10, 'KG', 1)"));
  ASSERT_TRUE(admin.exec(
      "INSERT INTO ESTOQUE (ID, DESCRICAO, TIPO, PRECO_VENDA, PRECO_CUSTO, ESTOQUE_ATUAL, UNIDADE_SAIDA, CODIGO_BARRAS, "
      "ATIVO) VALUES (2, 'Mortadela', 'Produto', 8, 5, 10, 'KG', '55', 0)"));
  // Adds the EAN-13 check digit: weights 1 and 3 alternate from the left. For 200012301234 the sum
  // is 10 + 3 × 8 = 34, so the digit is 6, as in the label used below. The outer remainder turns
  // 10 into 0 when the sum ends in 0.
  auto label = [](std::string twelve) {
    int sum = 0;
    for (std::size_t i = 0; i < 12; ++i) sum += (twelve[i] - '0') * (i % 2 ? 3 : 1);
    return twelve + static_cast<char>('0' + (10 - sum % 10) % 10);
  };

  // After the prefix come the product code, padded with zeros to 123, then 01234 as grams, 1.234
  // kg, and the check digit 6.
  json r = ok("hardware-parse-scale-barcode", "2000123012346");
  EXPECT_EQ(r["matched"], true);
  EXPECT_EQ(r["productCode"], "123");
  EXPECT_EQ(r["mode"], "weight");
  EXPECT_EQ(r["weightKg"], 1.234);
  EXPECT_TRUE(r["totalPrice"].is_null());
  EXPECT_EQ(r["quantity"], 1.234);
  EXPECT_EQ(r["unitPrice"], 10);
  // The label's 123 finds the product stored under the barcode 000123, so leading zeros do not
  // count.
  EXPECT_EQ(r["product"]["DESCRICAO"], "Queijo");
  EXPECT_EQ(ok("hardware-parse-scale-barcode", {{"barcode", " 2000123012346 "}})["product"]["ID"], 1);
  // The check digit is 1 where 6 is right: the label is reported as not matched, not as an error.
  // The same holds below for a number passed instead of text.
  EXPECT_EQ(ok("hardware-parse-scale-barcode", "2000123012341"), (json{{"matched", false}}));
  EXPECT_EQ(ok("hardware-parse-scale-barcode", 2000123012346), (json{{"matched", false}}));

  // By id only; never an inactive one (matched, no product).
  EXPECT_EQ(ok("hardware-parse-scale-barcode", label("200007701500"))["product"]["DESCRICAO"], "Presunto");
  json inactive = ok("hardware-parse-scale-barcode", label("200005501500"));
  EXPECT_EQ(inactive["matched"], true);
  EXPECT_TRUE(inactive["product"].is_null());
  EXPECT_EQ(inactive["quantity"], 1.5);
  // Without a product there is no price to give, but the weight still counts as the quantity.
  EXPECT_EQ(inactive["unitPrice"], 0);

  // Price mode: the quantity is the total over the unit price, 1 at price 0.
  store({{"scaleEanMode", "price"}});
  json priced = ok("hardware-parse-scale-barcode", "2000123012346");
  // The same digits 01234 are now cents, 12.34, and divided by the product's price of 10 they give
  // the quantity 1.234.
  EXPECT_EQ(priced["totalPrice"], 12.34);
  EXPECT_TRUE(priced["weightKg"].is_null());
  EXPECT_EQ(priced["quantity"], 1.234);
  EXPECT_EQ(ok("hardware-parse-scale-barcode", label("200007701234"))["quantity"], 1);
  json unmatched = ok("hardware-parse-scale-barcode", label("200005501234"));
  EXPECT_EQ(unmatched["quantity"], 1);
  // With no product found, the label's total serves as the price of one unit, so quantity times
  // price still gives 12.34.
  EXPECT_EQ(unmatched["unitPrice"], 12.34);

  // This store also puts the mode back to its default, so the switched-off labels are what keeps
  // the same barcode from matching.
  store({{"scaleEanEnabled", false}});
  EXPECT_EQ(ok("hardware-parse-scale-barcode", "2000123012346"), (json{{"matched", false}}));
}

}  // namespace
}  // namespace qv::devices
