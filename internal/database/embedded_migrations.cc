// The built-in migration texts, compiled into the program.
//
// The runner cuts each text at every ";" with no SQL parsing, so no text here
// may hold a ";" inside a string, a comment or a trigger body (the full-text
// file is the one exception and goes through its own line splitter).
#include "internal/database/migrations.h"

namespace qelvar::database {
namespace {

// Creates templates before template_variables, which refers to it. Every statement has IF NOT
// EXISTS, so a second run changes nothing, but it does not add a column to a table that is already
// there either. `default` and `key` are quoted because they are SQL keywords. The updated_at
// default acts on INSERT only and no trigger here renews it, so writers must set it on each
// update. Names are UNIQUE across all rows, those with deleted_at set included: a soft-deleted
// template keeps its name taken.
constexpr std::string_view k003CreateTemplatesTable = R"sql(-- Configuration templates and their variables
CREATE TABLE IF NOT EXISTS templates (
    uuid VARCHAR(36) PRIMARY KEY,
    organization_id VARCHAR(36),
    name VARCHAR(255) NOT NULL UNIQUE,
    description TEXT,
    type VARCHAR(50) NOT NULL,
    backend VARCHAR(50) DEFAULT 'netjsonconfig.OpenWrt',
    config JSON,
    default_values JSON,
    required BOOLEAN DEFAULT FALSE,
    `default` BOOLEAN DEFAULT FALSE,
    enabled BOOLEAN DEFAULT TRUE,
    tags JSON,
    notes TEXT,
    version INTEGER DEFAULT 1,
    created_by VARCHAR(36),
    modified_by VARCHAR(36),
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    deleted_at TIMESTAMP NULL
);

CREATE INDEX IF NOT EXISTS idx_templates_organization ON templates(organization_id);
CREATE INDEX IF NOT EXISTS idx_templates_type ON templates(type);
CREATE INDEX IF NOT EXISTS idx_templates_deleted_at ON templates(deleted_at);

-- Variables a template declares
CREATE TABLE IF NOT EXISTS template_variables (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    template_uuid VARCHAR(36) NOT NULL,
    name VARCHAR(100) NOT NULL,
    `key` VARCHAR(100) NOT NULL,
    type VARCHAR(50),
    `default` TEXT,
    required BOOLEAN DEFAULT FALSE,
    choices JSON,
    description TEXT,
    regex VARCHAR(255),
    min_value DECIMAL(10,2),
    max_value DECIMAL(10,2),
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (template_uuid) REFERENCES templates(uuid) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_template_variables_template_uuid ON template_variables(template_uuid);
)sql";

// UNIQUE on device_uuid allows one configuration per device; older versions go to config_history
// as rows of their own. That table has no foreign key, so its entries can outlive the
// configuration and the device. In config_templates the pair is the primary key, so a template can
// be linked to a configuration once, and priority gives the order; links that keep the default 0
// tie. The cascades act only on a connection with foreign_keys on, and the bring-up test expects
// it off in the pool, so there a delete has to remove the dependent rows itself.
constexpr std::string_view k004CreateConfigsTable = R"sql(-- Device configurations, their history and their templates
CREATE TABLE IF NOT EXISTS configs (
    id VARCHAR(36) PRIMARY KEY,
    device_uuid VARCHAR(36) NOT NULL UNIQUE,
    status VARCHAR(20) DEFAULT 'pending',
    config JSON,
    context JSON,
    backend VARCHAR(50) DEFAULT 'netjsonconfig.OpenWrt',
    backend_version VARCHAR(20),
    version INTEGER DEFAULT 1,
    checksum VARCHAR(64),
    last_modified TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    last_applied TIMESTAMP NULL,
    applied_version INTEGER DEFAULT 0,
    applied_by VARCHAR(36),
    error_message TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (device_uuid) REFERENCES devices(uuid) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_configs_device_uuid ON configs(device_uuid);
CREATE INDEX IF NOT EXISTS idx_configs_status ON configs(status);

CREATE TABLE IF NOT EXISTS config_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    config_id VARCHAR(36) NOT NULL,
    device_uuid VARCHAR(36) NOT NULL,
    version INTEGER NOT NULL,
    config JSON,
    context JSON,
    checksum VARCHAR(64),
    status VARCHAR(20),
    modified_by VARCHAR(36),
    change_note TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_config_history_config_id ON config_history(config_id);
CREATE INDEX IF NOT EXISTS idx_config_history_device_uuid ON config_history(device_uuid);
CREATE INDEX IF NOT EXISTS idx_config_history_version ON config_history(version);

-- Ordered link of a configuration with its templates
CREATE TABLE IF NOT EXISTS config_templates (
    config_id VARCHAR(36) NOT NULL,
    template_uuid VARCHAR(36) NOT NULL,
    priority INTEGER DEFAULT 0,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (config_id, template_uuid),
    FOREIGN KEY (config_id) REFERENCES configs(id) ON DELETE CASCADE,
    FOREIGN KEY (template_uuid) REFERENCES templates(uuid) ON DELETE CASCADE
);
)sql";

// Builds the usual 8-4-4-4-12 form, 36 characters, from random bytes: 4 bytes give 8 hex digits, 2
// give 4, 6 give 12. The third group is '4' plus three digits, because substr(..., 2) drops the
// first of four. The fourth starts with a letter or digit picked from '89ab': a remainder of 2
// gives position 3, 'a'. The parentheses hold a plain expression, not a SELECT, so each row draws
// its own values. Rows with a uuid keep it, which makes a second run harmless. The UPDATE comes
// first, since several empty values would make the unique index fail.
constexpr std::string_view k005AddDeviceUUID = R"sql(-- Every device gets a version-4 UUID
UPDATE devices SET uuid = (
    lower(hex(randomblob(4))) || '-' ||
    lower(hex(randomblob(2))) || '-' ||
    '4' || substr(lower(hex(randomblob(2))), 2) || '-' ||
    substr('89ab', abs(random()) % 4 + 1, 1) || substr(lower(hex(randomblob(2))), 2) || '-' ||
    lower(hex(randomblob(6)))
) WHERE uuid IS NULL OR uuid = '';

CREATE UNIQUE INDEX IF NOT EXISTS idx_devices_uuid ON devices(uuid);
)sql";

// Needs the templates table of 003. Neither ALTER TABLE ADD COLUMN nor this CREATE INDEX has an IF
// NOT EXISTS, so the text can run only once; a second run stops at the first column with a
// duplicate name error. Templates that already exist read as 'valid', with NULL errors and a NULL
// last_validated_at, although nothing has checked them yet. The index comes last because its
// column must exist first.
constexpr std::string_view k006AddTemplateValidationFields = R"sql(-- Validation state of templates
ALTER TABLE templates ADD COLUMN validation_status VARCHAR(20) DEFAULT 'valid';
ALTER TABLE templates ADD COLUMN validation_errors JSON;
ALTER TABLE templates ADD COLUMN last_validated_at TIMESTAMP;
CREATE INDEX idx_templates_validation_status ON templates(validation_status);
)sql";

