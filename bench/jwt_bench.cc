// Token validation speed on one thread: a token issued more than 30 s ago, so
// the path is the one of every request after the first (no audit entry).
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/report.h"
#include "pkg/jwt/jwt.h"

namespace {

using namespace std::chrono_literals;

// The manager must be built with the same secret that signs the token, or every validation would
// fail on the signature.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Issue time lies 120 s back, well past the 30 s mark, and expiry is an hour ahead, so the token
// stays valid for the whole run.
std::string OldToken() {
  const int64_t now = std::chrono::floor<std::chrono::seconds>(qelvar::core::Now().time_since_epoch()).count();
  qelvar::jwt::Claims c;
  c.UserID = "3f2b8c1e-4d5a-4b6c-9e7f-0a1b2c3d4e5f";
  c.Username = "admin";
  c.Email = "admin@example.com";
  c.Role = "admin";
  c.Type = "access";
  c.IssuedAt = now - 120;
  c.NotBefore = now - 120;
  c.ExpiresAt = now + 3600;
  return *qelvar::jwt::SignToken(c, kSecret);
}

void BM_ValidateOldToken(benchmark::State& state) {
  auto manager = qelvar::jwt::NewTokenManager(kSecret, 1h, 168h);
  const std::string token = OldToken();
  for (auto _ : state) {
    auto claims = manager->ValidateToken(token, qelvar::jwt::TokenType::kAccess);
    // SkipWithError does not leave the loop by itself, hence the break; a rejected token ends the
    // run instead of being timed as a success.
    if (!claims) {
      state.SkipWithError(claims.error().What().c_str());
      break;
    }
    benchmark::DoNotOptimize(claims);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("jwt/validate_old_token", BM_ValidateOldToken)->Repetitions(5)->Threads(1);
  qelvar::bench::BestTimeCollector collector;
  qelvar::bench::RunAll(&argc, argv, collector);
  const double best_ns = collector.BestNs("jwt/validate_old_token");
  // A best time of 10000 ns gives 1e9 / 10000 = 100000/s, which just passes; 0 ns gives 0/s and
  // fails.
  const double per_second = best_ns > 0 ? 1e9 / best_ns : 0;
  qelvar::bench::Report("jwt: validations per second of a token older than 30 s, one core",
                        fmt::format("{:.0f}/s (aim 200000/s)", per_second), ">= 100000/s", per_second >= 100000);
  return 0;
}
