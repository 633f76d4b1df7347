// The schema a start leaves behind: on a new file, on a file from an older
// schema (repaired, every row kept, a second start changing nothing), and the
// tag full-text indexes kept current by their triggers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/database/database.h"
#include "internal/database/migrations.h"
#include "internal/database/test_support.h"
#include "internal/models/device.h"
#include "internal/models/template.h"

namespace qelvar::database {
namespace {

using testing::Capture;
using testing::DatabaseAt;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TestOptions;

// Each test gets its own TempDir, so every start inside one test works on the same private
// database file. Calling Start twice is therefore a restart on kept data, which is how the tests
// show that a second bring-up changes nothing. A test for an older schema calls Prepare first,
// then Start or Started.
class SchemaTest : public ::testing::Test {
 protected:
  // NewDatabase starts without making the data folder, so it passes only if bring-up creates it.
  std::string DbPath() const { return dir_.File("data/qelvar.db"); }

  core::Result<orm::DB> Start() {
    // The earlier database has to be closed before the captures are replaced: its options hold the
    // raw FILE pointers of out_ and err_, and a Capture closes its file when destroyed.
    Close();
    out_ = std::make_unique<Capture>();
    err_ = std::make_unique<Capture>();
    auto db = Open(DatabaseAt(DbPath()), "info", TestOptions(dir_, *out_, *err_));
    // Set only on success. After a failed start db_ stays empty and Close has nothing to do.
    if (db) db_ = *db;
    return db;
  }
  // For tests that need a working start. A gtest ASSERT cannot leave a function that returns a
  // value, so the failure is recorded with the captured output and the process aborts. The next
  // Start or Close closes the pool behind the returned reference, so a test must not use `pool`
  // once it has asked for `again`.
  sql::Pool& Started() {
    auto db = Start();
    EXPECT_TRUE(db) << db.error().What() << "\n" << out_->Text();
    if (!db) std::abort();
    return db_->Pool();
  }
  // May be called repeatedly: the reset makes a second call do nothing, so TearDown can follow a
  // test that closed by itself.
  void Close() {
    if (db_) db_->Pool().Close();
    db_.reset();
  }
  // Runs before the members are destroyed, so the database is closed by the time TempDir removes
  // its folder.
  void TearDown() override { Close(); }

  // Statements run on the file before the first start, as an older schema left it.
  void Prepare(std::initializer_list<const char*> statements) {
    // SQLite creates a missing database file but not a missing parent folder.
    std::filesystem::create_directories(dir_.path() / "data");
    sql::PoolOptions o;
    o.path = DbPath();
    auto pool = sql::Pool::Open(o);
    // An ASSERT in a helper ends only the helper. The test goes on with the failure recorded, on a
    // file that lacks the remaining statements.
    ASSERT_TRUE(pool);
    for (const char* s : statements) ASSERT_TRUE((*pool)->Exec(s)) << s;
    (*pool)->Close();
  }