// Rebuilds the table to put a CHECK on the key: in SQLite a non-integer PRIMARY KEY still accepts
// NULL, and uuid != '' alone would let NULL pass. Rows without a usable key are not copied and go
// with the old table. The columns are named because their order differs from 003; those from 006
// must exist. The indexes come after the DROP, since IF NOT EXISTS would skip names the old table
// still holds. Run it with foreign_keys off: otherwise the DROP first deletes the rows and
// cascades into template_variables and config_templates.
constexpr std::string_view k018TemplateUUIDConstraint =
    R"sql(-- Templates keyed by a UUID that is neither NULL nor empty
CREATE TABLE IF NOT EXISTS templates_new (
    uuid VARCHAR(36) PRIMARY KEY CHECK(uuid IS NOT NULL AND uuid != ''),
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    deleted_at TIMESTAMP NULL,
    name VARCHAR(255) NOT NULL UNIQUE,
    description TEXT,
    type VARCHAR(50),
    backend VARCHAR(100) DEFAULT 'netjsonconfig.OpenWrt',
    config JSON,
    default_values JSON,
    required BOOLEAN DEFAULT FALSE,
    `default` BOOLEAN DEFAULT FALSE,
    enabled BOOLEAN DEFAULT TRUE,
    tags JSON,
    notes TEXT,
    organization_id VARCHAR(36),
    created_by VARCHAR(36),
    modified_by VARCHAR(36),
    version INTEGER DEFAULT 1,
    validation_status VARCHAR(20),
    validation_errors JSON,
    last_validated_at TIMESTAMP
);

