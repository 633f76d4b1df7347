/*
 * Checks the renderer from single texts up to whole templates: which placeholder forms match, how
 * values are written, which parts of a JSON value are touched, and that rendering a text directly
 * gives the same bytes as rendering its parsed value. The later tests cover error results, the
 * counters, concurrent use and the complexity score. Each test makes its own Renderer or
 * RenderingStatistics, so its counters start at zero and the tests do not depend on their order.
 */
#include "pkg/template/renderer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/netjson/document.h"
#include "platform/core/json_writer.h"

namespace qelvar::pkgtemplate {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

// Variables decoded from JSON carry doubles, as the configuration service's
// decoders give them; typed integer variables are integers.
json Decoded(const char* text) {
  json v = json::parse(text);
  // Only top-level numbers become doubles; those inside lists and objects keep the type the parser
  // gave them.
  for (auto& [k, m] : v.items()) {
    if (m.is_number()) m = m.get<double>();
  }
  return v;
}

TEST(Renderer, SubstitutionCases) {
  Renderer r;
  // `channel` is an integer here, so it renders as digits.
  json vars = {{"ssid", "office"}, {"channel", 6}};
  struct Case {
    const char* what;
    const char* text;
    const char* want;
  } cases[] = {
      {"plain and dotted", "{{ssid}}-{{.channel}}", "office-6"},
      {"every occurrence", "{{ssid}}/{{ssid}}/{{.ssid}}", "office/office/office"},
      {"missing stays", "{{missing}} {{.missing}}", "{{missing}} {{.missing}}"},
      {"default of missing stays", R"({{missing | default "x"}} {{.missing | default "y"}})",
       R"({{missing | default "x"}} {{.missing | default "y"}})"},
      {"default forms of a present variable", R"(a{{ssid | default "home"}}b{{.ssid | default ""}}c)",
       "aofficebofficec"},
      {"blanks inside the braces stay", "{{ ssid }}", "{{ ssid }}"},
      {"default without blanks around the bar stays", R"({{ssid|default "x"}})", R"({{ssid|default "x"}})"},
      {"default text without a quote stays", "{{ssid | default x}}", "{{ssid | default x}}"},
      {"default form without closing braces stays", R"({{ssid | default "x)", R"({{ssid | default "x)"},
      {"case matters", "{{SSID}}", "{{SSID}}"},
  };
  // The label is printed on a mismatch, which tells the cases of this one loop apart.
  for (const auto& c : cases) EXPECT_EQ(r.RenderString(c.text, vars), c.want) << c.what;
}

TEST(Renderer, ValueForms) {
  Renderer r;
  json vars = Decoded(R"({"big": 1000000, "port": 8080, "half": 0.5, "tiny": 0.00001, "on": true,
                          "none": null, "list": ["a", 1, null], "obj": {"b": 2, "a": "x"}})");
  // Set after Decoded has run, so it stays an integer and prints as 2000000, while the double
  // `big` prints as 1e+06.
  vars["typed"] = int64_t{2000000};
  EXPECT_EQ(r.RenderString("{{big}} {{port}} {{half}} {{tiny}} {{on}} {{none}} {{list}} {{obj}} {{typed}}", vars),
            "1e+06 8080 0.5 1e-05 true <nil> [a 1 <nil>] map[a:x b:2] 2000000");
}

TEST(Renderer, EachVariableIsAppliedOnceInNameOrder) {
  Renderer r;
  // A value holding its own placeholder is inserted once and rendering ends.
  EXPECT_EQ(r.RenderString("{{a}}", {{"a", "{{a}}"}}), "{{a}}");
  // The plain pass inserts the default form, and the default pass then finds it and replaces it by
  // the same value, so the text comes out unchanged.
  EXPECT_EQ(r.RenderString(R"({{a}})", {{"a", R"({{a | default "z"}})"}}), R"({{a | default "z"}})");
  // Values that hold each other's placeholders: "a" goes first, whatever the map's history.
  json vars = {{"b", "{{a}}"}, {"a", "{{b}}"}};
  const std::string first = r.RenderString("{{a}}|{{b}}", vars);
  // Applying "a" first gives "{{b}}|{{b}}", then "b" turns both halves into "{{a}}". The other
  // order would end in "{{b}}|{{b}}".
  EXPECT_EQ(first, "{{a}}|{{a}}");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.RenderString("{{a}}|{{b}}", json{{"a", "{{b}}"}, {"b", "{{a}}"}}), first);
}

TEST(Renderer, WalkRendersTextsOnly) {
  Renderer r;
  json vars = {{"ssid", "office"}};
  auto out = r.ApplyTemplateVariables(
      json::parse(R"({"{{ssid}}": "{{ssid}}", "n": 5, "b": false, "z": null, "plain": "no braces",
                      "half": "{{ssid", "reversed": "}} {{ssid}}", "list": ["{{.ssid}}", {"k": "{{ssid}}"}]})"),
      vars);
  ASSERT_TRUE(out.has_value());
  // The key keeps its placeholder and "half" is skipped for lack of "}}". "reversed" has both
  // brace pairs, though in the wrong order, so it is searched and its placeholder replaced.
  EXPECT_EQ(*out, json::parse(R"({"{{ssid}}": "office", "n": 5, "b": false, "z": null, "plain": "no braces",
                                  "half": "{{ssid", "reversed": "}} office", "list": ["office", {"k": "office"}]})"));
}

