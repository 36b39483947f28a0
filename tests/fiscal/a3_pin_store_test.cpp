// The A3 PIN store: the session slot, the sealed file and its path rules.
// Every test works in a folder of its own, with a machine key of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "db/credentials.hpp"
#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/a3_test_support.hpp"

namespace qv::fiscal {
namespace {

namespace fs = std::filesystem;

// The key and PIN paths travel in environment variables, so a child process started by a test
// inherits them and meets the same sealed file and key, while the session slot of this process
// stays behind. Tests use that difference to tell a PIN read from the file from one kept in
// memory.
class A3PinStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-a3pin-XXXXXX";
    // mkdtemp writes the final name over the X characters, so tmpl has to be a writable array.
    dir_ = mkdtemp(tmpl);
    setenv("QUINTAVELOR_MACHINE_KEY_FILE", (dir_ / "machine.key").c_str(), 1);
    // The pin folder is not made here. Saving must create it, and the first test checks the mode
    // it gets.
    setenv("QUINTAVELOR_A3_PIN_FILE", (dir_ / "pin" / "a3-pin.dat").c_str(), 1);
    // Runs after both variables point into the new folder, so it acts on this test's path and not
    // on one from the user's environment.
    clear_a3_pin();
  }
  void TearDown() override {
    // Has to come before the variable is unset, because the store finds its file through it;
    // afterwards the path would fall back to a default location.
    clear_a3_pin();
    unsetenv("QUINTAVELOR_A3_PIN_FILE");
    unsetenv("APPDATA");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path pin_file() const { return dir_ / "pin" / "a3-pin.dat"; }
  // What a new process of this program finds (the session slot empty).
  std::string load_in_new_process() {
    // The pid is written out because /proc/self would mean the shell or its child, not this test
    // binary. The sed keeps only the text after LOADED= and drops the other gtest output, so the
    // result is the PIN and a newline, or empty when the child never printed its line.
    auto r = test::sh("/proc/" + std::to_string(getpid()) +
                      "/exe --gtest_also_run_disabled_tests --gtest_filter=A3PinChild.DISABLED_PrintsLoadedPin 2>/dev/null | "
                      "sed -n 's/^LOADED=//p'");
    return r.out;
  }
  fs::path dir_;
};

// A helper run by load_in_new_process; the DISABLED_ prefix keeps it out of ordinary runs. It must
// stay a plain TEST, since the fixture's SetUp would point the variables at a new, empty folder.
TEST(A3PinChild, DISABLED_PrintsLoadedPin) {
  auto pin = load_a3_pin();
  std::printf("LOADED=%s\n", pin ? pin->str().c_str() : "<none>");
}

TEST_F(A3PinStore, RememberedPinIsTrimmedSealedAndLoadsInANewProcess) {
  ASSERT_TRUE(set_a3_pin("  4821-x  ", true));
  auto pin = load_a3_pin();
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->str(), "4821-x");

