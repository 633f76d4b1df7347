/*
 * Runs the real server as a child process in a private directory and talks to it over loopback.
 * The constructor lays out the directory, Start forks and executes the binary, and the wait
 * methods poll the log files and the child's state. Running reaps the child and keeps its result
 * in status_; Signal and the destructor check that field, so a PID the kernel may have given to
 * another process is not signalled. The fake ping leaves its arguments and PIDs in the same
 * directory, where the ping methods read them back. HttpRequest is a blocking client that needs no
 * ServerProcess.
 */
#include "tests/server_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qelvar::tests {
namespace fs = std::filesystem;

namespace {

// Records its arguments and answers like iputils ping, once per "-c" count.
constexpr std::string_view kFakePing = R"(#!/bin/sh
dir="$(dirname "$0")/.."
printf '%s\n' "$*" >> "$dir/ping_calls.log"
echo "$$" >> "$dir/ping_pids.log"
if [ -f "$dir/ping_delay" ]; then delay=$(cat "$dir/ping_delay"); sleep "$delay"; fi
count=1
host=""
while [ $# -gt 0 ]; do
  case "$1" in
    -c) count="$2"; shift ;;
    -W|-w|-i|-s|-t|-I) shift ;;
    -*) ;;
    *) host="$1" ;;
  esac
  shift
done
echo "PING $host ($host) 56(84) bytes of data."
if [ -f "$dir/ping_down" ] && grep -qxF "$host" "$dir/ping_down"; then
  echo ""
  echo "--- $host ping statistics ---"
  echo "$count packets transmitted, 0 received, 100% packet loss, time $(((count - 1) * 1001 + 3))ms"
  exit 1
fi
i=1
while [ "$i" -le "$count" ]; do
  echo "64 bytes from $host: icmp_seq=$i ttl=64 time=0.0$((30 + i)) ms"
  i=$((i + 1))
done
echo ""
echo "--- $host ping statistics ---"
# iputils counts the time from the first request to the last reply: a second
# between requests.
echo "$count packets transmitted, $count received, 0% packet loss, time $(((count - 1) * 1001 + 3))ms"
echo "rtt min/avg/max/mdev = 0.031/0.0$((30 + (count + 1) / 2))/0.0$((30 + count))/0.008 ms"
)";

