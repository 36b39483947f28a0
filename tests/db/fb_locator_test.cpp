/*
 * Checks the order in which the client library and the command-line tools are looked for, using
 * empty marker files in a temporary tree instead of a real installation. Each test adds files and
 * asks find_fbclient or find_firebird_tool which path wins. The tool search depends on the library
 * search, as folders around the library found come first. The last test drops the tree and uses
 * the machine's own defaults.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "db/fb_locator.hpp"

using namespace qv::db;
namespace fs = std::filesystem;

namespace {

// The process id and test name in the path keep parallel runs apart. The environment variable is
// cleared before and after each test because it belongs to the whole process and would override
// the tree.
class FbLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qvloc-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "exe");
    places.exe_dir = root / "exe";
    places.system_libraries = {root / "sys1/libfbclient.so.2", root / "sys2/libfbclient.so.2"};
    places.system_tool_dirs = {root / "bin", root / "sbin"};
    ::unsetenv("QUINTAVELOR_FBCLIENT");
  }
  void TearDown() override {
    ::unsetenv("QUINTAVELOR_FBCLIENT");
    fs::remove_all(root);
  }
  // Creates missing parent folders too, and returns the full path for comparison with the result.
  fs::path touch(const fs::path& rel) {
    auto p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
  fs::path root;
  FbSearchPlaces places;
};

}  // namespace

// Files are added from the lowest rank to the highest and none is removed, so each new answer
// proves that the newcomer outranks those before it.
TEST_F(FbLocatorTest, SearchOrderOfTheClientLibrary) {
  EXPECT_FALSE(find_fbclient(places));
  auto sys2 = touch("sys2/libfbclient.so.2");
  EXPECT_EQ(find_fbclient(places), sys2);
  auto sys1 = touch("sys1/libfbclient.so.2");
  EXPECT_EQ(find_fbclient(places), sys1);
  auto beside = touch("exe/libfbclient.so.2");
  EXPECT_EQ(find_fbclient(places), beside);
  auto runtime = touch("exe/firebird-runtime/libfbclient.so.2");
  EXPECT_EQ(find_fbclient(places), runtime);

  auto chosen = touch("elsewhere/libfbclient.so.2");
  ::setenv("QUINTAVELOR_FBCLIENT", ("  " + chosen.string() + " ").c_str(), 1);
  // Blanks around the variable's value are trimmed before use.
  EXPECT_EQ(find_fbclient(places), chosen);

  // Unusable values are passed over without a word.
  fs::create_directories(root / "a-folder");
  // A relative path, a folder, a missing file and a blank value each fall back to the runtime
  // folder's library.
  for (std::string bad : {std::string("elsewhere/libfbclient.so.2"), (root / "a-folder").string(),
                          (root / "missing.so").string(), std::string("   ")}) {
    ::setenv("QUINTAVELOR_FBCLIENT", bad.c_str(), 1);
    EXPECT_EQ(find_fbclient(places), runtime) << bad;
  }
}

TEST_F(FbLocatorTest, AFolderNamedLikeTheLibraryDoesNotCount) {
  fs::create_directories(root / "exe/firebird-runtime/libfbclient.so.2");
  auto sys1 = touch("sys1/libfbclient.so.2");
  EXPECT_EQ(find_fbclient(places), sys1);
}

// The library in sys1 sets the starting point, so sys1/isql-fb beats bin/isql-fb.
TEST_F(FbLocatorTest, ToolsBesideTheLibraryComeFirst) {
  // The library's own folder is searched even though no tool folder names it.
  touch("sys1/libfbclient.so.2");
  auto beside_lib = touch("sys1/isql-fb");
  touch("bin/isql-fb");
  EXPECT_EQ(find_firebird_tool("isql-fb", places), beside_lib);
  auto lib_runtime = touch("sys1/firebird-runtime/gbak");
  touch("exe/firebird-runtime/gbak");
  EXPECT_EQ(find_firebird_tool("gbak", places), lib_runtime);
}

// With no library, the order is the runtime folder, then the system folders as listed.
TEST_F(FbLocatorTest, ToolsWithoutAnyLibrary) {
  EXPECT_FALSE(find_firebird_tool("gfix", places));
  auto sbin = touch("sbin/gfix");
  EXPECT_EQ(find_firebird_tool("gfix", places), sbin);
  auto bin = touch("bin/gfix");
  EXPECT_EQ(find_firebird_tool("gfix", places), bin);
  auto runtime = touch("exe/firebird-runtime/gfix");
  EXPECT_EQ(find_firebird_tool("gfix", places), runtime);
  // Directly beside the executable is not a tool folder.
  touch("exe/firebird");
  EXPECT_FALSE(find_firebird_tool("firebird", places));
}

// Needs a Firebird client and its tools installed on the machine.
TEST(FbLocatorDefaults, FindsThisMachinesClientAndTools) {
  ::unsetenv("QUINTAVELOR_FBCLIENT");
  auto lib = find_fbclient();
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->filename(), "libfbclient.so.2");
  EXPECT_TRUE(find_firebird_tool("isql-fb"));
  EXPECT_TRUE(find_firebird_tool("gbak"));
}
