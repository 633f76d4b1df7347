/*
 * Runs the current test binary a second time inside a fresh network namespace and hands back its
 * exit status. RunSelfInNamespace first rules out the cases where that cannot work, then prepares
 * the namespace through RunCommand and starts the inner run with a marker variable set. The inner
 * process recognises itself through InsideOwnNamespace.
 */
#include "tests/netns.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

extern char** environ;

namespace qelvar::tests {
namespace {

// The link's text identifies the namespace, so equal texts mean the same one; a failed read gives
// an empty string instead of throwing.
std::string NetnsId(const char* pid) {
  std::error_code ec;
  return std::filesystem::read_symlink(fmt::format("/proc/{}/ns/net", pid), ec).string();
}

bool HaveIp() { return std::filesystem::exists("/usr/sbin/ip") || std::filesystem::exists("/sbin/ip"); }

// Deletes the namespace by its name when it goes away.
struct NamespaceGuard {
  std::string name;
  bool made = false;
  ~NamespaceGuard() {
    // Only after a successful add, so a failed one never deletes a namespace it did not make.
    if (made) RunCommand({"ip", "netns", "del", name});
  }
};

}  // namespace

int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  // Pointers are taken only once env_store is complete: growing it could move the strings and
  // leave earlier pointers dangling.
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the two sets are ignored and the child would inherit blocked or ignored
  // signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

NamespaceRun RunSelfInNamespace(std::string_view prefix, const std::string& env_name, const std::string& gtest_filter,
                                const std::vector<std::vector<std::string>>& setup) {
  NamespaceRun run;
  if (::geteuid() != 0) {
    run.skip = "network namespaces need root";
    return run;
  }
  if (!HaveIp()) {
    run.skip = "iproute2 is missing";
    return run;
  }
  if (const char* set = std::getenv(env_name.c_str()); set != nullptr && *set != '\0') {
    // Set but not in a namespace of our own: never nest a second run.
    run.skip = env_name + " is set outside a namespace of its own";
    return run;
  }
  std::random_device rd;
  run.name = fmt::format("{}-{}-{:x}", prefix, ::getpid(), rd() & 0xffffff);
  NamespaceGuard guard{run.name};
  guard.made = RunCommand({"ip", "netns", "add", run.name}) == 0;
  bool ok = guard.made && RunCommand({"ip", "-n", run.name, "link", "set", "lo", "up"}) == 0;
  // Copied, because the placeholder is replaced in place. Only an argument that is exactly "@NS@"
  // is replaced.
  for (auto cmd : setup) {
    if (!ok) break;
    for (std::string& arg : cmd) {
      if (arg == "@NS@") arg = run.name;
    }
    ok = RunCommand(cmd) == 0;
  }
  // A container without the right to make namespaces cannot run these cases at all.
  if (!ok) {
    run.skip = "could not prepare the network namespace " + run.name;
    return run;
  }
  std::error_code ec;
  // Resolved to a real path here, because inside the ip process /proc/self/exe would name ip
  // itself.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  run.status = RunCommand({"ip", "netns", "exec", run.name, self, "--gtest_filter=" + gtest_filter},
                          {env_name + "=" + run.name});
  return run;
}

bool InsideOwnNamespace(const std::string& env_name) {
  const char* ns = std::getenv(env_name.c_str());
  const std::string self = NetnsId("self");
  // The marker alone is not enough, since it could be set by hand in the host's namespace.
  return ns != nullptr && *ns != '\0' && !self.empty() && self != NetnsId("1");
}

}  // namespace qelvar::tests
