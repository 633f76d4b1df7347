// SSHConnection on platform/ssh: public-key login, one channel per command,
// and an SCP sink upload driven by hand over a streamed command.
#include "internal/services/firmware/upgraders/ssh_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/core/time.h"

namespace qelvar::upgraders {
namespace {

using logger::F;
using Clock = std::chrono::steady_clock;

// Upper bound for one read and one write of the upload, so memory use does not grow with the
// image. A 40000-byte file goes out as 16384, 16384 and 7232 bytes.
constexpr size_t kPiece = 16384;

// Changes ASCII letters only and does not depend on the locale; other bytes pass through.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  // Text of nothing but whitespace ends here; without this, substr would be given npos and throw.
  // Past this point find_last_not_of is sure to find a character.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::string FirstWord(std::string_view s) {
  // Trimmed first, because a leading space would otherwise make the first word empty. With no
  // whitespace left, find returns npos and substr gives the whole text.
  const std::string t = Trim(s);
  return t.substr(0, t.find_first_of(" \t\r\n"));
}

using core::MillisSince;

}  // namespace

// Makes the form of a command that goes into the logs; ExecuteCommand sends the original. Words
// match anywhere and in any case, so "cat /proc/mtd" is logged as "cat [FIRMWARE_COMMAND]". The
// firmware words are tried first, so a command with words from both lists gets the firmware label.
std::string SanitizeCommand(std::string_view command) {
  const std::string lower = Lower(command);
  for (const char* w : {"sysupgrade", "mtd", "dd if=", "wget", "curl"}) {
    if (lower.find(w) != std::string::npos) return FirstWord(command) + " [FIRMWARE_COMMAND]";
  }
  for (const char* w : {"password", "passwd", "key", "secret"}) {
    if (lower.find(w) != std::string::npos) return FirstWord(command) + " [SENSITIVE_ARGS_REDACTED]";
  }
  // 100 characters are shown whole; 101 are cut to 100 plus "...", which makes 103.
  if (command.size() <= 100) return std::string(command);
  return std::string(command.substr(0, 100)) + "...";
}

