#pragma once
// The database of a device test program: one migrated database for the
// whole program, with the user's documents in a temporary folder of its own
// (XDG_DOCUMENTS_DIR), made before the database and removed after it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "support/migrated_db.hpp"

namespace qv::devices::test_db {

class DocumentsDatabase : public qv::test::SharedMigratedDatabase {
 public:
  // `folder` is the pattern of the temporary folder, "/tmp/qv-name-XXXXXX".
  DocumentsDatabase(std::string folder, uint32_t pool_size)
      : SharedMigratedDatabase(pool_size), folder_(std::move(folder)) {}

  // In place of the base's: the folder and its variable come first. Call it
  // through the program's own environment.
  void make() {
    if (tdb) return;
    std::string pattern = folder_;
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    home = pattern;
    ::setenv("XDG_DOCUMENTS_DIR", (home / "docs").c_str(), 1);
    SharedMigratedDatabase::make();
  }
  void TearDown() override {
    SharedMigratedDatabase::TearDown();
    ::unsetenv("XDG_DOCUMENTS_DIR");
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }

  std::filesystem::path home;

 private:
  std::string folder_;
};

}  // namespace qv::devices::test_db
