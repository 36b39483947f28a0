// The cloud-backup switch through its channel: the preference file and the
// flag copied into a saved schedule file, whatever shape the payload has.
#include <gtest/gtest.h>

#include "app/router.hpp"
#include "db/owner_test_env.hpp"
#include "support/channel_calls.hpp"
#include "upkeep/backup_schedule.hpp"
#include "upkeep/backup_test_support.hpp"
#include "upkeep/cloud_prefs.hpp"

namespace qv::upkeep {
namespace {

namespace fs = std::filesystem;

TEST(CloudSwitch, TheFlagIsSavedAndCopiedIntoTheScheduleFileOnlyWhenOneExists) {
  test::OwnerSetup env;
  const db::DbPool pool = env.app_pool();
  const json user = {{"id", 1}, {"privilegio", "admin"}};
  const fs::path prefs = app_data_dir() / "cloud-backup-prefs.json";

  // No schedule saved yet: the preference alone.
  EXPECT_EQ(test::channel_ok(pool, "cloud-backup-enable", {{"enabled", false}, {"user", user}}),
            (json{{"success", true}, {"enabled", false}}));
  EXPECT_FALSE(cloud_backup_prefs().cloud_backup_enabled);
  EXPECT_FALSE(fs::exists(backup_schedule_path()));

  ASSERT_TRUE(write_json_file(backup_schedule_path(), json{{"version", 1}, {"enabled", false}, {"cloudEnabled", false}}));
  struct Case {
    json payload;
    bool enabled;
  };
  const Case cases[] = {
      {{{"enabled", "false"}, {"user", user}}, true},  // a text is no flag
      {{{"enabled", false}, {"user", user}}, false},
      {{{"user", user}}, true},
      {{{"enabled", 0}, {"user", user}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::channel_ok(pool, "cloud-backup-enable", c.payload), (json{{"success", true}, {"enabled", c.enabled}}))
        << c.payload.dump();
    EXPECT_EQ(cloud_backup_prefs().cloud_backup_enabled, c.enabled) << c.payload.dump();
    const json file = json::parse(test::read_text(backup_schedule_path()));
    EXPECT_EQ(file["cloudEnabled"], c.enabled) << c.payload.dump();
    EXPECT_EQ(file["version"], 1);
  }
  // The last error survives the switch.
  ASSERT_TRUE(save_cloud_backup_prefs({.cloud_backup_enabled = true, .cloud_last_error = "Falha anterior."}));
  test::channel_ok(pool, "cloud-backup-enable", {{"enabled", false}, {"user", user}});
  EXPECT_EQ(cloud_backup_prefs().cloud_last_error, std::optional<std::string>("Falha anterior."));
  EXPECT_TRUE(fs::exists(prefs));
}

}  // namespace
}  // namespace qv::upkeep
