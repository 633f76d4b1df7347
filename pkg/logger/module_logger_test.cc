/*
 * Checks that a ModuleLoggerSpec has the intended effect on the logger built from it. One test
 * logs a DEBUG and an INFO entry per spec and compares what was written with the expected levels
 * and module name. The other covers masking of configured fields and the presence of a rate
 * limiter. Output is read back from captures under a fixed clock.
 */
#include "pkg/logger/module_logger.h"

#include <gtest/gtest.h>

#include "pkg/logger/test_capture.h"

namespace qelvar::logger {
namespace {

using testing::Capture;
using testing::CaptureOptions;
using testing::FakeClock;
using testing::FixedTime;

// What each spec makes of one DEBUG and one INFO entry, in the JSON form.
TEST(ModuleLoggerTest, LevelsOutputsAndModule) {
  struct Case {
    const char* name;
    ModuleLoggerSpec spec;
    bool debug_written;
    bool info_written;
    // Empty for the specs that write nothing, where the loop over the lines has nothing to check.
    const char* module_frame;  // expected in every written line
  };
  const Case cases[] = {
      {"global INFO drops DEBUG", {.module = "svc"}, false, true, R"("module":"svc")"},
      {"own DEBUG beats global INFO", {.module = "svc", .own_level = "DEBUG"}, true, true, R"("module":"svc")"},
      {"own WARN beats global DEBUG",
       {.module = "svc", .global_level = "DEBUG", .own_level = "WARN"},
       false,
       false,
       ""},
      {"global DEBUG", {.module = "svc", .global_level = "DEBUG"}, true, true, R"("module":"svc")"},
      {"no module", {}, false, true, R"("module":"")"},
      {"no console output", {.module = "svc", .own_level = "DEBUG", .console = false}, false, false, ""},
  };
  FakeClock clock{FixedTime()};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Capture out, err;
    Logger log = NewModuleLogger(tc.spec, CaptureOptions(out, err, /*text_form=*/false, clock.Fn()));
    // The name is checked on the logger too, because a spec that writes no line could not show it
    // otherwise.
    EXPECT_EQ(log.Module(), tc.spec.module);
    log.Debug("debug entry");
    log.Info("info entry");
    const std::string text = out.Text();
    EXPECT_EQ(text.find("debug entry") != std::string::npos, tc.debug_written);
    EXPECT_EQ(text.find("info entry") != std::string::npos, tc.info_written);
    for (const std::string& line : out.Lines()) EXPECT_NE(line.find(tc.module_frame), std::string::npos) << line;
  }
}

TEST(ModuleLoggerTest, SensitiveFieldsAndRateLimit) {
  FakeClock clock{FixedTime()};
  Capture out, err;
  Logger log = NewModuleLogger(
      {.module = "queue", .rate_interval = std::chrono::seconds(1), .rate_burst = 25, .sensitive = {"firmware"}},
      CaptureOptions(out, err, false, clock.Fn()));
  ASSERT_NE(log.GetRateLimiter(), nullptr);
  // The limiter announces its settings when it is created, which shows that both spec values
  // reached it.
  EXPECT_NE(err.Text().find("interval=1s, burst=25"), std::string::npos) << err.Text();
  // firmware is masked because the spec lists it; step shows that the other fields of the same
  // entry are still written.
  log.Info("upgrade", {{"firmware", "image-v2.bin"}, {"step", "flash"}});
  const std::string text = out.Text();
  EXPECT_EQ(text.find("image-v2.bin"), std::string::npos) << text;
  EXPECT_NE(text.find("flash"), std::string::npos) << text;

  Capture out2, err2;
  // The default rate_interval of zero must leave the logger without any limiter, not with an
  // unlimited one.
  EXPECT_EQ(NewModuleLogger({.module = "plain"}, CaptureOptions(out2, err2, false, clock.Fn())).GetRateLimiter(),
            nullptr);
}

}  // namespace
}  // namespace qelvar::logger
