// tests: running an end-to-end case inside a network namespace of its own.
//
// The outer half of a test calls RunSelfInNamespace: it makes a namespace
// whose only interface is lo (brought up), runs this very test binary inside
// it with `ip netns exec`, filtered to the inner case and with `env_name` set
// to the namespace's name, and deletes the namespace by name afterwards. The
// inner half checks InsideOwnNamespace before it starts anything, so a server
// that binds fixed ports or sends multicast never touches the host's network.
//
//   TEST(ThingE2E, Walk) {
//     if (!tests::InsideOwnNamespace(kEnv)) {
//       const auto run = tests::RunSelfInNamespace("qelvar-thing", kEnv, "ThingE2E.Walk");
//       if (!run.skip.empty()) GTEST_SKIP() << run.skip;
//       EXPECT_EQ(run.status, 0) << "the run inside " << run.name << " failed";
//       return;
//     }
//     ... the case itself ...
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qelvar::tests {

// Runs argv (looked up on PATH) with the signal mask and dispositions reset,
// inheriting stdout and stderr, with `extra_env` ("NAME=value") added to this
// process's environment. The exit status, or -1 when it could not run or was
// killed by a signal.
int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

struct NamespaceRun {
  std::string skip;  // why the run could not happen (not root, no iproute2, no namespaces); empty when it ran
  std::string name;  // the namespace's name
  int status = -1;   // the exit status of the inner run
};

// `setup` holds extra commands run after lo is up, each with "@NS@" replaced by
// the namespace's name (for example {"ip", "-n", "@NS@", "route", "add", ...}).
NamespaceRun RunSelfInNamespace(std::string_view prefix, const std::string& env_name, const std::string& gtest_filter,
                                const std::vector<std::vector<std::string>>& setup = {});

// True when `env_name` is set and this process's network namespace is not
// the one of PID 1.
bool InsideOwnNamespace(const std::string& env_name);

}  // namespace qelvar::tests
