// Logger speed against spdlog, both writing one line per write(2) to the same
// /dev/null descriptor, our rate limiter off; and a burst of WARN lines that
// each name another device, as a health pass over a fleet writes them.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/report.h"
#include "pkg/logger/logger.h"

#ifdef QELVAR_HAVE_SPDLOG
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

using qelvar::logger::Logger;

// Opened on the first call and kept for the life of the process, so our logger and the spdlog sink
// write to one shared descriptor that neither side closes here.
int DevNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// The console output itself accepts DEBUG, so with "INFO" passed in it is the global level that
// turns Debug calls off.
Logger OurLogger(const std::string& level) {
  qelvar::logger::LogConfig cfg;
  cfg.GlobalLevel = level;
  cfg.Format = "json";
  cfg.Outputs = {qelvar::logger::OutputConfig{.Type = "console", .Level = "DEBUG"}};
  cfg.SensitiveFields = {"password", "secret", "token", "key"};
  qelvar::logger::LoggerOptions o;
  // Both streams end in the same place, so it makes no difference to the timing which of them a
  // level is written to.
  o.stdout_fd = DevNull();
  o.stderr_fd = DevNull();
  o.text_form = false;
  o.packaged = false;
  return qelvar::logger::NewLogger(cfg, o).WithModule("bench");
}

// The version field grows with each iteration, so no two lines of one run are identical.
void BM_OursJsonFiveFields(benchmark::State& state) {
  Logger log = OurLogger("INFO");
  std::string device = "3f2b8c1e-4d5a-4b6c-9e7f-0a1b2c3d4e5f";
  int64_t i = 0;
  for (auto _ : state) {
    log.Info("device config applied",
             {{"device_uuid", device}, {"version", ++i}, {"status", "applied"}, {"ratio", 0.75}, {"changed", true}});
  }
}

// Gives the masking work in several places at once: inside the message text, in a field whose name
// contains a listed word, and in the value of a field with a harmless name. The remaining fields
// are ordinary data that must be looked at too.
void BM_OursMaskedLine(benchmark::State& state) {
  Logger log = OurLogger("INFO");
  std::string key(64, 'a');
  for (auto _ : state) {
    log.Info("agent login password=hunter2 with Bearer abc.def-ghi", {{"device_key", key},
                                                                      {"note", "token: s3cr3t"},
                                                                      {"checksum", "0123456789abcdef0123456789abcdef"},
                                                                      {"user", "admin"},
                                                                      {"count", 3}});
  }
}

// The logger stands at INFO, so this times a Debug call that writes nothing. The field list and
// ++i are still evaluated on each pass, since they are arguments of the call; that cost is part of
// the figure.
void BM_OursDisabledFiveFields(benchmark::State& state) {
  Logger log = OurLogger("INFO");
  std::string device = "3f2b8c1e-4d5a-4b6c-9e7f-0a1b2c3d4e5f";
  int64_t i = 0;
  for (auto _ : state) {
    log.Debug("device config applied",
              {{"device_uuid", device}, {"version", ++i}, {"status", "applied"}, {"ratio", 0.75}, {"changed", true}});
    // Makes the compiler assume memory is read here, so stores made by a call with no visible
    // output are not optimised away.
    benchmark::ClobberMemory();
  }
}

// Lines per second over `count` WARN lines, each with a device of its own:
// every one is written (no two fold), and each adds a key to the table that
// folds repeats.
double DistinctWarnsPerSecond(int count) {
  Logger log = OurLogger("INFO");
  std::vector<std::string> devices;
  devices.reserve(static_cast<size_t>(count));
  // Names are built before the clock starts, so their formatting is not timed. The index is padded
  // to 12 digits: 42 ends in 000000000042.
  for (int i = 0; i < count; ++i) devices.push_back(fmt::format("3f2b8c1e-4d5a-4b6c-9e7f-{:012d}", i));
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& device : devices) {
    log.Warn("device offline", {{"device_uuid", device}, {"health_status", "critical"}});
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds > 0 ? count / seconds : 0;
}

#ifdef QELVAR_HAVE_SPDLOG
// One write(2) per formatted line, like ours.
class FdSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The descriptor is borrowed: the sink has no destructor that closes it.
  explicit FdSink(int fd) : fd_(fd) {}

 protected:
  // base_sink calls this with its mutex held, so the formatter and the write need no lock of their
  // own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    ssize_t n = ::write(fd_, buf.data(), buf.size());
    (void)n;
  }
  // Nothing is held back between lines, so there is nothing to flush.
  void flush_() override {}

 private:
  int fd_;
};

