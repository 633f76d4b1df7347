/*
 * Lays template configurations over one JSON document in ascending order and reports where they
 * disagree. MergeTemplates sorts the list, parses the usable configurations and feeds them to a
 * single Merge object, whose document, conflict list and path index live for that call alone. An
 * incoming member is looked up by path: absent ones are added, objects are merged member by
 * member, lists are joined by item key, and other differing values open or extend a conflict.
 * Values pass through a decoded form that sorts object keys and makes numbers doubles, so key
 * order and number spelling never count as differences.
 */
#include "pkg/template/merger.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "pkg/logger/module_logger.h"
#include "pkg/netjson/document.h"
#include "platform/core/json_writer.h"

namespace qelvar::pkgtemplate {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;
using logger::F;

constexpr std::string_view kLastWins = "last_wins";

// The function-local static is built once, on first use, with thread-safe initialisation, and is
// shared by all mergers.
const logger::Logger& MergerLogger() {
  static const logger::Logger log = logger::NewModuleLogger({.module = "template_merger",
                                                             .rate_interval = std::chrono::seconds(1),
                                                             .rate_burst = 15,
                                                             .sensitive = {"config", "template", "content"}});
  return log;
}

// ---- Values -----------------------------------------------------------------------

// The decoded form of a value: object keys in ascending byte order.
json Decoded(const ordered& v) {
  switch (v.type()) {
    case ordered::value_t::object: {
      json out = json::object();
      // nlohmann::json keeps members in a sorted map while ordered_json keeps insertion order, so
      // this copy is what sorts the keys.
      for (const auto& [k, m] : v.items()) out[k] = Decoded(m);
      return out;
    }
    case ordered::value_t::array: {
      json out = json::array();
      for (const auto& e : v) out.push_back(Decoded(e));
      return out;
    }
    case ordered::value_t::string:
      return v.get<std::string>();
    case ordered::value_t::boolean:
      return v.get<bool>();
    case ordered::value_t::number_float:
    case ordered::value_t::number_integer:
    case ordered::value_t::number_unsigned:
      // All three number kinds become doubles, so 1 and 1.0 take one form. Integers are exact only
      // up to 2^53 in magnitude.
      return v.get<double>();
    default:
      return nullptr;
  }
}

// A value as the merge writes it into the document: from its decoded form.
ordered Written(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      ordered out = ordered::object();
      for (const auto& [k, m] : v.items()) out[k] = Written(m);
      return out;
    }
    case json::value_t::array: {
      ordered out = ordered::array();
      for (const auto& e : v) out.push_back(Written(e));
      return out;
    }
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::null:
      return nullptr;
    // Only numbers get here: Decoded has made them all doubles and yields no kind beyond those
    // handled above.
    default:
      return v.get<double>();
  }
}
// The round trip sorts keys at every depth: {"y":1,"x":2} is written as {"x":2,"y":1}.
ordered Written(const ordered& v) { return Written(Decoded(v)); }

// Kinds differ → unequal; numbers by value; objects whatever their key order.
bool Equal(const ordered& a, const ordered& b) { return Decoded(a) == Decoded(b); }

void WriteOrdered(core::JsonWriter& w, const ordered& v) {
  switch (v.type()) {
    case ordered::value_t::object:
      w.BeginObject();
      // Members go out in stored order, which is how the order of first writing in the merged
      // document reaches the text.
      for (const auto& [k, m] : v.items()) {
        w.Key(k);
        WriteOrdered(w, m);
      }
      w.EndObject();
      return;
    case ordered::value_t::array:
      w.BeginArray();
      for (const auto& e : v) WriteOrdered(w, e);
      w.EndArray();
      return;
    case ordered::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return;
    case ordered::value_t::boolean:
      w.Bool(v.get<bool>());
      return;
    case ordered::value_t::number_float:
    case ordered::value_t::number_integer:
    case ordered::value_t::number_unsigned:
      w.Number(v.get<double>());
      return;
    default:
      w.Null();
      return;
  }
}

std::string Encode(const ordered& v) {
  std::string out;
  core::JsonWriter w(out);
  WriteOrdered(w, v);
  return out;
}

