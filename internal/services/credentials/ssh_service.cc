#include "internal/services/credentials/ssh_service.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/bounded_queue.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/http/websocket.h"
#include "platform/ssh/ssh.h"

namespace qelvar::services {
namespace {

using logger::F;
using nlohmann::json;

constexpr size_t kReadBuffer = 1024;
// Browser frames waiting for the input pump; a browser that floods past this is dropped.
constexpr size_t kInboxCapacity = 1024;
constexpr size_t kBrowserFrameLimit = 1 << 20;
constexpr size_t kAuditedCommandBytes = 200;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string Trim(std::string_view s) {
  auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string ObjectWith(std::string_view key, std::string_view text) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key(key).String(text).EndObject();
  return out;
}

// The close of a browser connection as the WebSocket library words it.
std::string CloseText(const http::WebSocketCloseInfo& info) {
  static const std::map<int, std::string_view> names = {{1000, "normal"},
                                                        {1001, "going away"},
                                                        {1002, "protocol error"},
                                                        {1003, "unsupported data"},
                                                        {1005, "no status"},
                                                        {1006, "abnormal closure"},
                                                        {1007, "invalid payload data"},
                                                        {1008, "policy violation"},
                                                        {1009, "message too big"},
                                                        {1010, "mandatory extension"},
                                                        {1011, "internal server error"},
                                                        {1015, "TLS handshake"}};
  const auto it = names.find(info.code);
  std::string text = fmt::format("websocket: close {}", info.code);
  if (it != names.end()) text += fmt::format(" ({})", it->second);
  if (!info.reason.empty()) text += ": " + info.reason;
  return text;
}

struct Inbound {
  std::string message;
  std::optional<http::WebSocketCloseInfo> close;
};

}  // namespace

namespace {

bool IsSpace(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; }

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view Unquoted(std::string_view w) {
  while (!w.empty() && (w.front() == '\'' || w.front() == '"')) w.remove_prefix(1);
  return w;
}

// scheme://user:password@host
bool UrlWithCredentials(std::string_view word) {
  const size_t scheme = word.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view rest = word.substr(scheme + 3);
  const size_t at = rest.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view userinfo = rest.substr(0, at);
  return userinfo.find('/') == std::string_view::npos && userinfo.find(':') != std::string_view::npos;
}

// Whether the (lower-case) command line carries a credential.
bool HoldsCredential(std::string_view lower) {
  for (std::string_view word : {"password", "passwd", "passphrase", "secret", "-p"}) {
    if (lower.find(word) != std::string_view::npos) return true;
  }
  const std::vector<std::string_view> words = Words(lower);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = Unquoted(words[i]);
    if (UrlWithCredentials(w)) return true;
    // -u user:password, --user user:password, --user=user:password, -uuser:password
    const bool user_flag = w == "-u" || w == "--user" || w == "--proxy-user" || w == "-U";
    if (user_flag && i + 1 < words.size() && words[i + 1].find(':') != std::string_view::npos) return true;
    if ((w.starts_with("--user=") || w.starts_with("--proxy-user=") || (w.starts_with("-u") && w.size() > 2)) &&
        w.find(':') != std::string_view::npos) {
      return true;
    }
    // uci set wireless.x.key=..., psk=...
    for (std::string_view name : {"key=", "psk="}) {
      const size_t at = w.find(name);
      if (at != std::string_view::npos && (at == 0 || w[at - 1] == '.' || w[at - 1] == '_' || w[at - 1] == '-')) {
        return true;
      }
    }
  }
  return false;
}

// The command word, past sudo and its kind.
std::string_view CommandWord(const std::vector<std::string_view>& words) {
  for (std::string_view w : words) {
    if (w == "sudo" || w == "doas" || w == "exec" || w.find('=') != std::string_view::npos) continue;
    const size_t slash = w.rfind('/');
    return slash == std::string_view::npos ? w : w.substr(slash + 1);
  }
  return {};
}

}  // namespace

std::string sanitizeCommand(std::string_view command) {
  if (HoldsCredential(Lower(command))) {
    std::string_view first = command;
    const auto space = std::find_if(first.begin(), first.end(), IsSpace);
    first = first.substr(0, static_cast<size_t>(space - first.begin()));
    return std::string(first) + " [ARGS_REDACTED]";
  }
  if (command.size() <= kAuditedCommandBytes) return std::string(command);
  return std::string(command.substr(0, kAuditedCommandBytes)) + "...";
}