TEST(Renderer, RenderTemplateWritesCompactJson) {
  Renderer r;
  TemplateInput t{"t-1", "base", "generic", R"({"z": "{{ssid}}", "a": {"n": 1.0, "m": 2000000, "s": "<&>"}})"};
  auto out = r.RenderTemplate(t, {{"ssid", "office"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"a":{"m":2000000,"n":1,"s":"\u003c\u0026\u003e"},"z":"office"})");
  // The text "null" is valid JSON and renders to itself, unlike an absent configuration, which is
  // an error.
  TemplateInput null_config{"t-2", "null", "generic", "null"};
  EXPECT_EQ(r.RenderTemplate(null_config, json::object()).value_or(""), "null");
}

// Text in key order is rendered from text to text; it must give what
// rendering the parsed value gives, escapes, keys and odd values included.
TEST(Renderer, TextRenderingMatchesValueRendering) {
  Renderer r;
  // Values that are awkward to write as JSON: a quote and angle brackets, an integer, a byte that
  // is not valid UTF-8, the separator U+2028 and a list.
  const json vars = {{"ssid", "a\"b<c>"}, {"n", 6}, {"bad", "\xff"}, {"sep", "\u2028"}, {"list", {1, "x"}}};
  for (const char* text :
       {R"({"a":"{{ssid}}","b":["{{n}}","\u00e9{{ssid}}\n","\u003c{{bad}}\u003e"],"c":{"{{n}}":"{{.sep}}"}})",
        R"({"a":"x{{list}}y","b":"{{ssid | default \"d\"}}","c":1.5,"d":[true,false,null,-0,1e400]})",
        R"({"a":"x{{list}}y","b":"{{ssid | default \"d\"}}","c":1.5,"d":[true,false,null,-0,1e300]})",
        R"({"b":"{{n}}","a":"{{ssid}}"})", R"({ "a" : "{{n}}" })", R"({"a":1,"a":"{{n}}"})", R"("{{ssid}}")",
        R"(["\ud83d\ude00{{n}}"])"}) {
    auto parsed = netjson::ParseDocument(text);
    // A text is read once and filled in from then on: renderings after the
    // first, with the same values or others, must give the same bytes.
    for (const json& values : {vars, vars, json{{"ssid", "plain"}, {"n", "{{ssid}}"}, {"sep", "\\"}}}) {
      // The first round meets a new text, the second repeats it with equal values and the third
      // changes them, so a value kept from an earlier rendering would show up here.
      auto got = r.RenderTemplate({"t", "t", "generic", text}, values);
      // Both ways must also agree on whether the text is acceptable at all, for example on 1e400,
      // which is beyond the range of a double, against 1e300, which is within it.
      ASSERT_EQ(got.has_value(), parsed.has_value()) << text;
      if (!parsed) continue;
      // The expected bytes come from the slow way, parse, walk and write, which does not use the
      // prepared texts.
      EXPECT_EQ(*got, core::ToJson(r.ApplyTemplateVariables(*parsed, values).value())) << text;
    }
  }
}

TEST(Renderer, FailedRenderingCountsWithoutAnEntry) {
  Renderer r;
  json before = r.GetStatistics();
  EXPECT_EQ(before["last_rendering"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(before["success_rate"], 0.0);
  EXPECT_EQ(before["sampler_stats"], json::object());

  // Empty, absent and two cut-off texts must all end in the same kind of error.
  for (const auto& config : std::vector<std::optional<std::string>>{"", std::nullopt, "{", "[1,"}) {
    auto out = r.RenderTemplate(TemplateInput{"t-bad", "bad", "generic", config}, json::object());
    ASSERT_FALSE(out.has_value());
    // rfind with position 0 can match only at the start, so this checks a prefix; the rest of the
    // message is left open.
    EXPECT_EQ(out.error().What().rfind("invalid template config: ", 0), 0u) << out.error().What();
  }
  json stats = r.GetStatistics();
  EXPECT_EQ(stats["total_renderings"], 4);
  EXPECT_EQ(stats["failed_renderings"], 4);
  EXPECT_EQ(stats["successful_renderings"], 0);
  EXPECT_EQ(stats["template_cache"], json::object());
  EXPECT_NE(stats["last_rendering"], "0001-01-01T00:00:00Z");

  // Failures after the first success count on the entry.
  ASSERT_TRUE(r.RenderTemplate(TemplateInput{"t-bad", "bad", "generic", "{}"}, json::object()).has_value());
  ASSERT_FALSE(r.RenderTemplate(TemplateInput{"t-bad", "bad", "generic", ""}, json::object()).has_value());
  // The four failures before the first success are not carried over to the entry, so it has 1
  // rather than 5.
  EXPECT_EQ(r.Statistics().Entry("t-bad")->failure_count, 1);
  // One success among six renderings: four failures, the success, one more failure.
  EXPECT_DOUBLE_EQ(r.GetStatistics()["success_rate"].get<double>(), 1.0 / 6.0);
}

TEST(Renderer, DeepConfigurationFailsToParse) {
  Renderer r;
  // The brackets are balanced, so the text fails for its depth and not for its syntax.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto out = r.RenderTemplate(TemplateInput{"t-deep", "deep", "generic", deep}, json::object());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().What().rfind("invalid template config: ", 0), 0u);
}

TEST(RenderingStatistics, AverageTimeIsHalvedTowardEachDuration) {
  RenderingStatistics s;
  auto now = core::Now();
  s.RecordSuccess("t", milliseconds(10), now);
  s.RecordSuccess("t", milliseconds(30), now);
  EXPECT_EQ(s.Entry("t")->render_count, 2);
  EXPECT_EQ(s.Entry("t")->average_time, milliseconds(20));
  s.RecordSuccess("t", milliseconds(60), now);
  // (60 + 20) / 2 = 40, not the mean of 10, 30 and 60, which is about 33.
  EXPECT_EQ(s.Entry("t")->average_time, milliseconds(40));
  s.RecordSuccess("t", std::chrono::nanoseconds(3), now);
  // The division drops the half nanosecond, leaving 20,000,001 ns, which ToJson shows as 20 ms.
  EXPECT_EQ(s.Entry("t")->average_time, std::chrono::nanoseconds((40'000'000 + 3) / 2));
  EXPECT_EQ(s.ToJson()["template_cache"]["t"]["average_time"], 20);
}

TEST(Renderer, StatisticsUnderConcurrentRenderings) {
  Renderer r;
  constexpr int kThreads = 8, kEach = 50;
  // Holds back what is printed to stdout while the threads run. It starts before the first thread
  // and ends after the last join, so no thread prints while the capture is switched.
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Two ids for eight threads, so four threads update each entry at once. Every fifth
        // configuration is broken: 10 of 50 per thread, 80 of 400 in all.
        TemplateInput tmpl{"t-" + std::to_string(t % 2), "n", "generic",
                           i % 5 == 4 ? std::string("{") : std::string(R"({"h": "{{host}}"})")};
        (void)r.RenderTemplate(tmpl, {{"host", "ap"}});
        (void)r.GetStatistics();
      }
    });
  }
  // The exact totals below hold only once every thread has finished.
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStdout();
  json stats = r.GetStatistics();
  EXPECT_EQ(stats["total_renderings"], kThreads * kEach);
  EXPECT_EQ(stats["failed_renderings"], kThreads * kEach / 5);
  EXPECT_EQ(stats["successful_renderings"], kThreads * kEach * 4 / 5);
  EXPECT_EQ(stats["template_cache"]["t-0"]["render_count"].get<int64_t>() +
                stats["template_cache"]["t-1"]["render_count"].get<int64_t>(),
            kThreads * kEach * 4 / 5);
}

