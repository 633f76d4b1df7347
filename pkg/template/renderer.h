// pkg/template: configuration templates: putting variable values into the
// placeholders of a JSON configuration (Renderer), and laying templates over
// each other with a record of every conflict (TemplateMerger).
//
// Placeholders are {{name}}, {{.name}} and the default forms
// {{name | default "text"}} / {{.name | default "text"}}, written inside the
// text values of a configuration. Each variable is applied once, in ascending
// byte order of the names: text it inserts is not searched again for that
// variable, so rendering always ends and equal input gives equal output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::netjson {
class PreparedRewrite;
}

namespace qelvar::pkgtemplate {

// What the renderer and the merger read of a template record.
struct TemplateInput {
  std::string uuid;
  std::string name;
  std::string type;                   // for log lines only
  std::optional<std::string> config;  // the NetJSON configuration as JSON text
};

struct TemplateCacheEntry {
  std::string template_id;
  core::TimePoint last_used;
  int64_t render_count = 0;
  std::chrono::nanoseconds average_time{0};  // halved toward each new duration
  int64_t failure_count = 0;                 // failures after the entry was made
};

// Counters of one renderer. Thread-safe: every read and write holds mu_.
class RenderingStatistics {
 public:
  // A successful rendering of `template_id` that took `total`, finished at `now`.
  void RecordSuccess(const std::string& template_id, std::chrono::nanoseconds total, core::TimePoint now);
  // A failed rendering; counted on an existing entry only.
  void RecordFailure(const std::string& template_id, core::TimePoint now);

  // {"total_renderings", "successful_renderings", "failed_renderings",
  //  "success_rate" (0 before the first rendering), "last_rendering" (RFC 3339,
  //  0001-01-01T00:00:00Z before the first), "template_cache": {id:
  //  {"render_count", "failure_count", "average_time" (ms), "last_used"}}}
  nlohmann::json ToJson() const;
  std::optional<TemplateCacheEntry> Entry(const std::string& template_id) const;

 private:
  mutable std::mutex mu_;  // guards every field below
  int64_t total_renderings_ = 0;
  int64_t successful_renderings_ = 0;
  int64_t failed_renderings_ = 0;
  std::optional<core::TimePoint> last_rendering_time_;
  std::map<std::string, TemplateCacheEntry> template_cache_;
};

struct TemplateComplexityAnalysis {
  std::string template_id;
  std::string template_name;
  int64_t config_size = 0;
  int64_t variable_count = 0;
  int64_t nesting_depth = 0;
  int64_t complexity_score = 0;
  core::TimePoint analysis_time;

  // {"template_id", "template_name", "config_size", "variable_count",
  //  "nesting_depth", "complexity_score", "analysis_time"}
  std::string MarshalJSON() const;
};

// One renderer serves concurrent requests; only its statistics are shared.
class Renderer {
 public:
  Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders a template's configuration with `context` (an object of variables;
  // anything else counts as no variables) and returns compact JSON. Fails with
  // "invalid template config: ..." when the configuration is absent, empty or
  // not JSON. The only call that updates the statistics.
  core::Result<std::string> RenderTemplate(const TemplateInput& tmpl, const nlohmann::json& context);

  // A rendered copy of any value: texts holding both "{{" and "}}" are
  // rendered, keys never are. Integer-typed variables render as digits,
  // numbers decoded from JSON (doubles) in the plain form (1e+06).
  core::Result<nlohmann::json> ApplyTemplateVariables(const nlohmann::json& value,
                                                      const nlohmann::json& variables) const;
  // Substitution in one text; never fails.
  std::string RenderString(std::string_view text, const nlohmann::json& variables) const;

  TemplateComplexityAnalysis AnalyzeTemplateComplexity(const TemplateInput& tmpl) const;

  // The statistics (see RenderingStatistics::ToJson) plus "sampler_stats".
  nlohmann::json GetStatistics() const;
  const RenderingStatistics& Statistics() const { return statistics_; }

 private:
  // The configuration text `config` read once for rendering (see
  // netjson::PreparedRewrite), or null when it is rendered the long way.
  std::shared_ptr<const netjson::PreparedRewrite> Prepared(std::string_view config);

  std::shared_ptr<logger::LogSampler> sampler_;
  RenderingStatistics statistics_;
  std::mutex prepared_mu_;  // guards prepared_
  // Configuration texts read for rendering, by text; emptied when full.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::shared_ptr<const netjson::PreparedRewrite>, TextHash, std::equal_to<>> prepared_;
};

std::unique_ptr<Renderer> NewRenderer();

// The process-wide logger of module "template", shared by every renderer.
const logger::Logger& TemplateLogger();

}  // namespace qelvar::pkgtemplate