-- Keep every row that has a usable key
INSERT INTO templates_new (
    uuid, created_at, updated_at, deleted_at, name, description, type, backend,
    config, default_values, required, `default`, enabled, tags, notes,
    organization_id, created_by, modified_by, version,
    validation_status, validation_errors, last_validated_at
)
SELECT
    uuid, created_at, updated_at, deleted_at, name, description, type, backend,
    config, default_values, required, `default`, enabled, tags, notes,
    organization_id, created_by, modified_by, version,
    validation_status, validation_errors, last_validated_at
FROM templates
WHERE uuid IS NOT NULL AND uuid != '';

DROP TABLE templates;
ALTER TABLE templates_new RENAME TO templates;

CREATE INDEX IF NOT EXISTS idx_templates_name ON templates(name);
CREATE INDEX IF NOT EXISTS idx_templates_type ON templates(type);
CREATE INDEX IF NOT EXISTS idx_templates_organization_id ON templates(organization_id);
CREATE INDEX IF NOT EXISTS idx_templates_deleted_at ON templates(deleted_at);
)sql";

// The unique index on device_uuid allows one row per device, so a new report has to update or
// replace the row; a plain second INSERT fails. The band and Wi-Fi flags repeat facts as plain
// columns beside the JSON, where a filter can use an index without parsing it, so a writer must
// keep both in step. An insert that leaves out hash_algorithm gets the default name, so a writer
// that hashes differently has to set it. The indexes have no IF NOT EXISTS: on a second run the
// table is skipped and the first index fails.
constexpr std::string_view k019CreateDeviceCapabilitiesTable = R"sql(-- Capabilities each device reported
CREATE TABLE IF NOT EXISTS device_capabilities (
    id VARCHAR(36) PRIMARY KEY,
    device_uuid VARCHAR(36) NOT NULL,
    vendor VARCHAR(64),
    model VARCHAR(64),
    serial_number VARCHAR(128),
    firmware_version VARCHAR(64),
    schema_version VARCHAR(10) NOT NULL,
    capabilities JSON NOT NULL,
    capability_hash VARCHAR(128) NOT NULL,
    hash_algorithm VARCHAR(32) NOT NULL DEFAULT 'JCS-SHA256-BASE64URL',
    has_2_4g BOOLEAN DEFAULT FALSE,
    has_5g BOOLEAN DEFAULT FALSE,
    has_6g BOOLEAN DEFAULT FALSE,
    supports_wifi6 BOOLEAN DEFAULT FALSE,
    supports_wifi6e BOOLEAN DEFAULT FALSE,
    supports_wifi7 BOOLEAN DEFAULT FALSE,
    verified_at TIMESTAMP NOT NULL,
    session_token VARCHAR(128),
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (device_uuid) REFERENCES devices(uuid) ON DELETE CASCADE
);

CREATE UNIQUE INDEX idx_device_capabilities_device_uuid ON device_capabilities(device_uuid);
CREATE INDEX idx_device_capabilities_session_token ON device_capabilities(session_token);
CREATE INDEX idx_device_capabilities_verified_at ON device_capabilities(verified_at);
CREATE INDEX idx_device_capabilities_created_at ON device_capabilities(created_at);
CREATE INDEX idx_device_capabilities_vendor ON device_capabilities(vendor);
CREATE INDEX idx_device_capabilities_model ON device_capabilities(model);
CREATE INDEX idx_device_capabilities_has_2_4g ON device_capabilities(has_2_4g);
CREATE INDEX idx_device_capabilities_has_5g ON device_capabilities(has_5g);
CREATE INDEX idx_device_capabilities_has_6g ON device_capabilities(has_6g);
)sql";

