// Test helpers of the repositories and the services above them: a database
// with the full schema in the test's own directory, as start-up leaves it.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "internal/database/database.h"
#include "internal/database/test_support.h"
#include "internal/models/device.h"
#include "internal/repository/device_repository.h"
#include "platform/orm/orm.h"
#include "platform/sql/sql.h"

namespace qelvar::repository::testing {

class SchemaDB {
 public:
  explicit SchemaDB(bool packaged = false) {
    auto db = database::Open(database::testing::DatabaseAt(dir_.File("qelvar.db")), "info",
                             database::testing::TestOptions(dir_, out_, err_, packaged));
    EXPECT_TRUE(db) << (db ? "" : db.error().What()) << out_.Text() << err_.Text();
    if (db) db_ = *db;
  }
  orm::DB& db() { return db_; }
  const database::testing::TempDir& dir() const { return dir_; }

  // The first column of the first row of `query` as text ("" when there is none).
  std::string Scalar(const std::string& query, sql::Args args = {}) {
    auto row = db_.Pool().QueryRow(query, args);
    if (!row) return "";
    return row->IsNull(0) ? "<NULL>" : row->Values()[0].ToString();
  }
  // A device "ap-<mac>" stored through the device repository.
  models::Device StoreDevice(const std::string& mac) {
    models::Device d;
    d.Name = "ap-" + mac;
    d.MACAddress = mac;
    d.Key = "k-0123456789abcdef";
    d.Organization = "default";
    d.Model = "Model X";
    d.Config.Backend = "netjsonconfig.OpenWrt";
    auto st = NewDeviceRepository(db_)->Create(d);
    EXPECT_TRUE(st) << (st ? "" : st.error().What());
    return d;
  }
  int64_t Count(const std::string& query, sql::Args args = {}) {
    auto row = db_.Pool().QueryRow(query, args);
    EXPECT_TRUE(row) << query << ": " << (row ? "" : row.error().What());
    return row ? row->Int(0) : -1;
  }

 private:
  database::testing::TempDir dir_;
  database::testing::Capture out_;
  database::testing::Capture err_;
  orm::DB db_;
};

}  // namespace qelvar::repository::testing