  std::string text = test::read_file(pin_file());
  auto doc = nlohmann::json::parse(text);
  // The data value is copied from the file itself, so this comparison fixes the layout alone:
  // two-space indent, data before format, no final newline. The sealed value is checked by opening
  // it below.
  std::string expected = "{\n  \"data\": \"" + doc["data"].get<std::string>() +
                         "\",\n  \"format\": \"quintavelor-a3-pin-dpapi-v1\"\n}";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(text.find("4821"), std::string::npos);
  auto opened = db::dpapi_unprotect(doc["data"].get<std::string>());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "4821-x");

  struct stat st{};
  ASSERT_EQ(stat(pin_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(stat(pin_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  EXPECT_EQ(load_in_new_process(), "4821-x\n");
  auto s = a3_pin_status();
  EXPECT_TRUE(s.session);
  EXPECT_TRUE(s.file);
}

TEST_F(A3PinStore, BlankPinClearsAndSessionPinDropsTheFile) {
  ASSERT_TRUE(set_a3_pin("1111", true));
  ASSERT_TRUE(fs::exists(pin_file()));
  // Without remembering, the older file has to go too, or the next process would load 1111 again.
  ASSERT_TRUE(set_a3_pin("2222", false));
  EXPECT_FALSE(fs::exists(pin_file()));
  EXPECT_EQ(load_a3_pin()->str(), "2222");
  EXPECT_EQ(load_in_new_process(), "<none>\n");

  ASSERT_TRUE(set_a3_pin("3333", true));
  // Blank text trims to nothing and counts as a request to clear, even with the remember flag set,
  // and the call still reports success.
  ASSERT_TRUE(set_a3_pin(" \t ", true));
  EXPECT_FALSE(fs::exists(pin_file()));
  EXPECT_FALSE(load_a3_pin());
  auto s = a3_pin_status();
  EXPECT_FALSE(s.session);
  EXPECT_FALSE(s.file);
}

TEST_F(A3PinStore, FileForms) {
  ASSERT_TRUE(set_a3_pin("9876", true));
  std::string data = nlohmann::json::parse(test::read_file(pin_file()))["data"];
  struct Case {
    std::string name, content, loaded;
  } cases[] = {
      {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"data\": \"" + data + "\"}", "9876\n"},
      {"no format member", "{\"data\": \"" + data + "\"}", "9876\n"},
      {"data as a number", "{\"data\": 12, \"format\": \"quintavelor-a3-pin-dpapi-v1\"}", "<none>\n"},
      {"not JSON", "PIN", "<none>\n"},
      {"not sealed", "{\"data\": \"OTg3Ng==\"}", "<none>\n"},
  };
  for (const auto& c : cases) {
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // closed before the child reads it.
    std::ofstream(pin_file(), std::ios::binary | std::ios::trunc) << c.content;
    // Only a child shows what the file gives, as the session slot here still holds 9876.
    EXPECT_EQ(load_in_new_process(), c.loaded) << c.name;
  }
}

TEST_F(A3PinStore, NothingFromAnotherMachineKeyOrAnotherAccount) {
  ASSERT_TRUE(set_a3_pin("5555", true));
  // Another computer: the same file under another machine key.
  setenv("QUINTAVELOR_MACHINE_KEY_FILE", (dir_ / "other.key").c_str(), 1);
  ASSERT_TRUE(db::dpapi_protect("x"));  // makes the other key
  EXPECT_EQ(load_in_new_process(), "<none>\n");
  setenv("QUINTAVELOR_MACHINE_KEY_FILE", (dir_ / "machine.key").c_str(), 1);
  // Loading again under the first key shows that the failed attempt neither removed nor changed
  // the file.
  EXPECT_EQ(load_in_new_process(), "5555\n");

  // Another account of this computer cannot read the file at all.
  if (geteuid() != 0) GTEST_SKIP() << "another account needs root to switch to";
  // mkdtemp makes the folder 0700. Opening it to 0755 leaves the modes of the pin folder and file
  // as the barrier under test.
  chmod(dir_.c_str(), 0755);
  clear_a3_pin();
  ASSERT_TRUE(set_a3_pin("5555", true));
  auto r = test::sh("setpriv --reuid=65534 --regid=65534 --clear-groups /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_also_run_disabled_tests --gtest_filter=A3PinChild.DISABLED_PrintsLoadedPin "
                    "2>/dev/null | sed -n 's/^LOADED=//p'");
  // The helper prints LOADED= in either case, so empty output means it did not run, which is
  // different from finding no PIN.
  if (r.out.empty()) GTEST_SKIP() << "this build cannot be run by another account here";
  EXPECT_EQ(r.out, "<none>\n");
}

TEST_F(A3PinStore, PathRules) {
  unsetenv("QUINTAVELOR_A3_PIN_FILE");
  // Copied into strings because later setenv calls may invalidate what getenv returned. An empty
  // variable is restored as unset.
  std::string home = getenv("HOME") ? getenv("HOME") : "";
  std::string xdg = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  // The rows take away one source after another: the PIN file variable, APPDATA, XDG_DATA_HOME,
  // HOME, then ProgramData. A null unsets the variable, and a blank value counts as unset: in the
  // second row the PIN variable is three spaces, so " /ad " is trimmed and gives
  // /ad/Quintavelor/a3-pin.dat.
  struct Case {
    const char* pin_file;
    const char* appdata;
    const char* xdg;
    const char* home;
    std::string expected;
  } cases[] = {
      {"  /x/y/a3.dat  ", "/ad", "/xdg", "/h", "/x/y/a3.dat"},
      {"   ", " /ad ", "/xdg", "/h", "/ad/Quintavelor/a3-pin.dat"},
      {nullptr, "  ", "/xdg", "/h", "/xdg/quintavelor/a3-pin.dat"},
      {nullptr, nullptr, nullptr, "/h", "/h/.local/share/quintavelor/a3-pin.dat"},
      {nullptr, nullptr, nullptr, nullptr, "/srv/pd/Quintavelor/a3-pin.dat"},
  };
  auto put = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  setenv("ProgramData", "/srv/pd", 1);
  for (const auto& c : cases) {
    put("QUINTAVELOR_A3_PIN_FILE", c.pin_file);
    put("APPDATA", c.appdata);
    put("XDG_DATA_HOME", c.xdg);
    put("HOME", c.home);
    EXPECT_EQ(a3_pin_file_path(), fs::path(c.expected)) << c.expected;
  }
  unsetenv("ProgramData");
  put("HOME", home.empty() ? nullptr : home.c_str());
  put("XDG_DATA_HOME", xdg.empty() ? nullptr : xdg.c_str());

  // A trimmed variable path, its folders made; a folder of that name is no file.
  setenv("QUINTAVELOR_A3_PIN_FILE", ("  " + (dir_ / "a" / "b" / "pin.dat").string() + "  ").c_str(), 1);
  ASSERT_TRUE(set_a3_pin("7777", true));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "a" / "b" / "pin.dat"));
  clear_a3_pin();
  // Creating x and removing it leaves an empty folder exactly where the PIN file would be.
  fs::create_directories(dir_ / "a" / "b" / "pin.dat" / "x");
  fs::remove(dir_ / "a" / "b" / "pin.dat" / "x");
  EXPECT_FALSE(a3_pin_status().file);
  EXPECT_FALSE(load_a3_pin());
  // Saving over a folder fails with the save text and keeps the session PIN.
  auto r = set_a3_pin("8888", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Falha ao salvar PIN A3 cifrado em '" + (dir_ / "a" / "b" / "pin.dat").string() +
                                    "': "))
      << r.error();
  EXPECT_EQ(r.error().find("8888"), std::string::npos);
  EXPECT_TRUE(a3_pin_status().session);
}

}  // namespace
}  // namespace qv::fiscal
