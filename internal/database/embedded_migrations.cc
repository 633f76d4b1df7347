// The built-in migration texts, compiled into the program.
//
// The runner cuts each text at every ";" with no SQL parsing, so no text here
// may hold a ";" inside a string, a comment or a trigger body (the full-text
// file is the one exception and goes through its own line splitter).
#include "internal/database/migrations.h"

namespace qelvar::database {
namespace {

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

constexpr std::string_view k006AddTemplateValidationFields = R"sql(-- Validation state of templates
ALTER TABLE templates ADD COLUMN validation_status VARCHAR(20) DEFAULT 'valid';
ALTER TABLE templates ADD COLUMN validation_errors JSON;
ALTER TABLE templates ADD COLUMN last_validated_at TIMESTAMP;
CREATE INDEX idx_templates_validation_status ON templates(validation_status);
)sql";

constexpr std::string_view k018TemplateUUIDConstraint = R"sql(-- Templates keyed by a UUID that is neither NULL nor empty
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

}  // namespace

const std::map<std::string, std::string_view>& EmbeddedMigrations() {
  static const std::map<std::string, std::string_view> migrations = {
      {"003_create_templates_table.sql", k003CreateTemplatesTable},
      {"004_create_configs_table.sql", k004CreateConfigsTable},
      {"005_add_device_uuid.sql", k005AddDeviceUUID},
      {"006_add_template_validation_fields.sql", k006AddTemplateValidationFields},
      {"018_template_uuid_constraint.sql", k018TemplateUUIDConstraint},
      {"019_create_device_capabilities_table.sql", k019CreateDeviceCapabilitiesTable},
      {"029_add_device_performance_indexes.sql", k029AddDevicePerformanceIndexes},
  };
  return migrations;
}

}  // namespace qelvar::database
