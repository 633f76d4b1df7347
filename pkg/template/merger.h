// TemplateMerger: lays a device's template configurations over each other in
// template order and records every place where a later template brings a
// value that differs from what the templates before it produced.
//
// A report only: the configuration devices receive comes from the layered
// deep merge of the device configuration service, which is a different
// algorithm on purpose. Read-only after construction; each MergeTemplates
// call works on state of its own, so calls on different threads are safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/template/renderer.h"
#include "platform/core/result.h"

namespace qelvar::pkgtemplate {

// One template association of a device, as the merger reads it.
struct TemplateAssociation {
  std::string template_uuid;
  int64_t order = 1;
  std::optional<TemplateInput> template_;  // the loaded template, when loaded
};

// One contributor to a conflict. `value` is compact JSON text.
struct ConflictingTemplate {
  std::string template_uuid;  // "base" for the value held before the conflict
  std::string template_name;  // "Existing Configuration" for that entry
  int64_t order = 0;          // -1 for that entry
  std::string value;
};

// One place where templates disagree. Values are compact JSON text.
struct MergeConflict {
  std::string path;  // "general.hostname", or "interfaces[name=lan]"
  std::vector<ConflictingTemplate> templates;
  std::string resolved_value;
  std::string resolution_type = "auto";

  // {"path", "templates": [{"template_uuid", "template_name", "order", "value"}],
  //  "resolved_value", "resolution_type"}
  std::string MarshalJSON() const;
};

struct MergeResult {
  std::string merged_config = "{}";  // compact JSON; keys in the order first written
  std::vector<MergeConflict> conflicts;
  bool has_conflicts = false;

  // {"merged_config": <the document>, "conflicts": [...], "has_conflicts"}
  std::string MarshalJSON() const;
};

class TemplateMerger {
 public:
  // "last_wins" lets a later template's value replace the earlier one; any
  // other strategy keeps the earlier value (conflicts are recorded alike).
  explicit TemplateMerger(std::string strategy);

  // Sorts `templates` in place by order (stably) and merges them. Never fails:
  // a template that is missing, has no configuration or whose configuration
  // is not a JSON object is logged and skipped.
  core::Result<MergeResult> MergeTemplates(std::vector<TemplateAssociation>& templates) const;

  const std::string& MergeStrategy() const { return strategy_; }

 private:
  std::string strategy_;
};

// An empty strategy becomes "last_wins".
TemplateMerger NewTemplateMerger(std::string strategy);

}  // namespace qelvar::pkgtemplate
