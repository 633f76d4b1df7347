/*
 * Checks how record descriptions turn into SQLite tables and JSON. A record with an embedded part
 * is migrated once into an empty database and once over an older, narrower table that already
 * holds rows. The results are read back from SQLite's own catalogue, so the assertions pin exact
 * names, column order and SQL fragments. The last test needs no database and compares the JSON
 * text of a record in memory.
 */
#include "platform/orm/table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/orm.h"
#include "platform/orm/test_db.h"
#include "platform/sql/test_dir.h"

namespace qelvar::orm {
namespace {

using core::TimePoint;

struct DevConfig {
  std::string status;
  std::vector<std::string> templates;
  JSON context;

  static const Table<DevConfig>& Schema() {
    // The default is SQL text, so the inner single quotes are needed to make it a string literal.
    static const Table<DevConfig> t = Table<DevConfig>("dev_configs")
                                          .Column("status", &DevConfig::status, Default("'pending'"))
                                          .Column("templates", &DevConfig::templates)
                                          .Column("context", &DevConfig::context, Type("json"));
    return t;
  }
};

struct Dev {
  std::string uuid;
  std::string organization;
  std::string name;
  std::string mac_address;
  std::string serial;
  std::string site;
  std::string floor;
  bool is_deactivated = false;
  DevConfig config;
  TimePoint created;
  std::optional<TimePoint> deleted_at;