// The text of an "id" or "name" member: texts as they are, numbers in plain
// decimal notation, lists and objects as JSON text, null as "".
std::string MemberText(const ordered& m) {
  // Different kinds can share one text: the number 1 and the text "1" both give "1", so items with
  // those ids count as the same item.
  switch (m.type()) {
    case ordered::value_t::string:
      return m.get<std::string>();
    case ordered::value_t::boolean:
      return m.get<bool>() ? "true" : "false";
    case ordered::value_t::null:
      return "";
    case ordered::value_t::object:
    case ordered::value_t::array:
      return core::ToJson(Decoded(m));
    default: {
      // Fixed notation never uses an exponent, so the buffer has to fit the extremes: 309 digits
      // for the largest double and under 330 characters for the smallest, sign included. With no
      // precision given, to_chars writes the shortest digits that read back as the same value.
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, m.get<double>(), std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
  }
}

// The identity of a list item: its "id", else its "name", else its plain text.
std::string ArrayItemKey(const ordered& item) {
  // An "id" wins whenever it is present, even if null. Both members share the "obj:" prefix, so an
  // item with id "a" matches one that has only the name "a". Objects with neither are keyed by
  // their whole decoded value, in which key order plays no part.
  if (item.is_object()) {
    if (auto it = item.find("id"); it != item.end()) return "obj:" + MemberText(*it);
    if (auto it = item.find("name"); it != item.end()) return "obj:" + MemberText(*it);
  }
  return netjson::FormatValue(Decoded(item));
}

std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& k : path) {
    if (!out.empty()) out += '.';
    out += k;
  }
  return out;
}

// ---- One merge ----------------------------------------------------------------------

class Merge {
 public:
  // The comparison is exact, so any other text, a different casing included, keeps the held
  // values.
  explicit Merge(const std::string& strategy) : strategy_(strategy), last_wins_(strategy == kLastWins) {}

  // Call once per template, lowest order first, since what is already in doc_ counts as the
  // earlier value. The entry must hold a loaded template and stay in place during the call,
  // because RecordConflict reads it through current_.
  void MergeObject(const TemplateAssociation& entry, const ordered& config) {
    current_ = &entry;
    std::vector<std::string> path;
    for (const auto& [key, value] : config.items()) {
      path.assign(1, key);
      MergeValue(path, value);
    }
  }

  // Moves the conflicts out, so it is called once, after the last MergeObject.
  MergeResult Result() {
    MergeResult r;
    r.merged_config = Encode(doc_);
    r.conflicts = std::move(conflicts_);
    r.has_conflicts = !r.conflicts.empty();
    return r;
  }

 private:
  // Null means that the path is absent. A held JSON null gives a valid pointer instead, so it is
  // compared like any other value and not treated as free.
  ordered* Find(const std::vector<std::string>& path) {
    ordered* v = &doc_;
    for (const auto& k : path) {
      if (!v->is_object()) return nullptr;
      auto it = v->find(k);
      if (it == v->end()) return nullptr;
      v = &*it;
    }
    return v;
  }

  void MergeValue(std::vector<std::string>& path, const ordered& incoming) {
    // Looked up again at each level instead of being passed down: ordered_json stores members in a
    // vector, so adding one may move its siblings and leave old pointers dangling. For the same
    // reason `held` is not used after the recursion below.
    ordered* held = Find(path);
    if (held == nullptr) {
      // The parent is an object: the walk only descends into held objects.
      ordered* parent = &doc_;
      // For the path a, y with "a" held, this stops at the object "a" and "y" is then appended to
      // it. Keys already there keep their places.
      for (size_t i = 0; i + 1 < path.size(); ++i) parent = &(*parent)[path[i]];
      (*parent)[path.back()] = Written(incoming);
      return;
    }
    // Two lists never reach the equality test below. Only a top-level "interfaces" list can record
    // conflicts; one nested deeper is joined like any other list.
    if (held->is_array() && incoming.is_array()) {
      ordered merged =
          path.size() == 1 && path[0] == "interfaces" ? MergeInterfaces(*held, incoming) : MergeArrays(*held, incoming);
      *held = std::move(merged);
      return;
    }
    if (held->is_object() && incoming.is_object()) {
      for (const auto& [key, value] : incoming.items()) {
        // One path vector serves the whole recursion, so each push needs its pop before the next
        // member.
        path.push_back(key);
        MergeValue(path, value);
        path.pop_back();
      }
      return;
    }
    // What is left is scalars, nulls and pairs of different kinds, such as a list against an
    // object. The conflict is recorded before the overwrite because its "base" entry is encoded
    // from the value still held.
    if (!Equal(*held, incoming)) {
      RecordConflict(JoinPath(path), *held, incoming);
      if (last_wins_) *held = Written(incoming);
    }
  }

