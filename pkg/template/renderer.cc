/*
 * Puts variable values into the placeholders of a JSON configuration, keeps counters of the
 * renderings and scores how complex a template is. RenderTemplate turns the context into a list of
 * Variables and then tries three routes in order: filling in a prepared text, rewriting the text
 * directly, and parsing, rendering and writing the value. The routes replace placeholders through
 * the same Substitute, so they share one set of matching rules. The statistics and the map of
 * prepared texts have a mutex each, which lets one Renderer serve several threads.
 */
#include "pkg/template/renderer.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/logger/module_logger.h"
#include "pkg/netjson/document.h"
#include "platform/core/json_writer.h"

namespace qelvar::pkgtemplate {
namespace {

using json = nlohmann::json;
using logger::F;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr size_t kPreparedKept = 64;  // configuration texts kept read for rendering

// Cuts toward zero, so a step of 900 microseconds is logged as 0.
int64_t Millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string Rfc3339(const std::optional<core::TimePoint>& t) {
  return t ? core::FormatTime(*t, core::kRFC3339) : std::string(kZeroTime);
}

// Replaces every `pattern` in `text` by `value`, left to right; inserted text
// is not searched again.
void ReplaceAll(std::string& text, std::string_view pattern, std::string_view value) {
  // Text without the pattern returns here untouched and nothing is built. The pattern must not be
  // empty, or the loop below would never advance; the callers pass patterns that begin with "{{".
  size_t pos = text.find(pattern);
  if (pos == std::string::npos) return;
  std::string out;
  size_t from = 0;
  // With value "x", "{{a}}-{{a}}" adds "" and "x", then "-" and "x", giving "x-x"; the append
  // after the loop brings whatever follows the last match.
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    out.append(value);
    from = pos + pattern.size();
    pos = text.find(pattern, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

// Replaces each `prefix` directly followed by a double quote, through the
// first "}}" after it, by `value`. An occurrence with no "}}" after it ends
// the search and stays as written.
void ReplaceDefaultForm(std::string& text, std::string_view prefix, std::string_view value) {
  size_t from = 0;
  while (true) {
    size_t at = text.find(prefix, from);
    if (at == std::string::npos) return;
    size_t after = at + prefix.size();
    // Only the prefix is skipped, so `{{ssid | default x}}` keeps its text while a later quoted
    // form in the same text is still found.
    if (after >= text.size() || text[after] != '"') {
      from = after;
      continue;
    }
    size_t close = text.find("}}", at);
    if (close == std::string::npos) return;
    text.replace(at, close + 2 - at, value);
    // Continues behind the inserted value; starting again at its beginning would never end for a
    // value that holds its own default form.
    from = at + value.size();
  }
}

// The patterns and the text form of one variable, made once per rendering.
struct Variable {
  // For the name ssid these are "{{ssid}}", "{{.ssid}}", "{{ssid | default " and "{{.ssid |
  // default ". The last two stop just before the quote, which ReplaceDefaultForm checks itself.
  std::string plain, dotted, plain_default, dotted_default, value;
};

std::vector<Variable> PrepareVariables(const json& variables) {
  std::vector<Variable> out;
  // Anything but an object gives an empty list, which makes Substitute leave its text alone.
  if (!variables.is_object()) return out;
  out.reserve(variables.size());
  // A parsed object iterates in ascending byte order of its keys.
  for (const auto& [name, value] : variables.items()) {
    out.push_back(Variable{"{{" + name + "}}", "{{." + name + "}}", "{{" + name + " | default ",
                           "{{." + name + " | default ",
                           netjson::FormatValue(value, netjson::NumberForm::kTypedIntegers)});
  }
  return out;
}

// Each variable runs over the whole text before the next one starts, so a value put in by an
// earlier name is open to later names: with a = "{{b}}" and b = "1", "{{a}}" becomes "{{b}}" and
// then "1". The other way round, a placeholder of an earlier name that a later value brings in
// stays as text. The forms of one variable are separate passes too, plain, dotted, then default,
// so a later pass also sees what an earlier one inserted.
void Substitute(std::string& text, const std::vector<Variable>& variables) {
  for (const Variable& v : variables) {
    ReplaceAll(text, v.plain, v.value);
    ReplaceAll(text, v.dotted, v.value);
    if (text.find(v.plain_default) != std::string::npos || text.find(v.dotted_default) != std::string::npos) {
      ReplaceDefaultForm(text, v.plain_default, v.value);
      ReplaceDefaultForm(text, v.dotted_default, v.value);
    }
  }
}

// A quick filter that ignores the order of the braces: "}} {{ssid}}" passes. A text lacking either
// pair cannot hold a complete placeholder, so skipping it loses nothing. The text routes and
// RenderInPlace must use the same test to give the same output.
bool HasPlaceholderBraces(std::string_view s) {
  return s.find("{{") != std::string::npos && s.find("}}") != std::string::npos;
}

// Renders every text of `value` in place; keys stay as they are.
void RenderInPlace(json& value, const std::vector<Variable>& variables) {
  switch (value.type()) {
    case json::value_t::string: {
      auto& s = value.get_ref<std::string&>();
      if (HasPlaceholderBraces(s)) Substitute(s, variables);
      return;
    }
    case json::value_t::object:
    case json::value_t::array:
      // Iterating an object this way yields its member values without the keys, which is why a
      // placeholder in a key survives.
      for (auto& member : value) RenderInPlace(member, variables);
      return;
    default:
      return;
  }
}

// Counts the steps down from the top value, which is itself at `depth`. Called with 0,
// `{"a":["x"]}` gives 2: the object is at 0, the array at 1, the text at 2. An empty object or
// array adds no level.
int64_t NestingDepth(const json& value, int64_t depth) {
  int64_t deepest = depth;
  if (value.is_array() || value.is_object()) {
    for (const auto& member : value) deepest = std::max(deepest, NestingDepth(member, depth + 1));
  }
  return deepest;
}

int64_t CountTemplateVariables(std::string_view s) {
  int64_t n = 0;
  // Counts overlapping pairs, closed or not, so "{{{" counts 2. The bound is written as i + 1 <
  // size because size - 1 would wrap around for an empty text.
  for (size_t i = 0; i + 1 < s.size(); ++i) n += s[i] == '{' && s[i + 1] == '{';
  return n;
}

// The record of one RenderTemplate call.
struct RenderingMetrics {
  std::string template_id;
  std::string template_name;
  SteadyClock::time_point start;
  int64_t context_size = 0;
  int64_t config_size = 0;
  int64_t result_size = 0;
  // When RenderTemplate goes from text to text, `parse` holds the time of that whole step and the
  // other two stay 0.
  std::chrono::nanoseconds parse{0}, apply{0}, marshal{0};
};

void LogBottlenecks(const RenderingMetrics& m) {
  const double total = static_cast<double>((SteadyClock::now() - m.start).count());
  // The shares below divide by this total, so a clock that has not moved since the start ends the
  // report.
  if (total <= 0) return;
  const double parse = static_cast<double>(m.parse.count()) / total * 100;
  const double apply = static_cast<double>(m.apply.count()) / total * 100;
  const double marshal = static_cast<double>(m.marshal.count()) / total * 100;
  std::string names;
  auto add = [&](bool slow, std::string_view name) {
    if (!slow) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  // The limits are strict and independent, so several steps can be named at once: 45 ms of parsing
  // and 35 ms of writing within 100 ms report both.
  add(parse > 40, "JSON解析");
  add(apply > 60, "變量應用");
  add(marshal > 30, "結果序列化");
  if (names.empty()) return;
  TemplateLogger().Debug("性能瓶頸分析",
                         {F("template_id", m.template_id), F("bottlenecks", names), F("parse_percent", parse),
                          F("apply_percent", apply), F("marshal_percent", marshal)});
}

}  // namespace

const logger::Logger& TemplateLogger() {
  // A static local is built on the first call, and the language makes that safe when several
  // threads arrive together.
  static const logger::Logger log = logger::NewModuleLogger({.module = "template",
                                                             .own_level = "DEBUG",
                                                             .rate_interval = std::chrono::seconds(60),
                                                             .rate_burst = 100,
                                                             .sensitive = {"password", "key", "secret", "token"}});
  return log;
}

// ---- RenderingStatistics ------------------------------------------------------

void RenderingStatistics::RecordSuccess(const std::string& template_id, std::chrono::nanoseconds total,
                                        core::TimePoint now) {
  std::lock_guard lock(mu_);
  ++total_renderings_;
  ++successful_renderings_;
  last_rendering_time_ = now;
  auto it = template_cache_.find(template_id);
  if (it == template_cache_.end()) {
    // The first success makes the entry, with its own duration as the average.
    template_cache_.emplace(template_id, TemplateCacheEntry{template_id, now, 1, total, 0});
    return;
  }
  TemplateCacheEntry& e = it->second;
  e.last_used = now;
  ++e.render_count;
  // Every new duration weighs one half, so the figure follows recent renderings and is not the
  // mean of them all: 10, 30 and 60 ms give 20 and then 40, where the mean would be about 33.
  e.average_time = (total + e.average_time) / 2;  // integer nanoseconds, toward zero
}

void RenderingStatistics::RecordFailure(const std::string& template_id, core::TimePoint now) {
  std::lock_guard lock(mu_);
  ++total_renderings_;
  ++failed_renderings_;
  last_rendering_time_ = now;
  // An id that has not yet rendered successfully gets no entry, so its failure shows in the totals
  // alone and is not added to the entry made later.
  if (auto it = template_cache_.find(template_id); it != template_cache_.end()) ++it->second.failure_count;
}

json RenderingStatistics::ToJson() const {
  // One lock covers the whole snapshot, so the totals and the per-template entries belong to the
  // same moment.
  std::lock_guard lock(mu_);
  json cache = json::object();
  for (const auto& [id, e] : template_cache_) {
    cache[id] = {{"render_count", e.render_count},
                 {"failure_count", e.failure_count},
                 {"average_time", Millis(e.average_time)},
                 {"last_used", core::FormatTime(e.last_used, core::kRFC3339)}};
  }
  // A fraction from 0 to 1, not a percentage; the test for zero avoids dividing 0 by 0.
  const double rate = total_renderings_ == 0
                          ? 0.0
                          : static_cast<double>(successful_renderings_) / static_cast<double>(total_renderings_);
  return {{"total_renderings", total_renderings_},           {"successful_renderings", successful_renderings_},
          {"failed_renderings", failed_renderings_},         {"success_rate", rate},
          {"last_rendering", Rfc3339(last_rendering_time_)}, {"template_cache", std::move(cache)}};
}

std::optional<TemplateCacheEntry> RenderingStatistics::Entry(const std::string& template_id) const {
  std::lock_guard lock(mu_);
  auto it = template_cache_.find(template_id);
  if (it == template_cache_.end()) return std::nullopt;
  // Hands out a copy, so the caller can read it without the lock while other renderings go on.
  return it->second;
}

std::string TemplateComplexityAnalysis::MarshalJSON() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject()
      .Key("template_id")
      .String(template_id)
      .Key("template_name")
      .String(template_name)
      .Key("config_size")
      .Int(config_size)
      .Key("variable_count")
      .Int(variable_count)
      .Key("nesting_depth")
      .Int(nesting_depth)
      .Key("complexity_score")
      .Int(complexity_score)
      .Key("analysis_time")
      .String(core::FormatTime(analysis_time, core::kRFC3339Nano))
      .EndObject();
  return out;
}

// ---- Renderer -------------------------------------------------------------------

Renderer::Renderer() : sampler_(logger::NewLogSampler()) {
  sampler_->SetSampleRate("template.debug", 0.2);
  sampler_->SetSampleRate("template.trace", 0.1);
}

std::unique_ptr<Renderer> NewRenderer() { return std::make_unique<Renderer>(); }

std::shared_ptr<const netjson::PreparedRewrite> Renderer::Prepared(std::string_view config) {
  // Looked up by the whole text: equal texts render alike whatever record
  // they come from.
  std::lock_guard lock(prepared_mu_);
  // TextHash and std::equal_to<> allow the lookup by string_view, so a hit does not copy the
  // configuration text. The lock is held through the preparation below as well, which keeps two
  // threads from preparing the same text twice.
  if (auto it = prepared_.find(config); it != prepared_.end()) return it->second;
  // The whole map is dropped before the insertion, so it never holds more than kPreparedKept
  // texts. A rendering still using a dropped entry keeps it alive through its shared_ptr.
  if (prepared_.size() >= kPreparedKept) prepared_.clear();
  std::shared_ptr<const netjson::PreparedRewrite> prepared;
  if (auto p = netjson::PreparedRewrite::Prepare(config, HasPlaceholderBraces)) {
    prepared = std::make_shared<const netjson::PreparedRewrite>(std::move(*p));
  }
  // A null result is stored too: a text that cannot be prepared is then not tried again until the
  // map is emptied.
  prepared_.emplace(std::string(config), prepared);
  return prepared;
}

core::Result<json> Renderer::ApplyTemplateVariables(const json& value, const json& variables) const {
  // The caller's value stays unchanged. With no variables the walk is skipped and the plain copy
  // is returned.
  json copy = value;
  if (variables.is_object() && !variables.empty()) RenderInPlace(copy, PrepareVariables(variables));
  return copy;
}

std::string Renderer::RenderString(std::string_view text, const json& variables) const {
  const auto& log = TemplateLogger();
  const auto start = SteadyClock::now();
  const int64_t keys = variables.is_object() ? static_cast<int64_t>(variables.size()) : 0;
  log.Debug("開始渲染字符串模板", {F("template_length", static_cast<int64_t>(text.size())), F("context_keys", keys)});
  std::string result(text);
  Substitute(result, PrepareVariables(variables));
  const int64_t ms = Millis(SteadyClock::now() - start);
  log.Debug("字符串模板渲染完成", {F("template_length", static_cast<int64_t>(text.size())),
                                   F("result_length", static_cast<int64_t>(result.size())), F("duration_ms", ms)});
  // Compares whole milliseconds, so 50.9 ms counts as 50 and gives no warning.
  if (ms > 50) log.Warn("字符串模板渲染性能警告", {F("duration_ms", ms), F("threshold_ms", int64_t{50})});
  return result;
}

core::Result<std::string> Renderer::RenderTemplate(const TemplateInput& tmpl, const json& context) {
  const auto& log = TemplateLogger();
  // An absent configuration is treated as empty text and so fails in the parser, with the same
  // error as an empty one.
  const std::string_view config = tmpl.config ? std::string_view(*tmpl.config) : std::string_view();
  RenderingMetrics m;
  m.template_id = tmpl.uuid;
  m.template_name = tmpl.name;
  m.start = SteadyClock::now();
  m.context_size = context.is_object() ? static_cast<int64_t>(context.size()) : 0;
  m.config_size = static_cast<int64_t>(config.size());
  log.Info("開始渲染模板", {F("template_id", m.template_id), F("template_name", m.template_name),
                            F("context_keys", m.context_size), F("config_size", m.config_size)});

  // Counts and logs a failure but does not return; each caller returns the error right after it.
  // Calling it once per failed rendering keeps the totals right.
  auto fail = [&](std::string_view step, const core::Error& err) {
    statistics_.RecordFailure(m.template_id, core::Now());
    log.Error("模板渲染失敗",
              {F("template_id", m.template_id), F("template_name", m.template_name), F("failed_step", step),
               logger::Err(err), F("duration_ms", Millis(SteadyClock::now() - m.start)),
               F("config_size", m.config_size), F("context_size", m.context_size)});
  };

  // Well-formed text in key order (as templates are stored) is rendered
  // straight from text to text: the same bytes as parsing, rendering every
  // text value and writing the value again, without building it.
  const bool has_variables = context.is_object() && !context.empty();
  std::vector<Variable> variables;
  if (has_variables) variables = PrepareVariables(context);
  auto step_start = SteadyClock::now();
  std::string out;
  netjson::TextEdit render_text;
  if (has_variables) {
    render_text.may_change = HasPlaceholderBraces;
    // Holds `variables` by reference, so the list must stay alive and unchanged until the text
    // routes below are done. Without variables render_text stays empty and the rewrite only
    // normalises the text.
    render_text.apply = [&variables](std::string& s) {
      if (HasPlaceholderBraces(s)) Substitute(s, variables);
    };
  }
  // A template text is read once and then only filled in with each
  // rendering's values (the same bytes as rewriting it every time).
  std::optional<std::string> direct;
  if (has_variables) {
    if (auto prepared = Prepared(config)) {
      try {
        // If this throws, `direct` is still empty and the rendering continues with the rewrite
        // below.
        direct = prepared->Fill(render_text.apply);
      } catch (const std::exception&) {
        // the long way below gives the outcome
      }
    }
  }
  // An empty result does not yet mean failure: the parser below decides whether the text is
  // invalid or just has to be rendered as a value.
  if (!direct) direct = netjson::RewriteDocument(config, 0, render_text);
  if (direct) {
    out = std::move(*direct);
    m.parse = SteadyClock::now() - step_start;
    log.Debug("模板配置解析完成", F("parse_duration_ms", Millis(m.parse)));
    log.Debug("模板變量應用完成", F("apply_duration_ms", Millis(m.apply)));
  } else {
    // The only source of the "invalid template config" error, since neither text route reports why
    // it gave up.
    auto parsed = netjson::ParseDocument(config);
    m.parse = SteadyClock::now() - step_start;
    if (!parsed) {
      core::Error err = core::Wrap(parsed.error(), "invalid template config");
      fail("json_parse", err);
      return core::Fail(err);
    }
    log.Debug("模板配置解析完成", F("parse_duration_ms", Millis(m.parse)));

    // The parsed value is ours, so it is rendered in place rather than copied.
    step_start = SteadyClock::now();
    json& rendered = *parsed;
    if (has_variables) RenderInPlace(rendered, variables);
    m.apply = SteadyClock::now() - step_start;
    log.Debug("模板變量應用完成", F("apply_duration_ms", Millis(m.apply)));

    step_start = SteadyClock::now();
    // An exception while writing becomes an error result, so it is counted and logged like a parse
    // failure rather than leaving this function.
    try {
      out = core::ToJson(rendered);
    } catch (const std::exception& e) {
      core::Error err = core::Wrap(core::Error(e.what()), "failed to marshal rendered config");
      fail("json_marshal", err);
      return core::Fail(err);
    }
    m.marshal = SteadyClock::now() - step_start;
  }
  m.result_size = static_cast<int64_t>(out.size());
  log.Debug("渲染結果序列化完成", {F("marshal_duration_ms", Millis(m.marshal)), F("result_size", m.result_size)});

  const auto total = SteadyClock::now() - m.start;
  // Recorded only once the output is complete, so a rendering that returns a result is counted as
  // either a success or a failure, not both.
  statistics_.RecordSuccess(m.template_id, total, core::Now());
  log.Info("模板渲染成功",
           {F("template_id", m.template_id), F("template_name", m.template_name), F("total_duration_ms", Millis(total)),
            F("parse_duration_ms", Millis(m.parse)), F("apply_duration_ms", Millis(m.apply)),
            F("marshal_duration_ms", Millis(m.marshal)), F("config_size", m.config_size),
            F("result_size", m.result_size), F("context_size", m.context_size)});
  // Compares the full duration, not whole milliseconds: 1000.4 ms gives the warning although it is
  // logged as 1000.
  if (total > std::chrono::seconds(1)) {
    log.Warn("模板渲染性能警告",
             {F("template_id", m.template_id), F("duration_ms", Millis(total)), F("threshold_ms", int64_t{1000})});
  }
  LogBottlenecks(m);
  return out;
}

TemplateComplexityAnalysis Renderer::AnalyzeTemplateComplexity(const TemplateInput& tmpl) const {
  const auto start = SteadyClock::now();
  const std::string_view config = tmpl.config ? std::string_view(*tmpl.config) : std::string_view();
  TemplateComplexityAnalysis a;
  a.template_id = tmpl.uuid;
  a.template_name = tmpl.name;
  a.config_size = static_cast<int64_t>(config.size());
  a.variable_count = CountTemplateVariables(config);
  // A text that does not parse keeps depth 0; its size and its "{{" pairs still count toward the
  // score.
  if (auto parsed = netjson::ParseDocument(config)) a.nesting_depth = NestingDepth(*parsed, 0);
  // Whole kilobytes only, so less than 1024 bytes adds 0. For 2048 bytes, 4 variables and depth 2
  // the score is 2 + 8 + 10 = 20.
  a.complexity_score = a.config_size / 1024 + 2 * a.variable_count + 5 * a.nesting_depth;
  a.analysis_time = core::Now();
  TemplateLogger().Debug(
      "模板複雜度分析完成",
      {F("template_id", a.template_id), F("variable_count", a.variable_count), F("nesting_depth", a.nesting_depth),
       F("complexity_score", a.complexity_score), F("analysis_duration_ms", Millis(SteadyClock::now() - start))});
  return a;
}

json Renderer::GetStatistics() const {
  json stats = statistics_.ToJson();
  // Added after ToJson has released its lock, so the sampler's figures may be slightly newer than
  // the counters.
  stats["sampler_stats"] = sampler_->GetStatistics();
  return stats;
}

}  // namespace qelvar::pkgtemplate
