// Reading the JSON bodies of the configuration routes and writing their
// records, shared by ConfigHandler and ConfigValidationHandler. Keys of the
// wrong JSON type fail with a text naming the key; unknown keys are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/services/configuration/configuration.h"
#include "platform/core/result.h"
#include "platform/http/context.h"
#include "platform/orm/orm.h"

namespace qelvar::handlers::configreq {

// The body as a JSON object; an empty body, invalid JSON or another kind of
// value is an error.
core::Result<nlohmann::json> BodyObject(const http::Context& c);
// A present, non-null value as compact JSON text.
std::optional<std::string> Raw(const nlohmann::json& body, std::string_view key);
// A present, non-null object; another kind of value is an error.
core::Result<orm::JSON> Object(const nlohmann::json& body, std::string_view key);
// A present, non-null list of texts (an empty list stays a list).
core::Result<std::optional<std::vector<std::string>>> Texts(const nlohmann::json& body, std::string_view key);
core::Result<bool> Flag(const nlohmann::json& body, std::string_view key);
core::Result<std::string> Text(const nlohmann::json& body, std::string_view key);

core::Result<services::UpdateConfigRequest> UpdateRequest(const nlohmann::json& body);
core::Result<services::PreviewConfigDetailedRequest> PreviewDetailedRequest(const nlohmann::json& body);

// A configuration record as the routes answer it: the stored record's keys,
// then "group", "templates" and "tag_matched_templates" when they hold anything.
std::string ConfigJSON(const services::DeviceConfiguration& record);

}  // namespace qelvar::handlers::configreq