std::string Lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 127 may have.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". A '\r' stays at the end of its line, and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Tail(const std::string& text, size_t max) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// Takes the bytes after the reply's head. For "5\r\nhello\r\n0\r\n\r\n" it reads size 5, appends
// "hello", drops 7 bytes (data and CRLF), then reads size 0 and returns. Whatever follows the zero
// chunk is ignored.
core::Result<std::string> DecodeChunked(std::string_view in) {
  std::string out;
  for (;;) {
    const size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return core::Fail("truncated chunked body");
    // The size is hexadecimal and strtoul stops at the first other character, so "1a;x=y" reads as
    // 26 and the chunk extension is skipped.
    const size_t size = std::strtoul(std::string(in.substr(0, eol)).c_str(), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (size == 0) return out;
    // The two extra bytes are the CRLF after the data; checking them here keeps remove_prefix
    // below within the view.
    if (in.size() < size + 2) return core::Fail("truncated chunk");
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

// $QELVAR_BINARY_DIR/cmd/server/qelvar-server (set by ctest), else the one in
// the build tree that holds the running test binary.
fs::path DefaultBinary() {
  const fs::path rel = "cmd/server/qelvar-server";
  // The directory should be absolute: the child changes into its temporary directory before
  // execve, and a relative path would be looked up there.
  if (const char* bin = std::getenv("QELVAR_BINARY_DIR"); bin != nullptr && *bin != '\0') return fs::path(bin) / rel;
  std::error_code ec;
  // Climbs from the test binary's directory towards the root: for /b/tests/t it tries /b/tests,
  // then /b, where cmd/server/qelvar-server may be. If the link cannot be read the path is empty
  // and the loop does not run.
  for (fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (fs::exists(dir / rel, ec)) return dir / rel;
  }
  return rel;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and path_ is taken from it
  // only afterwards.
  std::string tmpl = (fs::temp_directory_path() / "qelvar-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor; what could
  // not be removed stays behind silently.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void TempDir::Write(const std::string& rel, std::string_view content, mode_t mode) const {
  const fs::path file = path_ / rel;
  fs::create_directories(file.parent_path());
  {
    // The inner scope closes and flushes the file before chmod, so the script is complete and no
    // longer open for writing when it is run. chmod then sets the exact mode, which the umask
    // could have narrowed at creation.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(file.c_str(), mode);
}

std::string TempDir::Read(const std::string& rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

rlim_t RaiseOpenFileLimit(rlim_t want) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < want) {
    // The maximum keeps the hard limit from being lowered, which an unprivileged process could not
    // undo. Raising it needs privilege, so this call may fail.
    rlimit up{want, std::max(want, rl.rlim_max)};
    if (::setrlimit(RLIMIT_NOFILE, &up) != 0) {
      // Falls back to what the hard limit allows: with soft 1024, hard 4096 and want 8192, the
      // soft limit becomes 4096.
      rl.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  // Read back from the kernel after a change, so it may be below `want`; the caller has to
  // compare.
  return rl.rlim_cur;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // 0 stands for failure here and further down, as no socket is ever bound to port 0.
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which one it took. The port is released
  // on close, so another process can still grab it before the server binds.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

core::Result<HttpResponse> HttpRequest(int port, std::string_view method, std::string_view target,
                                       std::string_view body, const std::map<std::string, std::string>& headers,
                                       std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Failf("socket: {}", std::strerror(errno));
  // Closes the socket on each of the many return paths below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The limit holds for each send or receive, not for the whole exchange, so a reply that trickles
  // in can take longer. 1500 ms becomes 1 s and 500000 us; a timeout of 0 would switch the limit
  // off.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return core::Failf("connect 127.0.0.1:{}: {}", port, std::strerror(errno));
  }

  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  for (const auto& [k, v] : headers) req += fmt::format("{}: {}\r\n", k, v);
  // Methods that normally carry a body announce a length even when it is empty, so the server sees
  // "Content-Length: 0" and need not guess whether a body follows.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += fmt::format("Content-Length: {}\r\n", body.size());
  }
  req += "\r\n";
  req.append(body);
  // A server may answer before it has read the whole body and close; its
  // answer is then read all the same.
  std::optional<std::string> send_error;
  for (size_t sent = 0; sent < req.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an EPIPE error; otherwise SIGPIPE could kill the test process.
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      send_error = fmt::format("send: {}", std::strerror(errno));
      break;
    }
    sent += static_cast<size_t>(n);
  }

  // Read to the end of the reply: by Content-Length when given, else to EOF.
  std::string raw;
  size_t head_end = std::string::npos;
  std::optional<size_t> want;
  char buf[16384];
  for (;;) {
    // The 4 is the blank line's "\r\n\r\n": with the head ending at 100 and a length of 20,
    // reading stops at 124 bytes. Without this check a server that keeps the connection open would
    // hold the call until the timeout.
    if (head_end != std::string::npos && want && raw.size() >= head_end + 4 + *want) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && send_error) return core::Fail(*send_error);
    if (n < 0) return core::Failf("recv: {}", std::strerror(errno));
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
    // Searches all bytes received so far, so a blank line split between two reads is still found.
    if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) {
      const std::string head = Lower(raw.substr(0, head_end));
      // The leading "\r\n" ties the match to the start of a line, so "x-content-length:" does not
      // match. The pattern is 17 characters long, the offset used below, and strtoul skips the
      // blanks before the number.
      const size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos) want = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    }
  }
  if (head_end == std::string::npos && send_error) return core::Fail(*send_error);
  if (head_end == std::string::npos) return core::Failf("malformed reply: {}", Tail(raw, 200));

  HttpResponse res;
  std::vector<std::string> lines = SplitLines(raw.substr(0, head_end));
  // "HTTP/1.1 200" is exactly 12 characters, the shortest line with a full status; the code starts
  // at offset 9.
  if (lines.empty() || lines[0].rfind("HTTP/1.", 0) != 0 || lines[0].size() < 12) {
    return core::Failf("malformed status line: {}", lines.empty() ? "" : lines[0]);
  }
  res.status = std::atoi(lines[0].c_str() + 9);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    // Lines were split at '\n', so all but the last still end in '\r'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    // A header that occurs more than once keeps its last value only.
    res.headers[Lower(line.substr(0, colon))] = line.substr(v);
  }
  std::string_view rest = std::string_view(raw).substr(head_end + 4);
  // Content-Length wins, then chunked coding, and otherwise the body is all that came before the
  // connection closed.
  if (want) {
    res.body = std::string(rest.substr(0, *want));
  } else if (Lower(res.headers["transfer-encoding"]) == "chunked") {
    auto decoded = DecodeChunked(rest);
    if (!decoded) return core::Fail(decoded.error());
    res.body = std::move(*decoded);
  } else {
    res.body = std::string(rest);
  }
  return res;
}