// SQLite treats deleted_at IS NULL as an equality on the first index column. Within that block the
// entries already lie by created or by name, so the list can be read in order without a sort. With
// the columns swapped, deleted rows would be mixed in. An index can be read in both directions, so
// created DESC also serves oldest first. The closing note follows the last ";", so cutting the
// text leaves a final piece that holds comments and no statement.
constexpr std::string_view k029AddDevicePerformanceIndexes = R"sql(-- Indexes behind the device list
-- Default order: newest first
CREATE INDEX IF NOT EXISTS idx_devices_created ON devices(created DESC);
-- Name search
CREATE INDEX IF NOT EXISTS idx_devices_name ON devices(name);
-- Health filter
CREATE INDEX IF NOT EXISTS idx_devices_health_status ON devices(health_status);
-- Live rows, by creation time and by name
CREATE INDEX IF NOT EXISTS idx_devices_deleted_created ON devices(deleted_at, created DESC);
CREATE INDEX IF NOT EXISTS idx_devices_deleted_name ON devices(deleted_at, name);

-- The list query filters on deleted_at IS NULL first, so these two
-- composite indexes serve both the default order and the name order.
)sql";

// Alters monitoring_statuses, which no text here creates, so the table must exist before this one
// runs. Rows already there read 0 as their uptime_percentage, the same as a device that never
// answered, while a NULL last_ping_check tells that no check was stored. That column has no
// default because SQLite refuses CURRENT_TIMESTAMP in ADD COLUMN. A second run fails at the first
// ALTER. The number 003 is shared with the templates text, but the two touch different tables, so
// their order does not matter.
constexpr std::string_view k003AddPingFields = R"sql(-- Ping results kept with the monitoring status
ALTER TABLE monitoring_statuses ADD COLUMN uptime_percentage DOUBLE PRECISION DEFAULT 0;
ALTER TABLE monitoring_statuses ADD COLUMN last_ping_check TIMESTAMP;
CREATE INDEX IF NOT EXISTS idx_monitoring_statuses_last_ping_check ON monitoring_statuses(last_ping_check);
)sql";

// The 17 characters of a MAC address are six pairs and five separators; SQLite does not enforce
// the length. Text keys compare case-sensitively, so writers must use one spelling, or the same
// client gets two rows. ht, vht and he have no default and stay NULL until known, unlike wmm, wds
// and wps, which start as false. A session gets its start_time on insert, and its stop_time stays
// NULL until someone writes it. One client can have many sessions, each with its own id.
constexpr std::string_view k004AddWifiSessions = R"sql(-- Wi-Fi clients, one row per MAC address
CREATE TABLE IF NOT EXISTS wifi_clients (
    mac_address VARCHAR(17) PRIMARY KEY,
    vendor VARCHAR(200),
    ht BOOLEAN,
    vht BOOLEAN,
    he BOOLEAN,
    wmm BOOLEAN DEFAULT FALSE,
    wds BOOLEAN DEFAULT FALSE,
    wps BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

-- One row per association of a client with an access point
CREATE TABLE IF NOT EXISTS wifi_sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_uuid VARCHAR(36) NOT NULL,
    wifi_client_mac VARCHAR(17) NOT NULL,
    ssid VARCHAR(32),
    interface_name VARCHAR(32),
    start_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    stop_time TIMESTAMP,
    download_bytes BIGINT DEFAULT 0,
    upload_bytes BIGINT DEFAULT 0,
    signal_strength INTEGER,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (device_uuid) REFERENCES devices(uuid) ON DELETE CASCADE,
    FOREIGN KEY (wifi_client_mac) REFERENCES wifi_clients(mac_address) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_wifi_sessions_device_uuid ON wifi_sessions(device_uuid);
CREATE INDEX IF NOT EXISTS idx_wifi_sessions_wifi_client_mac ON wifi_sessions(wifi_client_mac);
CREATE INDEX IF NOT EXISTS idx_wifi_sessions_stop_time ON wifi_sessions(stop_time);
CREATE INDEX IF NOT EXISTS idx_wifi_sessions_start_time ON wifi_sessions(start_time);
CREATE INDEX IF NOT EXISTS idx_wifi_clients_created_at ON wifi_clients(created_at);
)sql";

