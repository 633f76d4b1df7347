// Test helper for code that sends mail: a real aiosmtpd server on a free
// 127.0.0.x port (platform/mail/smtp_peer.py, run by /usr/bin/python3), its
// certificate from a CA the test makes with openssl in its own directory, and
// the mails it received. The peer is stopped by its PID. Header-only.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/crypto.h"
#include "platform/mail/test_peer.h"

namespace qelvar::services::testing {

class MailPeer {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";
  static constexpr const char* kUser = "mailer";
  static constexpr const char* kPassword = "s3cret-pw";

  // `dir` is the test's own directory; the CA, certificates and mails go there.
  explicit MailPeer(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Empty when aiosmtpd and openssl are there; else why the test must skip.
  static std::string Missing() {
    if (!Shell(std::string(kPython) + " -c 'import aiosmtpd'")) return "aiosmtpd is missing for /usr/bin/python3";
    if (!Shell("openssl version")) return "openssl is not installed";
    return "";
  }

  // mode: "starttls", "implicit", "plain" or "silent". `san` names the
  // certificate's subject ("IP:127.0.0.9", "DNS:other.example"; default the address).
  bool Start(const std::string& mode, std::string address = "", bool no_auth = false, std::string san = "") {
    host = address.empty() ? qelvar::testing::RandomLoopback() : std::move(address);
    const bool tls = mode == "starttls" || mode == "implicit";
    if (tls && !MakeCertificates(san.empty() ? "IP:" + host : san)) return false;
    const char* src = std::getenv("QELVAR_SOURCE_DIR");
    const std::filesystem::path script = std::filesystem::path(src ? src : ".") / "platform/mail/smtp_peer.py";
    // A fresh folder: a "ready" left by an earlier peer must not be taken for this one's.
    out_ = dir_ / ("mail-out-" + std::to_string(host_seq_++) + "-" + host);
    std::error_code ec;
    std::filesystem::remove_all(out_, ec);
    std::filesystem::create_directories(out_);
    // The peer takes its port itself and names it in "ready": a port chosen
    // here could be taken by another test before the peer binds it.
    std::vector<std::string> argv = {kPython,  script.string(), "--host",     host,
                                     "--out",  out_.string(),   "--mode",     mode,
                                     "--user", kUser,           "--password", kPassword};
    if (tls) {
      argv.insert(argv.end(), {"--cert", (dir_ / "server.pem").string(), "--key", (dir_ / "server.key").string()});
    }
    if (no_auth) argv.push_back("--no-auth");
    if (!process_.Start(argv, dir_ / "mail-peer.log")) return false;
    if (!qelvar::testing::WaitForPath(out_ / "ready")) return false;
    port = std::atoi(Read(out_ / "ready").c_str());
    return port > 0;
  }
  void Stop() { process_.Stop(); }

  std::string CAFile() const { return (dir_ / "ca.pem").string(); }

  // The received mails, in order: {"mail_from", "rcpt_tos", "content_b64", "tls", "authenticated"}.
  std::vector<nlohmann::json> Mails() const {
    std::vector<nlohmann::json> mails;
    for (int i = 1;; ++i) {
      const std::string text = Read(out_ / ("mail-" + std::to_string(i) + ".json"));
      if (text.empty()) return mails;
      mails.push_back(nlohmann::json::parse(text, nullptr, false));
    }
  }
  // Waits up to `limit` for the n-th mail (1-based).
  bool WaitForMail(int n, std::chrono::milliseconds limit = qelvar::testing::kEventLimit) const {
    return qelvar::testing::WaitForPath(out_ / ("mail-" + std::to_string(n) + ".json"), limit);
  }
  static std::string Content(const nlohmann::json& mail) {
    return crypto::Base64Decode(mail.value("content_b64", "")).value_or("?");
  }
  // One line per AUTH attempt: "<user> ok" or "<user> refused".
  std::string AuthLog() const { return Read(out_ / "auth.log"); }
  std::string PeerLog() const { return Read(dir_ / "mail-peer.log"); }

  std::string host;
  int port = 0;

 private:
  static bool Shell(const std::string& command) {
    return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0;
  }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool MakeCertificates(const std::string& san) {
    const std::string d = dir_.string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    if (!std::filesystem::exists(dir_ / "ca.pem") &&
        !Shell("cd " + d + " && openssl req -x509 " + ec +
               " -days 2 -subj '/CN=Mail Test CA' -keyout ca.key -out ca.pem")) {
      return false;
    }
    std::ofstream(dir_ / "san.cnf") << "subjectAltName=" << san << "\n";
    return Shell("cd " + d + " && openssl req " + ec + " -subj /CN=mail-peer -keyout server.key -out server.csr" +
                 " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2" +
                 " -extfile san.cnf -out server.pem");
  }

  std::filesystem::path dir_;
  std::filesystem::path out_;
  static inline int host_seq_ = 0;
  qelvar::testing::PeerProcess process_;
};

}  // namespace qelvar::services::testing