ServerProcess::ServerProcess(ServerOptions options) : options_(std::move(options)) {
  // The port is settled here and not in Start, so port() is valid before the launch.
  port_ = options_.port != 0 ? options_.port : FreePort();
  dir_.Write("bin/ping", kFakePing, 0755);
  for (const char* sub : {"data", "home", "tmp"}) fs::create_directories(dir_.path() / sub);
  if (!options_.config_yaml.empty()) dir_.Write("configs/config.yaml", options_.config_yaml);
  // sleep takes seconds with a fraction: 1500 ms is written as "1.500" and 50 ms as "0.050".
  // Without the zero padding 50 ms would read as half a second. With no delay the file is missing
  // and the script does not sleep.
  if (options_.ping_delay.count() > 0) {
    dir_.Write("ping_delay",
               fmt::format("{}.{:03}\n", options_.ping_delay.count() / 1000, options_.ping_delay.count() % 1000));
  }
  if (options_.binary.empty()) options_.binary = DefaultBinary();
}

ServerProcess::~ServerProcess() {
  // Killing and reaping happen in the body, before the members are destroyed, so the server is
  // gone when dir_ removes the directory, and no zombie remains.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

bool ServerProcess::Start() {
  // One object launches once: pid_ stays set after the exit. To restart on the same data, make a
  // new ServerProcess with the same DATA_PATH.
  if (pid_ > 0) return false;
  const fs::path& d = dir_.path();
  std::map<std::string, std::string> env = {
      {"PATH", (d / "bin").string() + ":/usr/local/bin:/usr/bin:/bin"},
      {"HOME", (d / "home").string()},
      {"TMPDIR", (d / "tmp").string()},
      {"DATA_PATH", (d / "data").string()},
      {"QELVAR_SERVER.ADDRESS", fmt::format("127.0.0.1:{}", port_)},
  };
  // Removal comes before the overrides, so a name given in both `unset` and `env` ends up set.
  for (const std::string& name : options_.unset) env.erase(name);
  for (const auto& [k, v] : options_.env) env[k] = v;
  // Taken after the overrides, so it is the value the child receives. It marks this run as long as
  // the test leaves TMPDIR at its default, a directory of its own.
  env_marker_ = "TMPDIR=" + env["TMPDIR"];

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The pointers are collected only once env_text is complete: while it grows its strings may
  // move, which would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = options_.binary.string();
  std::vector<char*> argv = {binary.data(), nullptr};
  const std::string cwd = d.string();
  const std::string out = (d / "stdout.log").string();
  const std::string err = (d / "stderr.log").string();
  auto output = [&](const std::string& path) {
    // Copies the descriptor to 3 or above, clear of the standard streams. Both branches set
    // close-on-exec so that other children do not inherit the log; dup2 clears the flag on the
    // child's own 1 and 2.
    if (options_.console_fd >= 0) return ::fcntl(options_.console_fd, F_DUPFD_CLOEXEC, 3);
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  };
  const int out_fd = output(out);
  const int err_fd = output(err);
  if (out_fd < 0 || err_fd < 0) return false;

  // On Linux the parent-death signal follows the thread that forked, so call Start from a thread
  // that lives as long as the server is needed.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    // Blocked and ignored signals survive execve. Without this reset, a test that blocks SIGTERM
    // or ignores SIGPIPE would pass that on to the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Start has already returned true for the parent by then or soon will, so a failure in the
    // child shows only as exit status 126 here or 127 after execve.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::close_range(3, ~0U, 0);
    ::execve(binary.c_str(), argv.data(), envp.data());
    const char msg[] = "server harness: execve failed\n";
    [[maybe_unused]] ssize_t n = ::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  if (pid < 0) return false;
  pid_ = pid;
  return true;
}

bool ServerProcess::WaitFor(const char* file, std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looks through the whole file each time, so text written before the call matches at once;
    // waiting twice for the same line does not wait for a second one.
    if (dir_.Read(file).find(text) != std::string::npos) return true;
    // The server may write the text and exit between the read above and this check, so the file is
    // read once more before giving up.
    if (!Running()) return dir_.Read(file).find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool ServerProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor("stdout.log", text, timeout);
}

bool ServerProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor("stderr.log", text, timeout);
}