  ordered MergeInterfaces(const ordered& held, const ordered& incoming) {
    auto has_name = [](const ordered& item) { return item.is_object() && item.contains("name"); };
    ordered result = ordered::array();
    std::map<std::string, size_t> position;  // first item of each held name
    std::map<std::string, ordered> held_items;
    for (const auto& item : held) {
      // Items without a name have nothing to be matched by and are left out, from the held list
      // here and from the incoming one below.
      if (!has_name(item)) continue;
      std::string name = MemberText(item["name"]);
      // result.size() is read before the push, so it is the index this item is about to take. When
      // a held name occurs twice both items stay, but only the first can be matched and replaced.
      if (position.emplace(name, result.size()).second) held_items.emplace(name, item);
      result.push_back(item);
    }
    for (const auto& item : incoming) {
      if (!has_name(item)) continue;
      std::string name = MemberText(item["name"]);
      auto it = position.find(name);
      // The new name is not entered in `position`, so two incoming items with the same new name
      // are both appended.
      if (it == position.end()) {
        result.push_back(Written(item));
        continue;
      }
      // Recorded even when the two items are identical.
      RecordConflict("interfaces[name=" + name + "]", held_items.at(name), item);
      // The item is replaced whole, at its old index. A held lan of type "bridge" that meets
      // {"name":"lan","mtu":1400} loses its type.
      if (last_wins_) result[it->second] = Written(item);
    }
    return result;
  }

  ordered MergeArrays(const ordered& held, const ordered& incoming) {
    std::set<std::string> keys;
    // Only held items supply keys, so ["x","x"] joined to an empty list adds both. On a match the
    // held item stays under every strategy and no conflict is recorded, even if the other members
    // differ.
    for (const auto& item : held) keys.insert(ArrayItemKey(item));
    ordered result = held;
    for (const auto& item : incoming) {
      if (!keys.count(ArrayItemKey(item))) result.push_back(Written(item));
    }
    return result;
  }

  void RecordConflict(const std::string& path, const ordered& held, const ordered& incoming) {
    const TemplateInput& tmpl = *current_->template_;
    ConflictingTemplate contributor{current_->template_uuid, tmpl.name, current_->order, Encode(Written(incoming))};
    // A path has at most one conflict per merge. For the values a, b, b, c under "last_wins", the
    // second opens it with base a, the third equals what is held and never gets here, and the
    // fourth joins as another contributor.
    auto it = index_.find(path);
    if (it != index_.end()) {
      MergeConflict& c = conflicts_[it->second];
      // Copied before the move on the next line, which gives the contributor's text away.
      if (last_wins_) c.resolved_value = contributor.value;
      c.templates.push_back(std::move(contributor));
      return;
    }
    // The size before the push is the index the new conflict will have. Indexes stay valid when
    // the vector grows, where pointers would not.
    index_.emplace(path, conflicts_.size());
    MergeConflict c;
    c.path = path;
    c.resolved_value = contributor.value;
    c.templates.push_back(ConflictingTemplate{"base", "Existing Configuration", -1, Encode(Written(held))});
    c.templates.push_back(std::move(contributor));
    conflicts_.push_back(std::move(c));

    // Logged only when a path first conflicts; later contributors to it add no further entries.
    // The fields name the template and the path but leave out the values.
    const auto& log = MergerLogger();
    log.Warn("發現新配置衝突",
             {F("conflict_path", path), F("template_uuid", current_->template_uuid), F("template_name", tmpl.name),
              F("template_order", current_->order), F("merge_strategy", strategy_)});
    log.Audit("模板配置衝突", {F("operation", "conflict_detected"), F("conflict_path", path),
                               F("template_uuid", current_->template_uuid), F("template_name", tmpl.name),
                               F("resolution_strategy", strategy_)});
  }

  // A reference, so the string passed to the constructor must outlive this object; MergeTemplates
  // passes the merger's own member.
  const std::string& strategy_;
  const bool last_wins_;
  const TemplateAssociation* current_ = nullptr;
  ordered doc_ = ordered::object();
  std::vector<MergeConflict> conflicts_;  // in the order they were opened
  std::map<std::string, size_t> index_;   // path → position in conflicts_
};

// Values already are JSON text and go in raw, as String would quote them a second time. An empty
// value is written as null to keep the output well formed.
void WriteConflict(core::JsonWriter& w, const MergeConflict& c) {
  w.BeginObject().Key("path").String(c.path).Key("templates").BeginArray();
  for (const auto& t : c.templates) {
    w.BeginObject()
        .Key("template_uuid")
        .String(t.template_uuid)
        .Key("template_name")
        .String(t.template_name)
        .Key("order")
        .Int(t.order)
        .Key("value")
        .Raw(t.value.empty() ? "null" : t.value)
        .EndObject();
  }
  w.EndArray()
      .Key("resolved_value")
      .Raw(c.resolved_value.empty() ? "null" : c.resolved_value)
      .Key("resolution_type")
      .String(c.resolution_type)
      .EndObject();
}

}  // namespace