std::vector<std::string> TerminalLineAudit::Feed(std::string_view input) {
  // A line longer than this is cut: what the audit shows is 200 bytes anyway.
  constexpr size_t kLineLimit = 4096;
  std::vector<std::string> out;
  for (const char ch : input) {
    const auto b = static_cast<unsigned char>(ch);
    switch (escape_) {
      case Escape::kStart:
        // ESC [ and ESC O introduce a sequence, ESC ] a string; anything else is a two-byte escape.
        escape_ = ch == '[' || ch == 'O' ? Escape::kSequence : ch == ']' ? Escape::kString : Escape::kNone;
        continue;
      case Escape::kSequence:
        if (b >= 0x40 && b <= 0x7E) escape_ = Escape::kNone;
        continue;
      case Escape::kString:
        if (b == 0x07 || b == 0x1B) escape_ = Escape::kNone;
        continue;
      case Escape::kNone:
        break;
    }
    if (ch == '\r' || ch == '\n') {
      if (std::string audited = EndLine(); !audited.empty()) out.push_back(std::move(audited));
    } else if (b == 0x1B) {
      escape_ = Escape::kStart;
    } else if (b == 0x7F || b == 0x08) {
      while (!line_.empty() && (static_cast<unsigned char>(line_.back()) & 0xC0) == 0x80) line_.pop_back();
      if (!line_.empty()) line_.pop_back();
    } else if (b == 0x03 || b == 0x15) {
      line_.clear();
    } else if (b == 0x17) {
      while (!line_.empty() && IsSpace(line_.back())) line_.pop_back();
      while (!line_.empty() && !IsSpace(line_.back())) line_.pop_back();
    } else if (b == 0x04) {
      if (line_.empty()) hide_to_eof_ = false;
    } else if (b == '\t' || b >= 0x20) {
      if (line_.size() < kLineLimit) line_.push_back(ch);
    }
  }
  return out;
}

std::string TerminalLineAudit::EndLine() {
  std::string line = std::move(line_);
  line_.clear();
  const std::string text = Trim(line);
  if (hide_to_eof_ || hidden_lines_ > 0) {
    if (hidden_lines_ > 0) --hidden_lines_;
    return text.empty() ? std::string() : std::string("[INPUT_REDACTED]");
  }
  if (text.empty()) return {};
  // Commands that go on to read a secret from the terminal: their next lines
  // are what the operator types at the prompt.
  const std::vector<std::string_view> words = Words(text);
  const std::string_view word = CommandWord(words);
  if (word == "chpasswd") {
    hide_to_eof_ = true;
  } else if (word == "passwd" || word == "htpasswd" || word == "login") {
    hidden_lines_ = 2;  // the new password and its repetition
  } else if (word == "su" || words.front() == "sudo" || words.back() == "-p" || words.back() == "-P" ||
             (word == "wpa_passphrase" && words.size() == 2)) {
    hidden_lines_ = 1;
  }
  return sanitizeCommand(text);
}

std::string EncodeTerminalFrame(std::string_view type, std::string_view encoded_data) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("type").String(type).Key("data");
  if (encoded_data.empty()) {
    w.Null();
  } else {
    w.Raw(encoded_data);
  }
  w.EndObject();
  out.push_back('\n');
  return out;
}

// One browser connection. The waiting thread owns it; the pumps share it.
struct SSHService::Session {
  std::string ID;
  std::string DeviceUUID;
  std::string UserID;
  std::string Username;
  std::string DeviceIP;
  std::string SSHUser;
  core::TimePoint StartTime{};
  std::chrono::steady_clock::time_point started{};

  std::shared_ptr<http::WebSocket> ws;
  core::BoundedQueue<Inbound> inbox{kInboxCapacity};

  std::mutex mu;  // held while the session is closed; guards shell
  std::unique_ptr<ssh::Shell> shell;
  ssh::Shell* live = nullptr;  // the shell while the pumps run; set before they start

  std::mutex end_mu;  // guards ended
  std::condition_variable end_cv;
  bool ended = false;

  // The one-shot end signal: the first caller ends the session, later ones are dropped.
  void Signal() {
    {
      std::lock_guard lock(end_mu);
      if (ended) return;
      ended = true;
    }
    end_cv.notify_all();
  }
  void WaitForEnd() {
    std::unique_lock lock(end_mu);
    end_cv.wait(lock, [&] { return ended; });
  }

  // A failed write is ignored: the connection is ending then.
  void Send(std::string_view type, std::string_view encoded_data = {}) {
    ws->SendWait(EncodeTerminalFrame(type, encoded_data));
  }
  void SendError(std::string_view message) { Send("error", ObjectWith("message", message)); }

  void Close() {
    std::lock_guard lock(mu);
    if (shell) shell->Close();
    ws->Drop();
    inbox.Close();
  }
};