// Both spdlog benchmarks share this one logger. Its info level matches the INFO of ours, so the
// debug calls are disabled on both sides.
std::shared_ptr<spdlog::logger> SpdLogger() {
  static auto logger = [] {
    auto l = std::make_shared<spdlog::logger>("bench", std::make_shared<FdSink>(DevNull()));
    l->set_level(spdlog::level::info);
    return l;
  }();
  return logger;
}

// Carries the same message and five values as our JSON benchmark, but puts them into the text
// through format placeholders.
void BM_SpdlogFiveFields(benchmark::State& state) {
  auto log = SpdLogger();
  std::string device = "3f2b8c1e-4d5a-4b6c-9e7f-0a1b2c3d4e5f";
  int64_t i = 0;
  for (auto _ : state) {
    log->info("device config applied device_uuid={} version={} status={} ratio={} changed={}", device, ++i, "applied",
              0.75, true);
  }
}

// Counterpart of our disabled benchmark: the level check fails before any formatting, while the
// arguments are still evaluated.
void BM_SpdlogDisabledFiveFields(benchmark::State& state) {
  auto log = SpdLogger();
  std::string device = "3f2b8c1e-4d5a-4b6c-9e7f-0a1b2c3d4e5f";
  int64_t i = 0;
  for (auto _ : state) {
    log->debug("device config applied device_uuid={} version={} status={} ratio={} changed={}", device, ++i, "applied",
               0.75, true);
    benchmark::ClobberMemory();
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  constexpr int kRepetitions = 5;
  // The registered names are also the keys passed to BestNs below, so a rename has to be made in
  // both places.
  benchmark::RegisterBenchmark("ours/json_5_fields", BM_OursJsonFiveFields)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("ours/masked_line", BM_OursMaskedLine)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("ours/disabled_5_fields", BM_OursDisabledFiveFields)->Repetitions(kRepetitions);
#ifdef QELVAR_HAVE_SPDLOG
  benchmark::RegisterBenchmark("spdlog/5_fields", BM_SpdlogFiveFields)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("spdlog/disabled_5_fields", BM_SpdlogDisabledFiveFields)->Repetitions(kRepetitions);
#endif
  // Repetitions of ours and spdlog's interleave, so a burst of load on this
  // shared machine hits both sides rather than one.
  std::vector<char*> args(argv, argv + argc);
  // Kept in a named string because args stores a bare pointer into it, which must stay valid until
  // RunAll returns.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int args_count = static_cast<int>(args.size());
  qelvar::bench::BestTimeCollector collector;
  qelvar::bench::RunAll(&args_count, args.data(), collector);

  double masked = collector.BestNs("ours/masked_line");
  double per_second = masked > 0 ? 1e9 / masked : 0;
  qelvar::bench::Report("logger: masked JSON lines per second, one core", fmt::format("{:.0f}/s", per_second),
                        ">= 200000/s", per_second >= 200000);
  // Timed once by its own clock, outside the benchmark library, so repetitions and interleaving do
  // not apply to it.
  const double distinct = DistinctWarnsPerSecond(100000);
  qelvar::bench::Report("logger: 100,000 WARN lines, one device each, lines per second, one core",
                        fmt::format("{:.0f}/s", distinct), ">= 200000/s", distinct >= 200000);
#ifdef QELVAR_HAVE_SPDLOG
  // For example, 900 ns against 500 ns prints 1.80x and passes, as 900 <= 1000.
  double ours = collector.BestNs("ours/json_5_fields"), spd = collector.BestNs("spdlog/5_fields");
  qelvar::bench::Report("logger: enabled JSON line, 5 fields, vs spdlog",
                        fmt::format("{:.0f} ns vs {:.0f} ns ({:.2f}x)", ours, spd, ours / spd), "<= 2x spdlog",
                        ours <= 2 * spd);
  // The margin is absolute, not a ratio, because both times are tiny: 3.5 ns against 2.0 ns
  // passes, 4.5 ns does not.
  double off = collector.BestNs("ours/disabled_5_fields"), spd_off = collector.BestNs("spdlog/disabled_5_fields");
  qelvar::bench::Report("logger: call below the level, 5 fields", fmt::format("{:.2f} ns vs {:.2f} ns", off, spd_off),
                        "<= spdlog disabled + 2 ns", off <= spd_off + 2);
#else
  // With no spdlog time to compare against, both comparisons are reported as not met, though our
  // own disabled time is still printed.
  qelvar::bench::Report("logger: enabled JSON line, 5 fields, vs spdlog", "spdlog not installed", "<= 2x spdlog",
                        false);
  qelvar::bench::Report("logger: call below the level, 5 fields",
                        fmt::format("{:.2f} ns", collector.BestNs("ours/disabled_5_fields")),
                        "<= spdlog disabled + 2 ns", false);
#endif
  return 0;
}