  // A query that fails reads as "not there", the same as a count of 0.
  static bool Has(sql::Querier& q, const std::string& type, const std::string& name) {
    auto row = q.QueryRow("SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?",
                          {sql::Value(type), sql::Value(name)});
    return row && row->Int(0) > 0;
  }
  static std::vector<std::string> Columns(sql::Querier& q, const std::string& table) {
    std::vector<std::string> cols;
    auto rows = q.Query("SELECT name FROM pragma_table_info(?)", {sql::Value(table)});
    if (rows) {
      for (const auto& r : *rows) cols.push_back(r.Text(0));
    }
    return cols;
  }
  // Turns each row into one line with "|" between the values, so that whole results can be
  // compared as strings. SQL NULL is written as NULL, which keeps it apart from an empty text: a
  // user without an id reads "NULL|nokey", one with an empty id would read "|nokey".
  static std::vector<std::string> Texts(sql::Querier& q, const std::string& query) {
    std::vector<std::string> out;
    auto rows = q.Query(query);
    EXPECT_TRUE(rows) << query << ": " << (rows ? "" : rows.error().What());
    if (!rows) return out;
    for (const auto& r : *rows) {
      std::string line;
      for (size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + (r.IsNull(i) ? "NULL" : r[i].ToString());
      out.push_back(line);
    }
    return out;
  }
  // The whole schema and the rows of `tables`, to compare two starts.
  static std::map<std::string, std::vector<std::string>> Snapshot(sql::Querier& q,
                                                                  const std::vector<std::string>& tables) {
    std::map<std::string, std::vector<std::string>> s;
    // Automatic indexes have no SQL text, and joining NULL with || would turn the whole line into
    // NULL and hide the name; coalesce prevents that. Sorting by the text makes the result
    // independent of creation order.
    s["schema"] = Texts(q, "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY 1");
    // A fixed row order is needed to compare two snapshots. Tables passed here must have a rowid,
    // so a WITHOUT ROWID table cannot be listed.
    for (const auto& t : tables) s[t] = Texts(q, "SELECT * FROM " + sql::QuoteIdent(t) + " ORDER BY rowid");
    return s;
  }

  // Declared first so that it is destroyed last, after everything that works inside the folder.
  TempDir dir_;
  std::optional<orm::DB> db_;
  // Replaced by each Start, so their text covers the latest start only.
  std::unique_ptr<Capture> out_, err_;
};

TEST_F(SchemaTest, NewDatabase) {
  sql::Pool& pool = Started();
  auto recorded = pool.QueryRow("SELECT count(*) FROM migration_records");
  ASSERT_TRUE(recorded);
  // TestOptions points to a migrations folder that no test creates, which selects the built-in
  // texts. A change in the number of recorded texts has to be followed here.
  EXPECT_EQ(recorded->Int(0), 12);

  for (const char* idx :
       {"idx_templates_type", "idx_templates_organization_id", "idx_templates_deleted_at", "idx_templates_name_active",
        "idx_devices_mac_address_active", "idx_devices_uuid", "idx_monitoring_statuses_last_ping_check",
        "idx_wifi_sessions_quality", "idx_system_settings_category", "idx_data_retention_policies_category",
        "idx_category_subcategory", "idx_ssh_keys_created_by", "idx_device_metrics_device_uuid_timestamp",
        "idx_device_metrics_metric_type", "idx_wireless_perf_device_interface_timestamp"}) {
    EXPECT_TRUE(Has(pool, "index", idx)) << idx;
  }
  // These must be absent after a start. Some differ from a wanted index only by a suffix, such as
  // idx_templates_organization beside idx_templates_organization_id, so leaving both behind fails
  // here.
  for (const char* idx : {"idx_templates_name", "idx_templates_organization", "idx_templates_validation_status",
                          "idx_system_identity_uuid"}) {
    EXPECT_FALSE(Has(pool, "index", idx)) << idx;
  }
  // Both the set and the order are fixed. SQLite puts an added column at the end of the table, so
  // a column that a later step adds with ALTER TABLE belongs at the end of this list.
  EXPECT_THAT(Columns(pool, "wifi_sessions"),
              ElementsAre("id", "device_uuid", "wifi_client_mac", "ssid", "interface_name", "start_time", "stop_time",
                          "download_bytes", "upload_bytes", "signal_strength", "created_at", "updated_at", "rssi",
                          "noise", "snr", "quality", "tx_packets", "rx_packets", "tx_rate", "rx_rate", "bandwidth",
                          "connected_time", "wireless_standard"));
  auto key = pool.QueryRow("SELECT name FROM pragma_table_info('wifi_clients') WHERE pk = 1");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Text(0), "mac_address");
  EXPECT_THAT(Columns(pool, "device_group_members"), ElementsAre("device_group_uuid", "device_uuid"));
  // Indexes that SQLite makes itself for PRIMARY KEY or UNIQUE have a NULL sql. Filtering them out
  // leaves those made by CREATE INDEX, and this table must have none.
  EXPECT_THAT(Texts(pool,
                    "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'device_group_members' "
                    "AND sql IS NOT NULL"),
              ::testing::IsEmpty());
  EXPECT_THAT(Columns(pool, "alert_histories"), ::testing::Contains("device_uuid"));
  for (const char* t : {"devices_tags_fts", "templates_tags_fts", "device_capabilities", "config_templates"}) {
    EXPECT_TRUE(Has(pool, "table", t)) << t;
  }
  // The two patterns split the triggers into sets that do not overlap, so a new trigger changes
  // exactly one of the two counts. The second is 9 × 3 + 2 = 29.
  EXPECT_EQ(
      Texts(pool, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name NOT LIKE 'rendering_input_%'").size(),
      6u);
  // Insert, update and delete of each of the nine tables that feed the rendering,
  // and the row-by-row delete of each of the two version tables.
  EXPECT_EQ(
      Texts(pool, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'rendering_input_%'").size(),
      29u);

  // The 39 records in their order, the member table after DeviceGroup; the
  // tables that come only from the SQL texts (Wi-Fi, capabilities) are not there.
  std::vector<std::string> names;
  // The list has 40 entries: the 39 records plus device_group_members. The name "groups" stands
  // twice, in places 6 and 17, because two records use the same table, and both are expected.
  for (const orm::TableBase* t : AutoMigrateTables()) names.push_back(t->Name());
  EXPECT_THAT(
      names,
      ElementsAre("devices", "device_configs", "device_status_records", "clients", "tags", "groups", "device_auths",
                  "device_metrics", "device_health_status", "device_monitorings", "password_resets", "templates",
                  "template_variables", "configs", "config_history", "device_config_templates", "groups",
                  "device_group_members", "device_group_templates", "monitoring_statuses", "charts",
                  "wireless_performance_metrics", "alert_configs", "alerts", "alert_histories", "firmware_categories",
                  "firmware_builds", "firmware_images", "device_firmwares", "upgrade_operations",
                  "batch_upgrade_operations", "notifications", "access_credentials", "device_credentials", "users",
                  "user_settings", "system_settings", "data_retention_policies", "ssh_keys", "system_identity"));

  // The templates table keeps the definition of the rebuild.
  auto tmpl = pool.QueryRow("SELECT sql FROM sqlite_master WHERE name = 'templates'");
  ASSERT_TRUE(tmpl);
  // SQLite keeps the text of the definition, so this tells which step made the table last. The
  // width counts as well: the older templates table in the next test has backend VARCHAR(50), the
  // rebuilt one VARCHAR(100).
  EXPECT_THAT(tmpl->Text(0), HasSubstr("CHECK(uuid IS NOT NULL AND uuid != '')"));
  EXPECT_THAT(tmpl->Text(0), HasSubstr("backend VARCHAR(100)"));

  const std::vector<std::string> none;
  // Taken before the second start, which closes `pool`. With no tables named, only the schema is
  // compared.
  const auto before = Snapshot(pool, none);
  sql::Pool& again = Started();
  EXPECT_EQ(Snapshot(again, none), before);
}

// Builds tables in their old shape with rows in them, starts once, checks table by table what was
// repaired and kept, then starts again and compares everything. A new repair needs three things
// here: the old table with rows, a check of the result, and its name in `tables`.
TEST_F(SchemaTest, OlderDatabaseIsRepairedAndKeepsEveryRow) {
  // The rows are chosen for their edge cases. Devices d0 and d1 share a MAC, but only d1 is live.
  // One user has an empty id and a uuid to take over; the other has a NULL id, which SQLite
  // permits in a TEXT primary key, and an empty uuid. Device d1 belongs to both groups. Template
  // t1 has a JSON array as tags and t2 a bare JSON string.
  Prepare({
      // migration_records with five columns, two texts applied
      "CREATE TABLE migration_records (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT UNIQUE, "
      "executed_at TIMESTAMP, created_at TIMESTAMP, updated_at TIMESTAMP)",
      "INSERT INTO migration_records (filename, executed_at) VALUES ('003_create_templates_table.sql', "
      "'2024-01-01 10:00:00'), ('004_create_configs_table.sql', '2024-01-01 10:00:01')",
      // devices whose old uniqueness index let soft-deleted rows through by their deletion time
      "CREATE TABLE devices (uuid varchar(36) PRIMARY KEY, name varchar(255) NOT NULL, mac_address varchar(17) NOT "
      "NULL, \"key\" varchar(255), tags varchar(500), created datetime, deleted_at datetime)",
      "INSERT INTO devices (uuid, name, mac_address, \"key\", tags, deleted_at) VALUES "
      "('d0', 'old', 'aa:bb:cc:00:00:01', 'k0', 'office', '2024-02-01 00:00:00+00:00'), "
      "('d1', 'live', 'aa:bb:cc:00:00:01', 'k1', 'office', NULL)",
      "CREATE UNIQUE INDEX uni_devices_mac_address ON devices(mac_address, deleted_at)",
      "CREATE TABLE users (id TEXT PRIMARY KEY, uuid varchar(36), username varchar(255) NOT NULL, email "
      "varchar(255), password varchar(255) NOT NULL, role varchar(50))",
      "INSERT INTO users VALUES ('', 'a6f1c1de-2a8e-4c1b-9d3f-0d0a7e8b9c01', 'admin', 'admin@example.com', "
      "'$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW', 'admin'), "
      "(NULL, '', 'nokey', 'nokey@example.com', 'x', 'user')",
      "CREATE TABLE config_history (id INTEGER PRIMARY KEY AUTOINCREMENT, config_id VARCHAR(36) NOT NULL, "
      "device_uuid VARCHAR(36) NOT NULL, version INTEGER NOT NULL, config JSON, context JSON, checksum VARCHAR(64), "
      "status VARCHAR(20), modified_by VARCHAR(36), change_note TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
      "INSERT INTO config_history (config_id, device_uuid, version, config) VALUES ('c1', 'd1', 3, '{}')",
      "CREATE TABLE monitoring_statuses (id INTEGER PRIMARY KEY AUTOINCREMENT, status varchar(50), uptime integer)",
      "INSERT INTO monitoring_statuses (status, uptime) VALUES ('online', 42), ('offline', 0)",
      "CREATE TABLE alert_histories (id INTEGER PRIMARY KEY AUTOINCREMENT, alert_id INTEGER NOT NULL, action "
      "VARCHAR(50) NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
      "INSERT INTO alert_histories (alert_id, action) VALUES (7, 'acknowledge')",
      "CREATE TABLE device_metrics (id varchar(36) PRIMARY KEY, device_uuid varchar(36), metric_type varchar(50), "
      "value real, timestamp datetime)",
      "INSERT INTO device_metrics VALUES ('m1', 'd1', 'cpu', 12.5, '2024-03-01 00:00:00+00:00')",
      "CREATE TABLE device_group_configs (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT)",
      "INSERT INTO device_group_configs (name) VALUES ('g1'), ('g2')",
      "CREATE TABLE device_group_templates (id INTEGER PRIMARY KEY AUTOINCREMENT, device_group_id INTEGER, "
      "template_uuid TEXT)",
      "INSERT INTO device_group_templates (device_group_id, template_uuid) VALUES (1, 't1'), (2, 't2')",
      "CREATE TABLE device_group_members (device_group_id INTEGER, device_uuid TEXT)",
      "INSERT INTO device_group_members VALUES (1, 'd1'), (2, 'd1'), (2, 'd0')",
      // templates as the first text made them, one indexed and one not
      "CREATE TABLE templates (uuid VARCHAR(36) PRIMARY KEY, organization_id VARCHAR(36), name VARCHAR(255) NOT "
      "NULL UNIQUE, description TEXT, type VARCHAR(50) NOT NULL, backend VARCHAR(50) DEFAULT "
      "'netjsonconfig.OpenWrt', config JSON, default_values JSON, required BOOLEAN DEFAULT FALSE, `default` BOOLEAN "
      "DEFAULT FALSE, enabled BOOLEAN DEFAULT TRUE, tags JSON, notes TEXT, version INTEGER DEFAULT 1, created_by "
      "VARCHAR(36), modified_by VARCHAR(36), created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP "
      "DEFAULT CURRENT_TIMESTAMP, deleted_at TIMESTAMP NULL)",
      "INSERT INTO templates (uuid, name, type, tags) VALUES ('t1', 'radio', 'radios', '[\"wifi\",\"outdoor\"]'), "
      "('t2', 'plain', 'system', '\"bare\"')",
      "CREATE TABLE devices__temp (x)",
      "CREATE TABLE devices_temp (x)",
  });

  sql::Pool& pool = Started();
  // Only the name with two underscores may be dropped. In LIKE an underscore matches any
  // character, so an unescaped '%__temp' would match devices_temp as well and take a table that is
  // not a leftover.
  EXPECT_FALSE(Has(pool, "table", "devices__temp"));
  EXPECT_TRUE(Has(pool, "table", "devices_temp"));

  // migration_records rebuilt with its names and times; the two texts stay skipped.
  EXPECT_THAT(Columns(pool, "migration_records"),
              ElementsAre("id", "filename", "executed_at", "created_at", "updated_at", "deleted_at"));
  // The old times show that the rows were copied and not written anew by running the texts again.
  // The pattern must match just the two seeded rows; another text of that form recorded at this
  // start would add a line.
  EXPECT_THAT(Texts(pool, "SELECT executed_at FROM migration_records WHERE filename LIKE '00%create%' ORDER BY id"),
              ElementsAre("2024-01-01 10:00:00", "2024-01-01 10:00:01"));
  EXPECT_THAT(out_->Text(), HasSubstr("Migration 003_create_templates_table.sql already executed"));

  // devices: both rows, the old index gone, one live device per MAC from now on.
  EXPECT_THAT(Texts(pool, "SELECT uuid, mac_address, deleted_at IS NOT NULL FROM devices ORDER BY uuid"),
              ElementsAre("d0|aa:bb:cc:00:00:01|1", "d1|aa:bb:cc:00:00:01|0"));
  EXPECT_FALSE(Has(pool, "index", "uni_devices_mac_address"));
  EXPECT_TRUE(Has(pool, "index", "idx_devices_mac_address_active"));
  // The new row has no deletion time, so it collides with the live d1. The old index on
  // (mac_address, deleted_at) would have let it in, because SQLite treats NULLs in a unique index
  // as different from each other. Being refused, d2 also leaves the later checks and snapshots
  // unaffected.
  EXPECT_FALSE(
      pool.Exec("INSERT INTO devices (uuid, name, mac_address, \"key\") VALUES ('d2', 'x', "
                "'aa:bb:cc:00:00:01', 'k2')"));
  // The existing tags were indexed by the fill.
  EXPECT_THAT(Texts(pool, "SELECT uuid FROM devices_tags_fts WHERE devices_tags_fts MATCH 'office' ORDER BY uuid"),
              ElementsAre("d0", "d1"));

  // users: the empty id takes the uuid; a row without uuid keeps its id.
  EXPECT_THAT(Texts(pool, "SELECT id, username FROM users ORDER BY username"),
              ElementsAre("a6f1c1de-2a8e-4c1b-9d3f-0d0a7e8b9c01|admin", "NULL|nokey"));

  // The next checks come in groups: the added column is there, and the seeded values are
  // unchanged. Contains is used instead of ElementsAre so that other columns may be added without
  // breaking them.
  EXPECT_THAT(Columns(pool, "config_history"), ::testing::Contains("tar_gz_data"));
  EXPECT_THAT(Texts(pool, "SELECT config_id, version FROM config_history"), ElementsAre("c1|3"));
  EXPECT_THAT(Columns(pool, "monitoring_statuses"), ::testing::Contains("device_uuid"));
  EXPECT_TRUE(Has(pool, "index", "idx_monitoring_statuses_device_uuid"));
  EXPECT_THAT(Texts(pool, "SELECT status, uptime FROM monitoring_statuses ORDER BY id"),
              ElementsAre("online|42", "offline|0"));
  EXPECT_THAT(Columns(pool, "alert_histories"), ::testing::Contains("device_uuid"));
  EXPECT_THAT(Texts(pool, "SELECT alert_id, action FROM alert_histories"), ElementsAre("7|acknowledge"));
  EXPECT_THAT(Columns(pool, "device_metrics"), ::testing::IsSupersetOf({"key", "extra"}));
  EXPECT_THAT(Texts(pool, "SELECT id, value FROM device_metrics"), ElementsAre("m1|12.5"));

  // Legacy groups keyed by UUID, and their templates and members linked to them.
  auto groups = Texts(pool, "SELECT id, uuid FROM device_group_configs ORDER BY id");
  // The UUIDs are made during the start, so the test cannot know them. It reads them back into
  // uuid_of and uses that map for the expected links below; without both groups those expectations
  // would be built from empty strings.
  ASSERT_EQ(groups.size(), 2u);
  std::map<std::string, std::string> uuid_of;
  for (const auto& g : groups) {
    // A line such as "1|" plus a UUID is 38 characters with the bar at 1, and 38 - 1 - 1 = 36. A
    // group left without a UUID would read "1|NULL" and give 4.
    const auto bar = g.find('|');
    uuid_of[g.substr(0, bar)] = g.substr(bar + 1);
    EXPECT_EQ(g.size() - bar - 1, 36u) << g;
  }
  EXPECT_TRUE(Has(pool, "index", "idx_device_group_configs_uuid"));
  EXPECT_THAT(Columns(pool, "device_group_templates"), ::testing::Contains("order"));
  // Each link has to be found through the row's own device_group_id: 1 leads to the first group's
  // UUID, 2 to the second's.
  EXPECT_THAT(Texts(pool, "SELECT template_uuid, device_group_uuid FROM device_group_templates ORDER BY id"),
              ElementsAre("t1|" + uuid_of["1"], "t2|" + uuid_of["2"]));
  // Three rows in, three rows out. Since d1 is in both groups, a link looked up by device instead
  // of by group id would give one of its rows the wrong UUID. The table has no id column, hence
  // the order by rowid.
  EXPECT_THAT(Texts(pool, "SELECT device_uuid, device_group_uuid FROM device_group_members ORDER BY rowid"),
              ElementsAre("d1|" + uuid_of["1"], "d1|" + uuid_of["2"], "d0|" + uuid_of["2"]));

  // templates rebuilt with both rows; only the JSON array was indexed.
  EXPECT_THAT(Texts(pool, "SELECT uuid FROM templates ORDER BY uuid"), ElementsAre("t1", "t2"));
  // The two array elements are joined by one space. No row for t2 may appear.
  EXPECT_THAT(Texts(pool, "SELECT uuid, tags_text FROM templates_tags_fts"), ElementsAre("t1|wifi outdoor"));

  // Every table seeded above that outlives the start, plus the filled template tag index.
  const std::vector<std::string> tables = {"migration_records",
                                           "devices",
                                           "users",
                                           "config_history",
                                           "monitoring_statuses",
                                           "alert_histories",
                                           "device_metrics",
                                           "device_group_configs",
                                           "device_group_templates",
                                           "device_group_members",
                                           "templates",
                                           "templates_tags_fts"};
  const auto first = Snapshot(pool, tables);
  sql::Pool& again = Started();
  // Comparing the rows catches repairs that act twice: UUIDs generated anew, migration records
  // added again or tags indexed a second time would all show up here.
  EXPECT_EQ(Snapshot(again, tables), first);
}

// Here both rows are live, so the partial unique index cannot be built. The start has to fail and
// report it, not pick one of the devices to remove.
TEST_F(SchemaTest, TwoLiveDevicesSharingAMacFailTheStart) {
  Prepare({
      "CREATE TABLE devices (uuid varchar(36) PRIMARY KEY, name varchar(255) NOT NULL, mac_address varchar(17) NOT "
      "NULL, deleted_at datetime)",
      "INSERT INTO devices (uuid, name, mac_address) VALUES ('d1', 'a', 'aa:bb:cc:00:00:01'), "
      "('d2', 'b', 'aa:bb:cc:00:00:01')",
  });
  auto failed = Start();
  ASSERT_FALSE(failed);
  // Each layer puts its own text in front of the cause, so the message reads from the outermost
  // step to SQLite's error. StartsWith leaves room for details after it.
  EXPECT_THAT(failed.error().What(),
              StartsWith("failed to migrate database: failed to run custom migrations: failed to create partial "
                         "unique index on devices: UNIQUE constraint failed: devices.mac_address"));
  // Nothing of the devices was lost on the way.
  Close();
  // With no statements this only opens and closes the file, showing that it is still usable after
  // the failed start.
  Prepare({});
  sql::PoolOptions o;
  o.path = DbPath();
  // Opened directly, since a bring-up would fail again on the same two rows.
  auto raw = sql::Pool::Open(o);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)->QueryRow("SELECT count(*) FROM devices")->Int(0), 2);
  (*raw)->Close();
}

// The tag indexes follow every write of devices and templates.
TEST_F(SchemaTest, TagIndexesFollowEveryWrite) {
  sql::Pool& pool = Started();
  orm::DB& db = *db_;
  // The word goes into the SQL text unescaped and is read as a full-text query, so pass plain
  // words without quotes or operators.
  auto devices_for = [&](const std::string& word) {
    return Texts(pool, "SELECT uuid FROM devices_tags_fts WHERE devices_tags_fts MATCH '" + word + "' ORDER BY uuid");
  };
  models::Device d;
  d.UUID = "dev-1";
  d.Name = "ap";
  d.MACAddress = "aa:bb:cc:dd:ee:01";
  d.Key = "k";
  d.Tags = "office café";
  ASSERT_TRUE(db.Create(d));
  EXPECT_THAT(devices_for("office"), ElementsAre("dev-1"));
  EXPECT_THAT(devices_for("cafe"), ElementsAre("dev-1")) << "diacritics are ignored";

  // The old word has to disappear as the new one arrives. An external-content index does not
  // notice changes in its table; the update must remove the old terms using the old value.
  ASSERT_TRUE(db.Update(d, "tags", sql::Value("lab")));
  EXPECT_THAT(devices_for("office"), ::testing::IsEmpty());
  EXPECT_THAT(devices_for("lab"), ElementsAre("dev-1"));
  // From here the entry is removed in three ways: by a default sql::Value, by an empty text and by
  // deleting the row. Setting "lab" again in between gives each way something to remove, and also
  // takes the update through the change from no tags back to some.
  ASSERT_TRUE(db.Update(d, "tags", sql::Value()));
  EXPECT_THAT(devices_for("lab"), ::testing::IsEmpty());
  ASSERT_TRUE(db.Update(d, "tags", sql::Value("lab")));
  ASSERT_TRUE(db.Update(d, "tags", sql::Value("")));
  EXPECT_THAT(devices_for("lab"), ::testing::IsEmpty());
  ASSERT_TRUE(db.Update(d, "tags", sql::Value("lab")));
  ASSERT_TRUE(db.HardDelete(d));
  EXPECT_THAT(devices_for("lab"), ::testing::IsEmpty());

  models::Device bare;
  bare.UUID = "dev-2";
  bare.Name = "ap2";
  bare.MACAddress = "aa:bb:cc:dd:ee:02";
  bare.Key = "k";
  // Tags were never set. The count below also covers dev-1, whose entry must have gone with its
  // row.
  ASSERT_TRUE(db.Create(bare));
  // The index's own row store (reads of an external-content table go to devices).
  EXPECT_EQ(pool.QueryRow("SELECT count(*) FROM devices_tags_fts_docsize")->Int(0), 0) << "empty tags get no entry";

  // `entry` holds the expected rows of the index, none or one, so it can be compared directly with
  // the result of Texts.
  struct Case {
    const char* name;
    const char* tags;  // nullptr: NULL
    std::vector<std::string> entry;
  };
  // Only an array with at least one element gets an entry. Valid JSON of another kind is accepted
  // as tags but not indexed.
  const Case cases[] = {
      {"array", R"(["wifi","Zürich"])", {"wifi Zürich"}},
      {"empty array", "[]", {}},
      {"bare JSON string", R"("wifi")", {}},
      {"object", R"({"wifi":true})", {}},
      {"no tags", nullptr, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Template t;
    t.Name = "t" + std::to_string(n++);
    t.Type = "wireless";
    if (c.tags) t.Tags = c.tags;
    ASSERT_TRUE(db.Create(t));
    // Built after Create because the test sets no UUID itself; Create has to fill it in.
    const std::string q = "SELECT tags_text FROM templates_tags_fts WHERE uuid = '" + t.UUID + "'";
    EXPECT_EQ(Texts(pool, q), c.entry);
    // Any update rewrites the entry: still exactly one (or none).
    ASSERT_TRUE(db.Update(t, "notes", sql::Value("changed")));
    EXPECT_EQ(Texts(pool, q), c.entry);
    // For the array case only: the search ignores the umlaut, and new tags must replace the single
    // row instead of adding a second one.
    if (!c.entry.empty()) {
      EXPECT_THAT(Texts(pool, "SELECT uuid FROM templates_tags_fts WHERE templates_tags_fts MATCH 'zurich'"),
                  ElementsAre(t.UUID));
      ASSERT_TRUE(db.Update(t, "tags", sql::Value(R"(["lab"])")));
      EXPECT_THAT(Texts(pool, q), ElementsAre("lab"));
    }
    // Run for the cases without an entry as well, so the delete must also succeed when the index
    // has nothing to remove.
    ASSERT_TRUE(db.HardDelete(t));
    EXPECT_THAT(Texts(pool, q), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace qelvar::database