SSHService::SSHService(orm::DB db, const logger::Logger& log, SSHServiceOptions options)
    : db_(db),
      devices_(repository::NewDeviceRepository(db)),
      credential_store_(repository::NewCredentialRepository(db, log)),
      options_(std::move(options)),
      main_log_(log),
      log_(log.WithModule("ssh_service")) {
  if (options_.max_sessions == 0) options_.max_sessions = 1;
}

SSHService::~SSHService() = default;

CredentialService& SSHService::Credentials() {
  std::call_once(credentials_once_,
                 [&] { credentials_ = NewCredentialService(credential_store_, devices_, main_log_); });
  return *credentials_;
}

std::shared_ptr<SSHService> NewSSHService(orm::DB db, const logger::Logger& log, SSHServiceOptions options) {
  return std::make_shared<SSHService>(db, log, std::move(options));
}

size_t SSHService::ActiveSessions() const {
  std::shared_lock lock(sessions_mu_);
  return sessions_.size();
}

void SSHService::HandleWebSocketSSH(http::Context& c) {
  auto s = std::make_shared<Session>();
  s->UserID = c.GetString("user_id");
  s->Username = c.GetString("username");
  log_.Info("SSH WebSocket upgrade request received", {F("user_id", s->UserID), F("username", s->Username)});

  // The place is taken before the upgrade: a connection over the cap is
  // answered as plain HTTP, never upgraded, and starts no thread.
  {
    std::unique_lock lock(sessions_mu_);
    if (pending_ >= options_.max_sessions) {
      lock.unlock();
      log_.Warn("Too many SSH sessions",
                {F("user_id", s->UserID), F("max_sessions", static_cast<int64_t>(options_.max_sessions))});
      c.JSON(503, {{"error", "Too many SSH sessions"}});
      return;
    }
    ++pending_;
  }
  http::WebSocketOptions o;
  o.read_limit = kBrowserFrameLimit;
  // The query token authenticates the connection, so any Origin may open it.
  o.check_origin = [](const http::Context&) { return true; };
  auto ws = c.UpgradeWebSocket(o);
  if (!ws) {
    {
      std::unique_lock lock(sessions_mu_);
      --pending_;
    }
    log_.Error("Failed to upgrade WebSocket connection", {F("error", ws.error())});
    c.JSON(400, {{"error", "Failed to upgrade connection"}});
    return;
  }
  s->ws = std::move(*ws);
  s->ID = fmt::format("ssh-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  std::weak_ptr<Session> weak = s;
  s->ws->OnMessage([weak](std::string_view message, bool) {
    auto session = weak.lock();
    if (!session) return;
    if (!session->inbox.TryPush(Inbound{std::string(message), std::nullopt})) session->ws->Drop();
  });
  s->ws->OnClose([weak](const http::WebSocketCloseInfo& info) {
    auto session = weak.lock();
    if (!session) return;
    session->inbox.TryPush(Inbound{{}, info});
    session->inbox.Close();
  });

  log_.Info("SSH WebSocket connection established", {F("session_id", s->ID), F("user_id", s->UserID)});
  std::thread([this, s]() mutable { Run(std::move(s)); }).detach();
}

void SSHService::Run(std::shared_ptr<Session> s) {
  Serve(s);
  s->Close();
  s.reset();
  std::unique_lock lock(sessions_mu_);
  --pending_;
}

void SSHService::Serve(const std::shared_ptr<Session>& s) {
  // 1. The connect frame.
  std::optional<Inbound> first = s->inbox.PopFor(options_.connect_frame_timeout);
  json frame;
  if (first && !first->close) frame = core::ParseJsonOrDiscarded(first->message);
  if (!first || first->close || !frame.is_object() || (frame.contains("type") && !frame["type"].is_string())) {
    log_.Error("Failed to read connect message",
               {F("session_id", s->ID), F("error", std::string_view(first ? "invalid frame" : "no frame in time"))});
    s->SendError("Failed to read connect message");
    return;
  }
  const std::string type = frame.value("type", "");
  if (type != "connect") {
    log_.Warn("Unexpected message type",
              {F("session_id", s->ID), F("expected", std::string_view("connect")), F("received", type)});
    s->SendError("Expected connect message");
    return;
  }
  const auto data = frame.find("data");
  const bool valid =
      data != frame.end() && data->is_object() &&
      (!data->contains("device_uuid") || (*data)["device_uuid"].is_string()) &&
      (!data->contains("credential_id") || (*data)["credential_id"].is_string() || (*data)["credential_id"].is_null());
  if (!valid) {
    log_.Error("Invalid connect message format", {F("session_id", s->ID)});
    s->SendError("Invalid connect message");
    return;
  }
  s->DeviceUUID = data->value("device_uuid", "");
  const auto named = data->find("credential_id");
  const std::string credential_id = named != data->end() && named->is_string() ? named->get<std::string>() : "";

  // 2. The device and its address.
  auto device = devices_->GetByUUID(s->DeviceUUID);
  if (!device) {
    log_.Error("Device not found",
               {F("session_id", s->ID), F("device_uuid", s->DeviceUUID), F("error", device.error())});
    s->SendError("Device not found");
    return;
  }
  if (device->LastIP.empty()) {
    log_.Error("Device IP not available", {F("session_id", s->ID), F("device_uuid", s->DeviceUUID)});
    s->SendError("Device IP not available");
    return;
  }

  // 3. The credential: the named one, else the first linked one, else the
  //    first usable active "ssh" credential among the ten newest.
  std::optional<models::AccessCredential> credential;
  if (!credential_id.empty()) {
    auto named_cred = Credentials().GetCredential(credential_id);
    if (!named_cred) {
      log_.Error("Specified credential not found",
                 {F("session_id", s->ID), F("credential_id", credential_id), F("error", named_cred.error())});
      s->SendError("Credential not found");
      return;
    }
    credential = std::move(*named_cred);
  } else {
    auto linked = credential_store_->GetDeviceCredentials(s->DeviceUUID);
    if (linked && !linked->empty()) {
      auto clear = Credentials().GetCredential(linked->front().ID);
      if (!clear) {
        log_.Error("Failed to decrypt device credential",
                   {F("session_id", s->ID), F("credential_id", linked->front().ID), F("error", clear.error())});
        s->SendError("Failed to get credential");
        return;
      }
      credential = std::move(*clear);
    } else if (auto newest = credential_store_->List(0, 10)) {
      for (const auto& candidate : newest->credentials) {
        if (candidate.Type != models::kCredentialTypeSSH || !candidate.IsActive) continue;
        if (auto clear = Credentials().GetCredential(candidate.ID)) {
          credential = std::move(*clear);
          break;
        }
      }
    }
  }
  if (!credential) {
    log_.Error("No SSH credentials available", {F("session_id", s->ID), F("device_uuid", s->DeviceUUID)});
    s->SendError("No SSH credentials available");
    return;
  }

  // 4. The session record: from here on its end is always recorded.
  s->DeviceIP = device->LastIP;
  s->SSHUser = credential->Username;
  s->StartTime = core::Now();
  s->started = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(sessions_mu_);
    sessions_[s->ID] = s;
  }
  Open(s, *device, *credential);
  Finish(s);
}

