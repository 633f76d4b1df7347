// The configuration road of one AP on one core: render a realistic ~8 KB
// three-radio template, convert it to UCI, pack the archive and take its MD5
// (the configuration checksum). Also measures deflate alone, to show its share.
//
// The renderer logs every rendering (rate-limited after 100 lines), so the
// process's stdout and stderr go to /dev/null while the benchmarks run; the
// figures are printed on the real stdout afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/report.h"
#include "pkg/config/config_converter.h"
#include "pkg/template/renderer.h"
#include "platform/archive/archive_testing.h"
#include "platform/archive/gzip.h"
#include "platform/crypto/crypto.h"

namespace {

using namespace qelvar;

// Stored templates are compact JSON; the file is indented for reading.
const std::string& TemplateText() {
  static const std::string text =
      nlohmann::json::parse(
          archive::test_util::ReadFile(
              (std::filesystem::path(QELVAR_BENCH_SOURCE_DIR) / "pkg/config/testdata/three_radio_ap.json").string()))
          .dump();
  return text;
}

const nlohmann::json& Context() {
  static const nlohmann::json ctx = {
      {"hostname", "ap-3f-east-01"}, {"ssid_prefix", "Corp"}, {"wifi_key", "s3cret-key-2024"}};
  return ctx;
}

struct Pipeline {
  std::unique_ptr<pkgtemplate::Renderer> renderer = pkgtemplate::NewRenderer();
  pkgconfig::ConfigConverter converter{pkgconfig::ConverterLogger(), "kiwis"};
  pkgtemplate::TemplateInput tmpl{"6f1c2d3e-0000-4000-8000-000000000001", "three-radio", "generic", TemplateText()};

  // The checksum, or "" on failure.
  std::string Run(std::string* archive_out = nullptr) {
    auto rendered = renderer->RenderTemplate(tmpl, Context());
    if (!rendered) return "";
    auto archive = converter.ConvertToTarGz(*rendered, "ap-3f-east-01");
    if (!archive) return "";
    if (archive_out) *archive_out = *archive;
    return crypto::Md5Hex(*archive);
  }
};

Pipeline& Shared() {
  static Pipeline p;
  return p;
}

void BM_Pipeline(benchmark::State& state) {
  Pipeline& p = Shared();
  for (auto _ : state) {
    std::string md5 = p.Run();
    if (md5.empty()) state.SkipWithError("pipeline failed");
    benchmark::DoNotOptimize(md5);
  }
}

void BM_RenderOnly(benchmark::State& state) {
  Pipeline& p = Shared();
  for (auto _ : state) {
    auto rendered = p.renderer->RenderTemplate(p.tmpl, Context());
    benchmark::DoNotOptimize(rendered);
  }
}

void BM_ArchiveOnly(benchmark::State& state) {
  Pipeline& p = Shared();
  const std::string rendered = p.renderer->RenderTemplate(p.tmpl, Context()).value_or("");
  for (auto _ : state) {
    auto archive = p.converter.ConvertToTarGz(rendered, "ap-3f-east-01");
    benchmark::DoNotOptimize(archive);
  }
}

const std::string& TarStream() {
  static const std::string tar = [] {
    std::string archive;
    Shared().Run(&archive);
    return archive::test_util::Gunzip(archive).value_or("");
  }();
  return tar;
}

void BM_DeflateOnly(benchmark::State& state) {
  const std::string& tar = TarStream();
  for (auto _ : state) {
    auto gz = archive::GzipCompress(tar);
    benchmark::DoNotOptimize(gz);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("render/pipeline", BM_Pipeline)->Repetitions(3);
  benchmark::RegisterBenchmark("render/render_only", BM_RenderOnly)->Repetitions(3);
  benchmark::RegisterBenchmark("render/archive_only", BM_ArchiveOnly)->Repetitions(3);
  benchmark::RegisterBenchmark("render/deflate_only", BM_DeflateOnly)->Repetitions(3);
  benchmark::Initialize(&argc, argv);

  // The table goes to the real stdout; log lines of the code under test go nowhere.
  std::fflush(stdout);
  std::fflush(stderr);
  int real_out = dup(1), real_err = dup(2);
  int devnull = open("/dev/null", O_WRONLY);
  __gnu_cxx::stdio_filebuf<char> buf(dup(real_out), std::ios::out);
  std::ostream table(&buf);
  dup2(devnull, 1);
  dup2(devnull, 2);

  std::string archive;
  const std::string md5 = Shared().Run(&archive);
  bench::BestTimeCollector collector(benchmark::ConsoleReporter::OO_Tabular);
  collector.SetOutputStream(&table);
  collector.SetErrorStream(&table);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  table.flush();

  std::fflush(stdout);
  std::fflush(stderr);
  dup2(real_out, 1);
  dup2(real_err, 2);
  close(devnull);

  const double pipeline_ns = collector.BestNs("render/pipeline");
  const double deflate_ns = collector.BestNs("render/deflate_only");
  const double per_second = pipeline_ns > 0 ? 1e9 / pipeline_ns : 0;
  bench::Report("render+convert+archive+MD5, ~8 KB three-radio config, one core", fmt::format("{:.0f}/s", per_second),
                ">= 2000/s", !md5.empty() && per_second >= 2000);
  bench::Report("share of that pipeline spent in deflate",
                pipeline_ns > 0 ? fmt::format("{:.1f} %", 100 * deflate_ns / pipeline_ns) : "not measured",
                "(reported)", pipeline_ns > 0);
  bench::Report("configuration archive size (template " + std::to_string(TemplateText().size()) + " bytes)",
                fmt::format("{} bytes", archive.size()), "(reported)", !archive.empty());
  return 0;
}