// Opens nothing; the network is first used in Connect. Port 0 becomes 22 and a zero timeout
// becomes 300 s. The connection id is made once here, so log lines before and after a reconnect
// carry the same one.
SSHConnection::SSHConnection(const logger::Logger& log, std::string host, int port, std::string username,
                             std::string password, std::string private_key, std::chrono::milliseconds timeout,
                             ssh::HostKeyCheck host_key_check, SSHLimits limits)
    : host_(std::move(host)),
      port_(port == 0 ? 22 : port),
      username_(std::move(username)),
      password_(std::move(password)),
      private_key_(std::move(private_key)),
      timeout_(timeout.count() == 0 ? std::chrono::seconds(300) : timeout),
      host_key_check_(std::move(host_key_check)),
      limits_(limits),
      log_(log.WithModule("ssh_upgrader")),
      connection_id_(fmt::format("ssh-upgrader-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count())) {}

// A destructor cannot report a failed close, so the status is dropped; Disconnect has already
// logged it.
SSHConnection::~SSHConnection() { (void)Disconnect(); }

// A set client_ is what the methods here take for "connected". A failed command does not clear it,
// so after the AP has dropped the session the caller must call Disconnect first; otherwise Connect
// returns Ok with the old client.
core::Status SSHConnection::Connect() {
  if (client_) {
    log_.Debug("SSH connection already established", {F("connection_id", connection_id_)});
    return core::Ok();
  }
  log_.Info("Establishing SSH connection for firmware upgrade",
            {F("connection_id", connection_id_), F("host", host_), F("port", port_), F("username", username_),
             F("timeout", timeout_)});
  if (private_key_.empty()) {
    log_.Error("Private key required for firmware upgrade", {F("connection_id", connection_id_), F("host", host_)});
    return core::Fail("private key is required for firmware upgrade SSH connection");
  }
  // Parsed on each connect and before any network traffic, so a bad key is reported as such and
  // not as a connection failure.
  auto key = ssh::ParsePrivateKey(private_key_);
  if (!key) {
    log_.Error("Failed to parse SSH private key",
               {F("connection_id", connection_id_), F("host", host_), logger::Err(key.error())});
    return core::Fail(core::Wrap(key.error(), "failed to parse private key"));
  }
  log_.Debug("Using public key authentication", {F("connection_id", connection_id_)});
  ssh::ClientOptions o;
  o.host = host_;
  o.port = port_;
  o.user = username_;
  o.key = std::move(*key);
  o.host_key_check = host_key_check_;
  // The caller's timeout covers the connect step alone; the handshake, keepalive and request times
  // come from limits_, and requests share the handshake limit.
  o.connect_timeout = timeout_;
  o.handshake_timeout = limits_.handshake;
  o.keepalive_interval = limits_.keepalive;
  o.request_timeout = limits_.handshake;
  // For the error text only. An IPv6 host needs brackets to keep its colons apart from the port:
  // "::1" with port 22 becomes "[::1]:22". The client gets the bare host.
  const std::string addr =
      host_.find(':') != std::string::npos ? fmt::format("[{}]:{}", host_, port_) : fmt::format("{}:{}", host_, port_);
  const auto start = Clock::now();
  auto client = ssh::Client::Connect(o);
  // client_ is still null on this path, so the caller can simply call Connect again.
  if (!client) {
    log_.Error("SSH connection failed",
               {F("connection_id", connection_id_), F("host", host_), F("port", port_), F("username", username_),
                logger::Err(client.error()), F("duration_ms", MillisSince(start))});
    return core::Fail(core::Wrap(client.error(), "failed to connect to " + addr));
  }
  client_ = std::move(*client);
  log_.Info("SSH connection established", {F("connection_id", connection_id_), F("duration_ms", MillisSince(start))});
  log_.Audit("SSH connection established for firmware upgrade",
             {F("connection_id", connection_id_), F("host", host_), F("port", port_), F("username", username_),
              F("action", "ssh_connect_upgrade")});
  return core::Ok();
}

// Returns Ok when nothing is open, so repeated calls and the destructor need no check of their
// own.
core::Status SSHConnection::Disconnect() {
  if (!client_) return core::Ok();
  log_.Info("Closing SSH connection", {F("connection_id", connection_id_), F("host", host_)});
  // Moved out before Close, so client_ is null even if closing fails and the next Connect opens a
  // new session. The old client is destroyed when this function returns.
  std::unique_ptr<ssh::Client> client = std::move(client_);
  core::Status st = client->Close();
  if (!st) {
    log_.Error("Error closing SSH connection", {F("connection_id", connection_id_), logger::Err(st.error())});
    return st;
  }
  log_.Audit("SSH connection closed",
             {F("connection_id", connection_id_), F("host", host_), F("action", "ssh_disconnect_upgrade")});
  return core::Ok();
}

// Text and status are separate results: a command that ran but failed still returns its output,
// which callers may need to see why. The text is empty when there was no connection or no session
// could be opened.
std::pair<std::string, core::Status> SSHConnection::ExecuteCommand(std::string_view command) {
  const std::string shown = SanitizeCommand(command);
  if (!client_) {
    log_.Error("SSH command execution failed - not connected",
               {F("connection_id", connection_id_), F("command", shown)});
    return {std::string(), core::Fail("not connected")};
  }
  log_.Info("Executing SSH command", {F("connection_id", connection_id_), F("command", shown)});
  log_.Audit("SSH command execution for firmware upgrade",
             {F("connection_id", connection_id_), F("host", host_), F("username", username_), F("command", shown),
              F("action", "ssh_command_upgrade")});
  const auto start = Clock::now();
  auto run = client_->Exec(command, limits_.command);
  if (!run) {
    log_.Error("Failed to create SSH session for command",
               {F("connection_id", connection_id_), F("command", shown), logger::Err(run.error())});
    return {std::string(), core::Fail(run.error())};  // "failed to create session: ..."
  }
  std::string out = std::move(run->stdout_text);
  // The two streams are joined, not interleaved: stdout "a" and stderr "b" give "a\nb". With no
  // stdout there is no leading newline. Callers that parse the text should silence stderr in the
  // command, as the model and board queries in GetDeviceInfo do.
  if (!run->stderr_text.empty()) {
    if (!out.empty()) out.push_back('\n');
    out += run->stderr_text;
  }
  if (!run->status) {
    log_.Error("SSH command execution failed",
               {F("connection_id", connection_id_), F("command", shown), logger::Err(run->status.error()),
                F("duration_ms", MillisSince(start)), F("output_length", static_cast<int64_t>(out.size()))});
  } else {
    log_.Info("SSH command executed",
              {F("connection_id", connection_id_), F("command", shown), F("duration_ms", MillisSince(start)),
               F("output_length", static_cast<int64_t>(out.size()))});
  }
  return {std::move(out), std::move(run->status)};
}

// Collects what it can: a failed query leaves its key out and the others still run, so callers
// must expect missing keys. Without a connection the map is empty.
std::map<std::string, std::string> SSHConnection::GetDeviceInfo() {
  std::map<std::string, std::string> info;
  if (!client_) return info;
  const std::pair<const char*, const char*> queries[] = {
      {"hostname", "uname -n"},
      {"os", "cat /etc/openwrt_release | grep DISTRIB_DESCRIPTION | cut -d'=' -f2 | tr -d \"'\""},
      {"model", "cat /tmp/sysinfo/model 2>/dev/null || cat /proc/device-tree/model 2>/dev/null"},
      {"board", "cat /tmp/sysinfo/board_name 2>/dev/null"},
  };
  for (const auto& [key, cmd] : queries) {
    auto [out, st] = ExecuteCommand(cmd);
    if (st) info[key] = Trim(out);
  }
  return info;
}

// The sending side of the SCP protocol: wait for the sink's zero byte, send the header, wait for
// another zero byte, send the content, then a closing zero byte. proc and fd stay the caller's to
// close. Ok means that the bytes were written out; UploadFile then looks for the file on the AP.
core::Status SSHConnection::SendFile(ssh::Process& proc, int fd, int64_t size, const std::string& name) {
  char ack = 0;
  // The sink speaks first, so nothing is written before this byte arrives. There are three ways to
  // fail: a read error, end of stream (0 bytes read), and a byte other than 0, with which scp
  // reports a problem.
  auto n = proc.Read(&ack, 1);
  if (!n) return core::Fail(core::Wrap(n.error(), "failed to read initial ack"));
  if (*n == 0) return core::Fail("failed to read initial ack: EOF");
  if (ack != 0) return core::Failf("SCP protocol error: unexpected initial response: {}", static_cast<int>(ack));
  // For example "C0644 40000 firmware-1.bin". The sink takes exactly `size` bytes as content, so
  // the number must match what the loop sends. The mode is fixed and does not follow the local
  // file.
  if (auto st = proc.Write(fmt::format("C0644 {} {}\n", size, name)); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to send file header"));
  }
  // The sink answers the header before any content is sent, so a refusal costs no transfer.
  n = proc.Read(&ack, 1);
  if (!n) return core::Fail(core::Wrap(n.error(), "failed to read header ack"));
  if (*n == 0) return core::Fail("failed to read header ack: EOF");
  if (ack != 0) return core::Failf("SCP protocol error: header rejected: {}", static_cast<int>(ack));
  std::string buf(kPiece, '\0');
  int64_t copied = 0;
  std::string failure;
  for (;;) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data came; this is no error, so the read is
    // repeated.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failure = std::strerror(errno);
      break;
    }
    if (r == 0) break;
    if (auto st = proc.Write(std::string_view(buf.data(), static_cast<size_t>(r))); !st) {
      failure = st.error().What();
      break;
    }
    // Added after the write has succeeded, so a failed piece is not counted: if the third write of
    // a 40000-byte file fails, the message says 32768 of 40000.
    copied += r;
  }
  // The byte count decides, not the error. It also catches a file whose length changed after its
  // size was taken: 40000 announced but 30000 read gives "incomplete transfer: copied 30000 of
  // 40000 bytes".
  if (copied != size) {
    if (!failure.empty()) {
      return core::Failf("failed to copy file content: {} (copied {} of {} bytes)", failure, copied, size);
    }
    return core::Failf("incomplete transfer: copied {} of {} bytes", copied, size);
  }
  // All announced bytes are out and the error came where the end of the file was expected, so it
  // is logged and the upload goes on.
  if (!failure.empty()) {
    log_.Debug("SCP copy ended with an error after the last byte",
               {F("connection_id", connection_id_), F("error", failure), F("bytes_copied", copied)});
  }
  (void)proc.Write(std::string(1, '\0'));
  return core::Ok();
}

