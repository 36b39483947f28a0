/*
 * Checks which image files may be turned into data URLs and when a copy of the configured logo is
 * kept. Each fixture test gets a temporary tree that the data folder variables point at, plus
 * folders outside those roots. The tests go from the MIME type by extension, through the path and
 * size rules of the reader, to the channel with its logo settings, and end with a call through the
 * router against a real database. FakeLogo takes the place of the settings table until that last
 * test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "app/image_data_url.hpp"
#include "app/router.hpp"
#include "support/test_db.hpp"

using namespace qv;
using namespace qv::app;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Data folders moved into a temporary tree: ProgramData, LOCALAPPDATA and
// APPDATA roots, the database folder, and places outside all of them.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side out of each other's tree.
    tmp = fs::temp_directory_path() / ("qvimg-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a tree under the same name; its files would change what
    // the tests find.
    fs::remove_all(tmp);
    for (auto d : {"pd/Quintavelor", "lad/Quintavelor", "ad/Quintavelor", "db", "db2", "fora"})
      fs::create_directories(tmp / d);
    ::setenv("ProgramData", (tmp / "pd").c_str(), 1);
    ::setenv("LOCALAPPDATA", (tmp / "lad").c_str(), 1);
    ::setenv("APPDATA", (tmp / "ad").c_str(), 1);
    ::setenv("QUINTAVELOR_DB_DIR", (tmp / "db").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(tmp); }

  // Returns the full path. Writing to an existing name replaces its content, which the logo copy
  // test uses to change the logo.
  std::string file(const std::string& rel, const std::string& bytes = "abc") {
    auto p = tmp / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path tmp;
};

struct FakeLogo {
  std::optional<std::string> path, stored;
  int saves = 0;
  // The functions hold this object's address, so it must outlive the settings made from it. They
  // read the fields at call time, so a test may change the path or the copy between calls.
  LogoSettings settings() {
    return {[this](const db::DbPool&) { return path; }, [this](const db::DbPool&) { return stored; },
            [this](const db::DbPool&, const std::string& v) {
              // Counted as well as stored, because saving the same text twice would not show in
              // the value alone.
              ++saves;
              stored = v;
            }};
  }
};

}  // namespace

TEST(ImageMime, ByExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> mime;
  };
  // The type comes from the last extension of the file name, in either case. A dot in a folder
  // name does not count, and a name that is only ".png" has no extension.
  const Case cases[] = {
      {"/a/logo.PNG", "image/png"}, {"/a/b.jpg", "image/jpeg"}, {"/a/b.JpEg", "image/jpeg"},
      {"/a/b.webp", "image/webp"},  {"/a/b.gif", "image/gif"},  {"/a/b.ico", "image/x-icon"},
      {"/a/b.bmp", "image/bmp"},    {"/a/b.svg", std::nullopt}, {"/a/b.tif", std::nullopt},
      {"/a/.png", std::nullopt},    {"/a/png", std::nullopt},   {"/a/b.", std::nullopt},
      {"/a.png/b", std::nullopt},   {"/a/b.tar.png", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_mime_type(c.path), c.mime) << c.path;
}

TEST_F(ImageTest, ServesImagesInsideTheDataFolders) {
  const auto logo = file("db/logo.PNG", "abc");
  // The three bytes "abc" make exactly one Base64 group, "YWJj", with no padding.
  EXPECT_EQ(read_image_data_url(logo, std::nullopt), "data:image/png;base64,YWJj");
  for (auto rel : {"pd/Quintavelor/a.jpg", "lad/Quintavelor/sub/b.gif", "ad/Quintavelor/c.webp"})
    EXPECT_TRUE(read_image_data_url(file(rel, "xy"), std::nullopt)) << rel;

  // Copy-as-path quotes and surrounding blanks are taken off; blanks outside quotes are not.
  EXPECT_TRUE(read_image_data_url("\"" + logo + "\"", std::nullopt));
  EXPECT_TRUE(read_image_data_url(" \t" + logo + "\n", std::nullopt));
  // Quotes count only as the very first and last characters. Here blanks stand outside them, so
  // the quotes stay part of the path and no such file exists.
  EXPECT_FALSE(read_image_data_url(" \"" + logo + "\" ", std::nullopt));
}

TEST_F(ImageTest, RefusesWhatIsNotAnImageInsideTheRoots) {
  file("db/logo.png");
  fs::create_directories(tmp / "db/x.png");
  const auto outside = file("fora/foto.png");
  // The link lies inside a root but its target does not: the reader has to judge where the link
  // leads.
  fs::create_symlink(outside, tmp / "db/atalho.png");
  fs::create_symlink(tmp / "db/logo.png", tmp / "db/outro.svg.png");
  // In turn: a path with "..", two relative paths, a folder with an image's name, two types not
  // served, a link leading out, a sibling folder whose name merely begins like the root "db", an
  // outside file, a missing file and two empty paths.
  const std::vector<std::string> refused = {
      (tmp / "db/../db/logo.png").string(),
      "logo.png",
      "db/logo.png",
      (tmp / "db/x.png").string(),
      file("db/a.svg"),
      file("db/a.tif"),
      (tmp / "db/atalho.png").string(),
      file("db2/logo.png"),
      outside,
      (tmp / "db/nao-existe.png").string(),
      "",
      "\"\"",
  };
  for (const auto& p : refused) EXPECT_FALSE(read_image_data_url(p, std::nullopt)) << p;
  // A link inside the roots to an image inside them is fine.
  EXPECT_TRUE(read_image_data_url((tmp / "db/outro.svg.png").string(), std::nullopt));
  // A link to the configured logo is served, and so is the logo itself.
  EXPECT_TRUE(read_image_data_url((tmp / "db/atalho.png").string(), outside));
  // The configured logo path gets the same cleaning of quotes and blanks as the requested one.
  EXPECT_TRUE(read_image_data_url(outside, "\"" + outside + "\""));
  EXPECT_TRUE(read_image_data_url(outside, "  " + outside + " "));
  // A logo path of blanks counts as none, so it opens nothing outside the roots.
  EXPECT_FALSE(read_image_data_url(outside, "   "));
}

TEST_F(ImageTest, SizeLimitIsFiveMebibytes) {
  const auto exact = file("db/grande.png", std::string(kMaxImageFileBytes, 'a'));
  const auto over = file("db/maior.png", std::string(kMaxImageFileBytes + 1, 'a'));
  auto url = read_image_data_url(exact, std::nullopt);
  ASSERT_TRUE(url);
  // Base64 writes 4 characters for every 3 bytes begun: 5,242,880 bytes give 1,747,627 groups, so
  // 6,990,508 characters after the prefix.
  EXPECT_EQ(url->size(), std::string("data:image/png;base64,").size() + (kMaxImageFileBytes + 2) / 3 * 4);
  EXPECT_FALSE(read_image_data_url(over, std::nullopt));
}

TEST_F(ImageTest, ChannelServesAndKeepsTheLogoCopyOnce) {
  const auto outside_logo = file("fora/logo.png", "logo-v1");
  FakeLogo logo;
  logo.path = outside_logo;
  db::DbPool no_pool;

  // Nothing asked for: the stored copy, here none.
  EXPECT_EQ(read_image_channel(no_pool, nullptr, logo.settings()), nullptr);
  // A path that is not text is treated like no path at all.
  EXPECT_EQ(read_image_channel(no_pool, {{"path", 5}}, logo.settings()), nullptr);

  // The file lies outside the roots and is served only because it is the configured logo; this
  // first successful read also saves the copy.
  auto first = read_image_channel(no_pool, {{"path", outside_logo}}, logo.settings());
  ASSERT_TRUE(first.is_string());
  EXPECT_EQ(logo.saves, 1);
  EXPECT_EQ(logo.stored, first.get<std::string>());

  file("fora/logo.png", "logo-v2");
  // The payload may also be the bare path instead of an object. The answer comes from the changed
  // file, while the stored copy stays at the first version.
  auto second = read_image_channel(no_pool, outside_logo, logo.settings());
  EXPECT_NE(second, first);
  EXPECT_EQ(logo.saves, 1);  // an existing copy is never refreshed here
  EXPECT_EQ(read_image_channel(no_pool, nullptr, logo.settings()), first);

  // A terminal without the file answers with the copy when asked for the logo path.
  fs::remove(outside_logo);
  EXPECT_EQ(read_image_channel(no_pool, outside_logo, logo.settings()), first);
  // Other files that fail answer null, not the copy.
  EXPECT_EQ(read_image_channel(no_pool, (tmp / "db/nada.png").string(), logo.settings()), nullptr);
}

TEST_F(ImageTest, ChannelNeverStoresACopyTooLargeForTheSettings) {
  // 1,600,000 bytes are within the file limit, but as a data URL they take 2,133,358 characters,
  // more than the settings may store. The image is still served, only not saved.
  const auto big = file("db/big.png", std::string(1'600'000, 'b'));
  FakeLogo logo;
  logo.path = big;
  auto url = read_image_channel(db::DbPool{}, big, logo.settings());
  ASSERT_TRUE(url.is_string());
  EXPECT_GT(url.get<std::string>().size(), kMaxStoredDataUrlBytes);
  EXPECT_EQ(logo.saves, 0);
}

TEST_F(ImageTest, ChannelWithoutADatabaseStillServesTheRoots) {
  const auto inside = file("db/a.png");
  const auto outside = file("fora/b.png");
  FakeLogo none;  // no logo path known, no stored copy
  EXPECT_TRUE(read_image_channel(db::DbPool{}, inside, none.settings()).is_string());
  // With no logo path known, nothing outside the roots can be allowed, and the answer is null
  // because there is no copy to fall back on.
  EXPECT_EQ(read_image_channel(db::DbPool{}, outside, none.settings()), nullptr);
  EXPECT_EQ(read_image_channel(db::DbPool{}, "", none.settings()), nullptr);
  // The real logo-path reader with no pool at all answers nothing.
  EXPECT_FALSE(query_logo_path(db::DbPool{}));
}

TEST_F(ImageTest, ThroughTheRouterWithTheLogoPathInTheDatabase) {
  test::TestDatabase tdb;
  tdb.exec("CREATE TABLE CONFIGURACOES (CHAVE VARCHAR(130) NOT NULL PRIMARY KEY, VALOR BLOB SUB_TYPE TEXT)");
  const auto outside_logo = file("fora/Marca.png", "m");
  // Stored with blanks around it, so the check below shows that the reader of the setting trims
  // them.
  db::Param p[] = {"  " + outside_logo + " "};
  ASSERT_TRUE(tdb.admin().exec("INSERT INTO CONFIGURACOES (CHAVE, VALOR) VALUES ('LOGO_PATH', ?)", p));
  auto pool = db::build_pool(tdb.config(1));
  ASSERT_TRUE(pool);
  EXPECT_EQ(query_logo_path(*pool), outside_logo);

  auto o = dispatch_channel(*pool, "read-image-data-url", {{"path", outside_logo}, {"user", {{"id", 1}}}});
  ASSERT_TRUE(o.is_value());
  // The single byte "m" fills a third of a Base64 group, hence the two padding signs.
  EXPECT_EQ(o.value, "data:image/png;base64,bQ==");
  o = dispatch_channel(*pool, "read-image-data-url", file("fora/outra.png"));
  // A refused file is still a handled call: the channel answers a null value, not an error.
  ASSERT_TRUE(o.is_value());
  EXPECT_EQ(o.value, nullptr);
}