std::vector<std::string> ServerProcess::StdoutLines() const { return SplitLines(Stdout()); }

void ServerProcess::Signal(int sig) const {
  // An exited child that is not yet reaped still holds its PID as a zombie, so while status_ is
  // empty the PID cannot belong to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

bool ServerProcess::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // 0 means the child still runs; an error from waitpid is treated the same way.
  if (r != pid_) return true;
  // An exit code of 3 stays 3, while SIGKILL (9) gives 137, as a shell reports it.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // The server is left running on timeout, so the caller may signal it and wait again.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  // Still empty when the server was never started, as Running is then false from the outset.
  return status_;
}

// The script logs a call before its delay, so a ping that is still waiting is already listed. No
// log file means no calls.
std::vector<std::string> ServerProcess::PingCalls() const { return SplitLines(dir_.Read("ping_calls.log")); }

std::vector<pid_t> ServerProcess::PingPids() const {
  std::vector<pid_t> pids;
  for (const std::string& line : SplitLines(dir_.Read("ping_pids.log"))) {
    if (const pid_t pid = std::atoi(line.c_str()); pid > 0) pids.push_back(pid);
  }
  return pids;
}

std::vector<pid_t> ServerProcess::LivePingProcesses() const {
  const std::vector<pid_t> calls = PingPids();
  std::vector<pid_t> live;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process directories in /proc are named by PID; other entries do not start with a digit.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks, so read after the last ')'.
    const std::string stat = [&] {
      std::ifstream in(entry.path() / "stat");
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }();
    // For "12 (a) b) S 1 12" the last ')' is the one before S. A process that ended during the
    // scan gives empty text and is skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp) || state == 'Z' || state == 'X') continue;
    const pid_t pid = std::atoi(name.c_str());
    // The group test finds children too: if ping 500 leads its own group, its sleep 501 has group
    // 500 and counts. Without such a group only the script itself is found.
    if (std::find_if(calls.begin(), calls.end(), [&](pid_t call) { return pid == call || pgrp == call; }) ==
        calls.end()) {
      continue;
    }
    // A reused PID is not one of ours: ours carry the environment the server got.
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    // environ separates its variables with NUL bytes. A file that cannot be read yields none, so
    // that process is left out.
    for (std::string var; std::getline(in, var, '\0');) {
      if (var == env_marker_) {
        live.push_back(pid);
        break;
      }
    }
  }
  return live;
}

std::string ServerProcess::Describe() const {
  // Cutting each log to its last 4000 bytes keeps assertion messages readable; with console_fd
  // both parts are empty.
  return fmt::format("--- stdout ---\n{}\n--- stderr ---\n{}", Tail(Stdout(), 4000), Tail(Stderr(), 4000));
}

}  // namespace qelvar::tests