std::string MergeConflict::MarshalJSON() const {
  std::string out;
  core::JsonWriter w(out);
  WriteConflict(w, *this);
  return out;
}

std::string MergeResult::MarshalJSON() const {
  std::string out;
  core::JsonWriter w(out);
  // The document is spliced in as it stands, with "{}" in place of an empty text.
  w.BeginObject().Key("merged_config").Raw(merged_config.empty() ? "{}" : merged_config).Key("conflicts").BeginArray();
  for (const auto& c : conflicts) WriteConflict(w, c);
  w.EndArray().Key("has_conflicts").Bool(has_conflicts).EndObject();
  return out;
}

TemplateMerger::TemplateMerger(std::string strategy)
    : strategy_(strategy.empty() ? std::string(kLastWins) : std::move(strategy)) {
  // Reads the member, because the parameter may have been moved from by now.
  MergerLogger().Info("模板合併器實例已創建", F("merge_strategy", strategy_));
}

TemplateMerger NewTemplateMerger(std::string strategy) { return TemplateMerger(std::move(strategy)); }

core::Result<MergeResult> TemplateMerger::MergeTemplates(std::vector<TemplateAssociation>& templates) const {
  const auto& log = MergerLogger();
  const auto start = std::chrono::steady_clock::now();
  log.Info("開始合併模板",
           {F("template_count", static_cast<int64_t>(templates.size())), F("merge_strategy", strategy_)});
  // Returns the default result, "{}" without conflicts, and skips the completion and audit
  // entries.
  if (templates.empty()) return MergeResult{};

  // Stability matters under "last_wins": of two templates with equal order, the one later in the
  // input wins.
  std::stable_sort(templates.begin(), templates.end(),
                   [](const TemplateAssociation& a, const TemplateAssociation& b) { return a.order < b.order; });

  Merge merge(strategy_);
  int64_t processed = 0, skipped = 0;
  for (const auto& entry : templates) {
    // Nothing to parse: counted as skipped without a warning, unlike a configuration that fails
    // below.
    if (!entry.template_ || !entry.template_->config || entry.template_->config->empty()) {
      ++skipped;
      continue;
    }
    const TemplateInput& tmpl = *entry.template_;
    auto parsed = netjson::ParseOrderedDocument(*tmpl.config);
    std::optional<core::Error> error;
    if (!parsed) {
      error = parsed.error();
    } else if (!parsed->is_object() && !parsed->is_null()) {
      error = core::Errorf("cannot decode {} as a JSON object", parsed->type_name());
    }
    if (error) {
      log.Warn("模板配置解析失敗",
               {F("template_uuid", entry.template_uuid), F("template_name", tmpl.name), logger::Err(*error)});
      ++skipped;
      continue;
    }
    // A JSON null passes the check above and counts as processed, but adds nothing.
    if (parsed->is_object()) merge.MergeObject(entry, *parsed);
    ++processed;
  }

  MergeResult result = merge.Result();
  const int64_t conflicts = static_cast<int64_t>(result.conflicts.size());
  // The steady clock is unaffected by changes to the system time, so the duration cannot be
  // negative.
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log.Info("模板合併完成",
           {F("total_templates", static_cast<int64_t>(templates.size())), F("processed_templates", processed),
            F("skipped_templates", skipped), F("conflicts_found", conflicts),
            F("merged_config_size", static_cast<int64_t>(result.merged_config.size())), F("duration_ms", duration_ms)});
  log.Audit("模板合併操作",
            {F("operation", "template_merge"), F("template_count", processed), F("conflict_count", conflicts),
             F("merge_strategy", strategy_), F("duration_ms", duration_ms)});
  if (duration_ms > 2000) {
    log.Warn("模板合併耗時過長",
             {F("duration_ms", duration_ms), F("threshold_ms", int64_t{2000}), F("template_count", processed)});
  }
  if (result.has_conflicts) {
    json sections = json::array();
    std::set<std::string> seen;
    for (const auto& c : result.conflicts) {
      // "general.hostname" gives "general". Without a dot, find returns npos and the whole path is
      // kept, so "interfaces[name=lan]" is a section of its own. The set only filters repeats; the
      // list keeps the order in which sections first appear.
      std::string section = c.path.substr(0, c.path.find('.'));
      if (seen.insert(section).second) sections.push_back(section);
    }
    log.Warn("發現模板衝突", {F("conflict_count", conflicts), F("conflict_sections", sections)});
  }
  return result;
}

}  // namespace qelvar::pkgtemplate