  static const Table<Dev>& Schema() {
    // Declaration order matters here: new columns and JSON members are both expected in this
    // order. Site and floor name the same index, which makes one index over both, site first. The
    // embedded columns take the config_ prefix in the table, but sit in a nested "config" object
    // in JSON.
    static const Table<Dev> t = Table<Dev>("devices")
                                    .Column("uuid", &Dev::uuid, Type("varchar(36)"), PrimaryKey())
                                    .Column("organization", &Dev::organization, Type("varchar(36)"), Index())
                                    .Column("name", &Dev::name, Type("varchar(255)"), NotNull())
                                    .Column("mac_address", &Dev::mac_address, Type("varchar(17)"), NotNull())
                                    .Column("serial", &Dev::serial, Unique())
                                    .Column("site", &Dev::site, Index("idx_site_floor"))
                                    .Column("floor", &Dev::floor, Index("idx_site_floor"))
                                    .Column("is_deactivated", &Dev::is_deactivated, Default("false"))
                                    .Embed(&Dev::config, DevConfig::Schema(), "config_", Json("config"))
                                    .Column("created", &Dev::created)
                                    .Column("deleted_at", &Dev::deleted_at, Index(), NoJson());
    return t;
  }
};

TEST(TableTest, MigrationOfANewTableFollowsTheNamingRules) {
  sql::TestDir dir;
  DB db = OpenDB(dir.File("a.db"));
  ASSERT_TRUE((db.AutoMigrate<Tag, Dev>()));
  const auto tags = Strings(db, "SELECT sql FROM sqlite_master WHERE name = 'tags'");
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_NE(tags[0].find("\"id\" integer PRIMARY KEY AUTOINCREMENT"), std::string::npos) << tags[0];
  const auto devices = Strings(db, "SELECT sql FROM sqlite_master WHERE name = 'devices'");
  EXPECT_NE(devices[0].find("PRIMARY KEY (\"uuid\")"), std::string::npos) << devices[0];
  EXPECT_NE(devices[0].find("CONSTRAINT \"uni_devices_serial\" UNIQUE (\"serial\")"), std::string::npos);
  EXPECT_NE(devices[0].find("\"is_deactivated\" numeric DEFAULT false"), std::string::npos);
  EXPECT_NE(devices[0].find("\"created\" datetime"), std::string::npos);
  EXPECT_NE(devices[0].find("\"config_status\" text DEFAULT 'pending'"), std::string::npos);
  // The embedded record becomes plain columns of devices, not a foreign key to a table of its own.
  EXPECT_EQ(devices[0].find("REFERENCES"), std::string::npos);
  // SQLite keeps no SQL text for the indexes it creates itself for PRIMARY KEY and UNIQUE
  // constraints, so the filter drops them and the one behind uni_devices_serial is not listed.
  EXPECT_EQ(Strings(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"idx_devices_deleted_at", "idx_devices_organization", "idx_site_floor",
                                      "idx_tags_name"}));
  EXPECT_EQ(Strings(db, "SELECT name FROM pragma_index_info('idx_site_floor') ORDER BY seqno"),
            (std::vector<std::string>{"site", "floor"}));
  // Repeating changes nothing.
  ASSERT_TRUE((db.AutoMigrate<Tag, Dev>()));
  EXPECT_EQ(Strings(db, "SELECT sql FROM sqlite_master WHERE name = 'devices'"), devices);
}

TEST(TableTest, MigrationOfAnOlderTableAddsColumnsAndKeepsRows) {
  sql::TestDir dir;
  DB db = OpenDB(dir.File("a.db"));
  // Deleting u2 leaves a gap in the rowids, 1 and 3, so a migration that copied the rows and
  // renumbered them would show up as 1 and 2.
  ASSERT_TRUE(
      db.Exec("CREATE TABLE devices (uuid varchar(36), name varchar(255), PRIMARY KEY (uuid));"
              "INSERT INTO devices (uuid, name) VALUES ('u1', 'one'), ('u2', 'two'), ('u3', 'three');"
              "DELETE FROM devices WHERE uuid = 'u2';"));
  const auto rowids_before = Strings(db, "SELECT rowid || ':' || uuid FROM devices ORDER BY rowid");
  ASSERT_TRUE(db.AutoMigrate<Dev>());
  EXPECT_EQ(Strings(db, "SELECT rowid || ':' || uuid FROM devices ORDER BY rowid"), rowids_before);
  // Existing columns keep their place, so name stays second although it is declared third; the
  // missing ones follow in declared order.
  EXPECT_EQ(Strings(db, "SELECT name FROM pragma_table_info('devices') ORDER BY cid"),
            (std::vector<std::string>{"uuid", "name", "organization", "mac_address", "serial", "site", "floor",
                                      "is_deactivated", "config_status", "config_templates", "config_context",
                                      "created", "deleted_at"}));
  // NOT NULL without a default gets the type's zero value; a unique column its index.
  EXPECT_EQ(Strings(db, "SELECT mac_address || '|' || config_status || '|' || is_deactivated FROM devices"),
            (std::vector<std::string>{"|pending|0", "|pending|0"}));
  // Unlike in a new table, uni_devices_serial appears here: SQLite's ADD COLUMN cannot add a
  // UNIQUE column, so uniqueness comes from a separate index that has SQL text.
  EXPECT_EQ(Strings(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"idx_devices_deleted_at", "idx_devices_organization", "idx_site_floor",
                                      "uni_devices_serial"}));
  // The rows read through the mapper.
  auto list = db.Find<Dev>(Query().Order("uuid"));
  ASSERT_TRUE(list) << list.error().What();
  ASSERT_EQ(list->size(), 2u);
  // Ordered by uuid the rows are u1 and u3, so position 1 is "three".
  EXPECT_EQ((*list)[1].name, "three");
  EXPECT_EQ((*list)[1].config.status, "pending");
  // Two rows can now get distinct serials; a duplicate is refused.
  ASSERT_TRUE(db.Exec("UPDATE devices SET serial = uuid"));
  // Both rows would get the same serial, so the second one breaks the unique index and the whole
  // statement fails.
  EXPECT_FALSE(db.Exec("UPDATE devices SET serial = 'same'"));
}

TEST(TableTest, JsonFormOfARecord) {
  Dev d;
  d.uuid = "u";
  d.name = "ap";
  d.config.templates = {"t"};
  // Set on purpose, so that its absence from the JSON comes from NoJson() and not from an empty
  // optional.
  d.deleted_at = TimePoint(std::chrono::seconds(1));
  const std::string json = ToJson(d);
  // The status is empty, not "pending", because the column default belongs to the database and
  // does not touch a record in memory. An unset time is still written, as the first instant of
  // year 1.
  EXPECT_EQ(json, R"({"uuid":"u","organization":"","name":"ap","mac_address":"","serial":"","site":"","floor":"",)"
                  R"("is_deactivated":false,"config":{"status":"","templates":["t"],"context":null},)"
                  R"("created":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace qelvar::orm