void SSHService::Open(const std::shared_ptr<Session>& s, const models::Device& device,
                      const models::AccessCredential& credential) {
  auto fail = [&](const std::string& cause) {
    log_.Error("SSH connection failed",
               {F("session_id", s->ID), F("device_uuid", s->DeviceUUID), F("device_ip", s->DeviceIP),
                F("username", credential.Username), F("error", cause)});
    s->SendError("SSH connection failed: " + cause);
  };
  auto key = ssh::ParsePrivateKey(credential.PrivateKey);
  if (!key) return fail("failed to parse private key: " + key.error().What());
  ssh::ClientOptions o;
  o.host = device.LastIP;
  o.port = credential.Port;
  o.user = credential.Username;
  o.key = std::move(*key);
  o.host_key_check = ssh::SharedKnownHosts(options_.known_hosts).For(device.UUID);
  o.connect_timeout = options_.dial_timeout;
  o.handshake_timeout = options_.handshake_timeout;
  o.keepalive_interval = options_.keepalive_interval;
  auto client = ssh::Client::Connect(o);
  if (!client) return fail("failed to dial: " + client.error().What());
  auto shell = ssh::Shell::Open(std::move(*client), ssh::PtyOptions{});
  if (!shell) return fail(shell.error().What());
  {
    std::lock_guard lock(s->mu);
    s->shell = std::move(*shell);
    s->live = s->shell.get();
  }

  log_.Info("SSH connection established", {F("session_id", s->ID), F("device_uuid", s->DeviceUUID),
                                           F("device_ip", s->DeviceIP), F("port", credential.Port)});
  log_.Audit("SSH session established",
             {F("session_id", s->ID), F("device_uuid", s->DeviceUUID), F("device_ip", s->DeviceIP),
              F("user_id", s->UserID), F("username", s->Username), F("ssh_user", credential.Username),
              F("action", std::string_view("ssh_session_open"))});
  {
    std::string connected;
    core::JsonWriter w(connected);
    w.BeginObject().Key("session_id").String(s->ID).Key("device").String(device.Name).EndObject();
    s->Send("connected", connected);
  }

  ssh::Shell* sh = s->live;
  auto output = [s, sh](bool is_stdout) {
    char buf[kReadBuffer];
    const std::string_view frame = is_stdout ? "data" : "stderr";
    for (;;) {
      auto n = is_stdout ? sh->ReadStdout(buf, sizeof buf) : sh->ReadStderr(buf, sizeof buf);
      if (!n) {
        s->SendError(fmt::format("{} error: {}", is_stdout ? "stdout" : "stderr", n.error().What()));
        break;
      }
      if (*n == 0) break;
      s->Send(frame, ObjectWith("data", std::string_view(buf, *n)));
    }
    // The end of standard error alone does not end the session.
    if (is_stdout) s->Signal();
  };
  std::vector<std::thread> pumps;
  pumps.emplace_back(output, true);
  pumps.emplace_back(output, false);
  pumps.emplace_back([this, s, sh] { Input(s, sh); });
  s->WaitForEnd();
  s->Close();
  for (auto& t : pumps) t.join();
}