// Without foreign keys an alert stays when its device is deleted, and nothing checks that alert_id
// names an existing alert. AUTOINCREMENT matters here: SQLite then never gives the id of a deleted
// alert to a new one, so old history rows cannot end up pointing at a different alert. A new alert
// is 'active' unless the insert says otherwise. value and threshold may be NULL for alerts that
// measure nothing. Both tables carry deleted_at, so readers that want live rows must filter on it.
constexpr std::string_view k007AddAlertsTables = R"sql(-- Alerts and their history, without foreign keys
CREATE TABLE IF NOT EXISTS alerts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_uuid VARCHAR(36) NOT NULL,
    type VARCHAR(20) NOT NULL,
    condition VARCHAR(50) NOT NULL,
    status VARCHAR(20) NOT NULL DEFAULT 'active',
    message TEXT,
    details TEXT,
    value REAL,
    threshold REAL,
    cleared_at DATETIME,
    clear_type VARCHAR(20),
    acknowledged_at DATETIME,
    acknowledged_by VARCHAR(100),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    deleted_at DATETIME
);

CREATE TABLE IF NOT EXISTS alert_histories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    alert_id INTEGER NOT NULL,
    action VARCHAR(50) NOT NULL,
    performed_by VARCHAR(100),
    details TEXT,
    previous_status VARCHAR(20),
    new_status VARCHAR(20),
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    deleted_at DATETIME
);
)sql";

// The ids are TEXT without a default, so the writer must supply them. The values listed for type
// and key_type are a convention: no CHECK enforces them. UNIQUE also counts rows with deleted_at
// set, so a soft-deleted setting keeps its key and a soft-deleted SSH key its fingerprint. For
// retention policies the pair is unique, but SQLite treats NULLs as different: ('logs', 'x') is
// refused a second time, while ('logs', NULL) is accepted twice. notification_prefs starts as
// '{}', so a reader always finds a JSON object to parse unless NULL was stored.
constexpr std::string_view k008AddSettingsTables = R"sql(-- Operator preferences
CREATE TABLE IF NOT EXISTS user_settings (
    id TEXT PRIMARY KEY,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    deleted_at TIMESTAMP,
    user_id TEXT NOT NULL UNIQUE,
    username TEXT NOT NULL,
    avatar TEXT,
    email TEXT,
    timezone TEXT DEFAULT 'UTC',
    language TEXT DEFAULT 'en',
    notification_prefs TEXT DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS idx_user_settings_deleted_at ON user_settings(deleted_at);
CREATE INDEX IF NOT EXISTS idx_user_settings_user_id ON user_settings(user_id);

-- System settings: type is one of string, number, boolean, json
CREATE TABLE IF NOT EXISTS system_settings (
    id TEXT PRIMARY KEY,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    deleted_at TIMESTAMP,
    `key` TEXT NOT NULL UNIQUE,
    value TEXT,
    type TEXT DEFAULT 'string',
    category TEXT,
    description TEXT,
    default_value TEXT
);
CREATE INDEX IF NOT EXISTS idx_system_settings_deleted_at ON system_settings(deleted_at);
CREATE INDEX IF NOT EXISTS idx_system_settings_category ON system_settings(category);

-- How long each kind of data is kept
CREATE TABLE IF NOT EXISTS data_retention_policies (
    id TEXT PRIMARY KEY,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    deleted_at TIMESTAMP,
    category TEXT NOT NULL,
    sub_category TEXT,
    retention_days INTEGER,
    description TEXT
);
CREATE INDEX IF NOT EXISTS idx_data_retention_policies_deleted_at ON data_retention_policies(deleted_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_data_retention_policies_category ON data_retention_policies(category, sub_category);

-- SSH public keys: key_type is rsa or ed25519
CREATE TABLE IF NOT EXISTS ssh_keys (
    id TEXT PRIMARY KEY,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    deleted_at TIMESTAMP,
    name TEXT NOT NULL,
    public_key TEXT NOT NULL,
    key_type TEXT NOT NULL,
    key_size INTEGER,
    fingerprint TEXT NOT NULL UNIQUE,
    created_by TEXT,
    last_used TIMESTAMP,
    comment TEXT
);
CREATE INDEX IF NOT EXISTS idx_ssh_keys_deleted_at ON ssh_keys(deleted_at);
CREATE INDEX IF NOT EXISTS idx_ssh_keys_created_by ON ssh_keys(created_by);
)sql";

// Needs wifi_sessions from 004. There is one ALTER per column because SQLite adds a single column
// per statement. None has a default, so older sessions read NULL, which keeps "not recorded" apart
// from a measured 0; readers must expect it. The two indexes follow the columns they use. As ADD
// COLUMN knows no IF NOT EXISTS, a second run stops at rssi.
constexpr std::string_view k011AddWifiSessionDetails = R"sql(-- Signal and traffic details of a Wi-Fi session
ALTER TABLE wifi_sessions ADD COLUMN rssi INTEGER;
ALTER TABLE wifi_sessions ADD COLUMN noise INTEGER;
ALTER TABLE wifi_sessions ADD COLUMN snr INTEGER;
ALTER TABLE wifi_sessions ADD COLUMN quality INTEGER;
ALTER TABLE wifi_sessions ADD COLUMN tx_packets BIGINT;
ALTER TABLE wifi_sessions ADD COLUMN rx_packets BIGINT;
ALTER TABLE wifi_sessions ADD COLUMN tx_rate REAL;
ALTER TABLE wifi_sessions ADD COLUMN rx_rate REAL;
ALTER TABLE wifi_sessions ADD COLUMN bandwidth INTEGER;
ALTER TABLE wifi_sessions ADD COLUMN connected_time BIGINT;
ALTER TABLE wifi_sessions ADD COLUMN wireless_standard VARCHAR(32);
CREATE INDEX IF NOT EXISTS idx_wifi_sessions_wireless_standard ON wifi_sessions(wireless_standard);
CREATE INDEX IF NOT EXISTS idx_wifi_sessions_quality ON wifi_sessions(quality);
)sql";

