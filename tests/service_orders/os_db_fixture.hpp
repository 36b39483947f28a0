#pragma once
// The service-order suites' database: one migrated database for the whole
// program, with the side dispatcher's own steps (the agenda, the customers'
// vehicles) run as the first screen call would run them.

#include <gtest/gtest.h>

#include "service_orders/os_schema.hpp"
#include "support/migrated_db.hpp"

namespace qv::service_orders::test_db {

class OsDatabase : public qv::test::SharedMigratedDatabase {
 public:
  using SharedMigratedDatabase::SharedMigratedDatabase;

 protected:
  void made() override {
    ASSERT_TRUE(ensure_os_agenda_schema(*pool));
    ASSERT_TRUE(ensure_os_vehicle_schema(*pool));
  }
};

}  // namespace qv::service_orders::test_db