void SSHService::Input(const std::shared_ptr<Session>& s, ssh::Shell* sh) {
  TerminalLineAudit audit;
  for (;;) {
    std::optional<Inbound> in = s->inbox.Pop();
    if (!in) break;
    if (in->close) {
      const http::WebSocketCloseInfo& info = *in->close;
      if (info.by_peer && info.code != 1001 && info.code != 1006) {
        log_.Error("WebSocket connection closed unexpectedly", {F("session_id", s->ID), F("error", CloseText(info))});
      }
      break;
    }
    const json frame = core::ParseJsonOrDiscarded(in->message);
    if (!frame.is_object() || (frame.contains("type") && !frame["type"].is_string())) break;
    const std::string type = frame.value("type", "");
    const auto data = frame.find("data");
    if (type == "data") {
      if (data == frame.end() || !data->is_object()) continue;
      const auto text_it = data->find("data");
      if (text_it != data->end() && !text_it->is_string() && !text_it->is_null()) continue;
      const std::string text = text_it != data->end() && text_it->is_string() ? text_it->get<std::string>() : "";
      for (const std::string& command : audit.Feed(text)) {
        log_.Audit("SSH command executed",
                   {F("session_id", s->ID), F("device_uuid", s->DeviceUUID), F("device_ip", s->DeviceIP),
                    F("user_id", s->UserID), F("username", s->Username), F("command", command),
                    F("action", std::string_view("ssh_command"))});
      }
      if (auto st = sh->Write(text); !st) {
        log_.Error("SSH stdin write error", {F("session_id", s->ID), F("error", st.error())});
        s->SendError("stdin error: " + st.error().What());
        break;
      }
    } else if (type == "resize") {
      if (data == frame.end() || !data->is_object()) continue;
      auto dimension = [&](const char* key) -> std::optional<int64_t> {
        const auto it = data->find(key);
        if (it == data->end() || it->is_null()) return 0;
        if (!it->is_number_integer()) return std::nullopt;
        const int64_t v = it->get<int64_t>();
        if (v < 0 || v > 65535) return std::nullopt;
        return v;
      };
      const auto cols = dimension("cols");
      const auto rows = dimension("rows");
      if (!cols || !rows) continue;
      log_.Debug("Terminal resize", {F("session_id", s->ID), F("cols", *cols), F("rows", *rows)});
      if (auto st = sh->Resize(static_cast<int>(*cols), static_cast<int>(*rows)); !st) {
        log_.Error("Terminal resize failed", {F("session_id", s->ID), F("error", st.error())});
        s->SendError("resize error: " + st.error().What());
      }
    } else if (type == "ping") {
      s->Send("pong");
    }
  }
  s->Signal();
}

void SSHService::Finish(const std::shared_ptr<Session>& s) {
  {
    std::unique_lock lock(sessions_mu_);
    sessions_.erase(s->ID);
  }
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s->started).count();
  log_.Info("SSH session ended", {F("session_id", s->ID), F("duration_ms", duration_ms)});
  log_.Audit("SSH session closed", {F("session_id", s->ID), F("device_uuid", s->DeviceUUID),
                                    F("device_ip", s->DeviceIP), F("user_id", s->UserID), F("username", s->Username),
                                    F("action", std::string_view("ssh_session_close")), F("duration_ms", duration_ms)});
  s->Close();
}

}  // namespace qelvar::services