// Creates the table and no row; the identity has to be inserted by the program. UNIQUE stops the
// same system_uuid from being stored twice but does not limit the table to one row, so that rule
// rests with the writer. NOT NULL refuses a missing secret, not an empty one. last_updated_at is
// filled on insert and has to be set by hand on a change.
constexpr std::string_view k028AddSystemIdentity = R"sql(-- The controller's own identity
CREATE TABLE IF NOT EXISTS system_identity (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    system_uuid TEXT NOT NULL UNIQUE,
    system_secret TEXT NOT NULL,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    last_updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_system_identity_uuid ON system_identity(system_uuid);
)sql";

// Run by its own line splitter: trigger bodies stay whole, and a statement
// other than a trigger ends on a line ending with ";".
constexpr std::string_view k030AddFts5TagsIndexes =
    R"sql(-- Tag search over devices: an external-content index keyed by the rowid of devices
CREATE VIRTUAL TABLE IF NOT EXISTS devices_tags_fts USING fts5(
    uuid UNINDEXED,
    tags,
    content='devices',
    content_rowid='rowid',
    tokenize='unicode61 remove_diacritics 2'
);

INSERT INTO devices_tags_fts(rowid, uuid, tags)
SELECT rowid, uuid, tags FROM devices WHERE tags IS NOT NULL AND tags != '';

CREATE TRIGGER IF NOT EXISTS devices_tags_fts_insert AFTER INSERT ON devices
WHEN new.tags IS NOT NULL AND new.tags != ''
BEGIN
    INSERT INTO devices_tags_fts(rowid, uuid, tags) VALUES (new.rowid, new.uuid, new.tags);
END;

CREATE TRIGGER IF NOT EXISTS devices_tags_fts_update AFTER UPDATE ON devices
BEGIN
    INSERT INTO devices_tags_fts(devices_tags_fts, rowid, uuid, tags)
    SELECT 'delete', old.rowid, old.uuid, old.tags WHERE old.tags IS NOT NULL AND old.tags != '';
    INSERT INTO devices_tags_fts(rowid, uuid, tags)
    SELECT new.rowid, new.uuid, new.tags WHERE new.tags IS NOT NULL AND new.tags != '';