TEST(Renderer, ComplexityScore) {
  Renderer r;
  std::string config = R"({"a": ["{{x}}", "{{y}}", "{{{z"]})";  // depth 2, three "{{" pairs plus one overlap
  // Pads the object to exactly 2048 bytes. The 11 stands for the 10 characters that open the new
  // member and its closing quote; the insertion goes just before the final brace.
  config.insert(config.size() - 1, ", \"pad\": \"" + std::string(2048 - config.size() - 11, 'p') + "\"");
  ASSERT_EQ(config.size(), 2048u);
  auto a = r.AnalyzeTemplateComplexity(TemplateInput{"t", "n", "generic", config});
  EXPECT_EQ(a.variable_count, 4);
  EXPECT_EQ(a.nesting_depth, 2);
  // 2048 / 1024 = 2 for the size, 2 * 4 for the variables, 5 * 2 for the depth.
  EXPECT_EQ(a.complexity_score, 2 + 8 + 10);
  // Not JSON, so the depth stays 0, while the two overlapping pairs in "{{{" are still counted.
  auto broken = r.AnalyzeTemplateComplexity(TemplateInput{"t", "n", "generic", "{{{"});
  EXPECT_EQ(broken.variable_count, 2);
  EXPECT_EQ(broken.nesting_depth, 0);
  EXPECT_EQ(json::parse(a.MarshalJSON())["complexity_score"], 20);
}

}  // namespace
}  // namespace qelvar::pkgtemplate