core::Status SSHConnection::UploadFile(const std::string& local_path, const std::string& remote_path) {
  if (!client_) {
    log_.Error("File upload failed - not connected",
               {F("connection_id", connection_id_), F("local_path", local_path), F("remote_path", remote_path)});
    return core::Fail("not connected");
  }
  log_.Info("Uploading file via SSH",
            {F("connection_id", connection_id_), F("local_path", local_path), F("remote_path", remote_path)});
  log_.Audit("File upload via SSH for firmware upgrade",
             {F("connection_id", connection_id_), F("host", host_), F("username", username_),
              F("local_path", local_path), F("remote_path", remote_path), F("action", "ssh_file_upload")});
  const int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    log_.Error("Failed to open local file for upload",
               {F("connection_id", connection_id_), F("local_path", local_path), F("error", why)});
    return core::Failf("failed to open local file: {}", why);
  }
  // Closes the file on each of the returns below, early ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the very file that SendFile
  // reads.
  if (::fstat(fd, &st) != 0) {
    const std::string why = std::strerror(errno);
    log_.Error("Failed to get local file info",
               {F("connection_id", connection_id_), F("local_path", local_path), F("error", why)});
    return core::Failf("failed to stat local file: {}", why);
  }
  // This name goes into the SCP header, and the sink creates the file under it inside the target
  // directory. The last part of remote_path must therefore equal the local file name, or the check
  // at the end looks for a different file.
  std::string name = local_path;
  if (size_t s = name.find_last_of("/\\"); s != std::string::npos) name = name.substr(s + 1);
  log_.Info("Local file ready for upload",
            {F("connection_id", connection_id_), F("file_size", int64_t{st.st_size}), F("file_name", name)});

  std::string remote = remote_path;
  for (char& c : remote) {
    if (c == '\\') c = '/';
  }
  // Keeps the trailing slash: "/tmp/firmware-1.bin" gives "/tmp/". A path without a slash is
  // handed to scp whole.
  const size_t slash = remote.rfind('/');
  const std::string dir = slash == std::string::npos ? remote : remote.substr(0, slash + 1);

  // A process and not ExecuteCommand, because SendFile has to write and read in turn while scp
  // runs. It is also given a limit of its own instead of the one for commands.
  auto proc = client_->OpenProcess(limits_.upload_idle);
  if (!proc) return core::Fail(proc.error());  // "failed to create session: ..."
  if (auto s = (*proc)->Start("scp -t " + dir); !s) {
    return core::Fail(core::Wrap(s.error(), "failed to start SCP command"));
  }
  // Kept instead of returned at once, so that the remote scp is ended and its channel released
  // after a failed transfer too.
  core::Status sent = SendFile(**proc, fd, st.st_size, name);
  (void)(*proc)->CloseStdin();
  // Must come after CloseStdin: the end of input is what lets the remote scp exit. Its exit status
  // is logged but does not decide the result; that rests on `sent` and the check below.
  auto end = (*proc)->Wait();
  if (!end || *end != 0) {
    log_.Debug("Remote scp ended",
               {F("connection_id", connection_id_), F("status", end ? fmt::format("{}", *end) : end.error().What())});
  }
  // Resets the pointer inside the result and so ends the process before ExecuteCommand opens the
  // next channel.
  proc->reset();
  if (!sent) return core::Fail(core::Wrap(sent.error(), "SCP transfer failed"));

  // Both branches echo a word, so the command exits with 0 either way and the answer is in the
  // text. The upload fails on a clear "missing"; a check that could not run does not fail it. What
  // is tested is that the file exists, not its content.
  auto [out, test] = ExecuteCommand("test -f " + remote + " && echo 'exists' || echo 'missing'");
  if (test && Trim(out) == "missing") return core::Failf("uploaded file not found at {}", remote);
  return core::Ok();
}

}  // namespace qelvar::upgraders