END;

CREATE TRIGGER IF NOT EXISTS devices_tags_fts_delete AFTER DELETE ON devices
WHEN old.tags IS NOT NULL AND old.tags != ''
BEGIN
    INSERT INTO devices_tags_fts(devices_tags_fts, rowid, uuid, tags) VALUES ('delete', old.rowid, old.uuid, old.tags);
END;

-- Tag search over templates: tags are a JSON array, indexed as its elements joined by blanks
CREATE VIRTUAL TABLE IF NOT EXISTS templates_tags_fts USING fts5(
    uuid UNINDEXED,
    tags_text,
    tokenize='unicode61 remove_diacritics 2'
);

INSERT INTO templates_tags_fts(uuid, tags_text)
SELECT t.uuid, (SELECT group_concat(j.value, ' ') FROM json_each(t.tags) AS j)
FROM templates AS t
WHERE t.tags IS NOT NULL AND json_type(t.tags) = 'array' AND json_array_length(t.tags) > 0;

CREATE TRIGGER IF NOT EXISTS templates_tags_fts_insert AFTER INSERT ON templates
WHEN new.tags IS NOT NULL AND json_type(new.tags) = 'array' AND json_array_length(new.tags) > 0
BEGIN
    INSERT INTO templates_tags_fts(uuid, tags_text)
    SELECT new.uuid, (SELECT group_concat(j.value, ' ') FROM json_each(new.tags) AS j);
END;

CREATE TRIGGER IF NOT EXISTS templates_tags_fts_update AFTER UPDATE ON templates
BEGIN
    DELETE FROM templates_tags_fts WHERE uuid = old.uuid;
    INSERT INTO templates_tags_fts(uuid, tags_text)
    SELECT new.uuid, (SELECT group_concat(j.value, ' ') FROM json_each(new.tags) AS j)
    WHERE new.tags IS NOT NULL AND json_type(new.tags) = 'array' AND json_array_length(new.tags) > 0;
END;

CREATE TRIGGER IF NOT EXISTS templates_tags_fts_delete AFTER DELETE ON templates
BEGIN
    DELETE FROM templates_tags_fts WHERE uuid = old.uuid;
END;
)sql";

}  // namespace

// Returns a reference to one table shared by all callers, valid for the rest of the process. The
// values are views of string literals, which live as long as the program, so a caller may keep
// them without copying.
const std::map<std::string, std::string_view>& EmbeddedMigrations() {
  // Built on the first call, which C++ makes safe when several threads arrive together. std::map
  // sorts by file name, and with three-digit numbers that is also numeric order; for an equal
  // number the rest of the name decides, so 003_add comes before 003_create. The texts depend on
  // this order: 006 and 018 need the templates of 003, and 011 the sessions of 004. 030 must
  // follow 018, because dropping the old templates table would also drop the triggers 030 puts on
  // it. A new text needs a name that sorts after all it builds on.
  static const std::map<std::string, std::string_view> migrations = {
      {"003_add_ping_fields.sql", k003AddPingFields},
      {"003_create_templates_table.sql", k003CreateTemplatesTable},
      {"004_add_wifi_sessions.sql", k004AddWifiSessions},
      {"004_create_configs_table.sql", k004CreateConfigsTable},
      {"005_add_device_uuid.sql", k005AddDeviceUUID},
      {"006_add_template_validation_fields.sql", k006AddTemplateValidationFields},
      {"007_add_alerts_tables.sql", k007AddAlertsTables},
      {"008_add_settings_tables.sql", k008AddSettingsTables},
      {"011_add_wifi_session_details.sql", k011AddWifiSessionDetails},
      {"018_template_uuid_constraint.sql", k018TemplateUUIDConstraint},
      {"019_create_device_capabilities_table.sql", k019CreateDeviceCapabilitiesTable},
      {"028_add_system_identity.sql", k028AddSystemIdentity},
      {"029_add_device_performance_indexes.sql", k029AddDevicePerformanceIndexes},
      {"030_add_fts5_tags_indexes.sql", k030AddFts5TagsIndexes},
  };
  return migrations;
}

}  // namespace qelvar::database
