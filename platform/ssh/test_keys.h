// Test-only: private keys of every form, made by ssh-keygen and openssl in a
// test's own directory, with an authorized_keys file for those that log in.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/server_harness.h"

namespace qelvar::ssh::testing {

struct KeyFixture {
  const char* file;
  const char* type_name;  // what ValidatePrivateKey answers
  const char* make;       // shell commands run in the directory
  bool logs_in;           // listed in authorized_keys, accepted by sshd
};

// ssh-keygen cannot read a PKCS #8 Ed25519 key, so its public line is built by hand.
inline const std::vector<KeyFixture>& KeyFixtures() {
  static const std::vector<KeyFixture> keys = {
      {"pkcs1_rsa.pem", "rsa",
       "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.tmp"
       " && openssl pkey -in rsa8.tmp -traditional -out pkcs1_rsa.pem",
       true},
      {"pkcs8_rsa.pem", "rsa", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out pkcs8_rsa.pem", true},
      {"sec1_ec.pem", "ecdsa", "openssl ecparam -name prime256v1 -genkey -noout -out sec1_ec.pem", true},
      {"pkcs8_ec.pem", "ecdsa",
       "openssl ecparam -name secp384r1 -genkey -noout -out ec1.tmp && openssl pkey -in ec1.tmp -out pkcs8_ec.pem",
       true},
      {"openssh_ed25519", "ed25519", "ssh-keygen -q -t ed25519 -N '' -C '' -f openssh_ed25519", true},
      {"openssh_rsa", "rsa", "ssh-keygen -q -t rsa -b 2048 -N '' -C '' -f openssh_rsa", true},
      {"openssh_ecdsa", "ecdsa", "ssh-keygen -q -t ecdsa -b 521 -N '' -C '' -f openssh_ecdsa", true},
      {"pkcs8_ed25519.pem", "ed25519",
       "openssl genpkey -algorithm ed25519 -out pkcs8_ed25519.pem"
       " && { printf 'ssh-ed25519 '; { printf '\\000\\000\\000\\013ssh-ed25519\\000\\000\\000\\040';"
       " openssl pkey -in pkcs8_ed25519.pem -pubout -outform DER | tail -c 32; } | base64 -w0; echo; }"
       " > pkcs8_ed25519.pem.pub",
       true},
      {"dsa.pem", "dsa",
       "openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsap.tmp"
       " && openssl genpkey -paramfile dsap.tmp -out dsa8.tmp && openssl pkey -in dsa8.tmp -traditional -out dsa.pem",
       false},
  };
  return keys;
}

// Keys that every parser must refuse, with the parser's error.
struct BadKeyFixture {
  const char* file;
  const char* error;
  const char* make;
};

inline const std::vector<BadKeyFixture>& BadKeyFixtures() {
  static const std::vector<BadKeyFixture> keys = {
      {"openssh_protected", "ssh: this private key is passphrase protected",
       "ssh-keygen -q -t ed25519 -N 'pass phrase' -C '' -f openssh_protected"},
      {"pem_protected.pem", "ssh: this private key is passphrase protected",
       "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out r.tmp"
       " && openssl pkey -in r.tmp -traditional -aes128 -passout pass:pw -out pem_protected.pem"},
      {"pkcs8_protected.pem", "ssh: this private key is passphrase protected",
       "openssl genpkey -algorithm ed25519 -aes-128-cbc -pass pass:pw -out pkcs8_protected.pem"},
      {"x25519.pem", "ssh: unsupported key algorithm in PRIVATE KEY block",
       "openssl genpkey -algorithm x25519 -out x25519.pem"},
      {"secp256k1.pem", "ssh: unsupported key algorithm in EC PRIVATE KEY block",
       "openssl ecparam -name secp256k1 -genkey -noout -out secp256k1.pem"},
  };
  return keys;
}

// Makes every fixture in `dir` and writes `dir`/authorized_keys. False when a command failed.
inline bool MakeKeyFixtures(const std::filesystem::path& dir, std::string* failed = nullptr) {
  auto run = [&](const std::string& cmd) {
    const std::string line = "cd '" + dir.string() + "' && { " + cmd + "; } >/dev/null 2>&1";
    if (std::system(line.c_str()) == 0) return true;
    if (failed != nullptr) *failed = cmd;
    return false;
  };
  for (const auto& k : KeyFixtures()) {
    if (!run(k.make)) return false;
    if (!k.logs_in) continue;
    const std::string pub = std::string(k.file) + ".pub";
    if (!std::filesystem::exists(dir / pub) && !run("ssh-keygen -y -f " + std::string(k.file) + " > " + pub)) {
      return false;
    }
    if (!run("cat " + pub + " >> authorized_keys")) return false;
  }
  for (const auto& k : BadKeyFixtures()) {
    if (!run(k.make)) return false;
  }
  return true;
}

// The fixtures of this test binary, made on first use and removed at exit.
struct KeySet {
  tests::TempDir dir;
  std::string error;  // the command that failed, if one did
  std::string Read(const std::string& file) const { return dir.Read(file); }
};

inline const KeySet& SharedKeys() {
  static const KeySet* keys = [] {
    static KeySet set;
    if (!MakeKeyFixtures(set.dir.path(), &set.error) && set.error.empty()) set.error = "unknown";
    return &set;
  }();
  return *keys;
}

}  // namespace qelvar::ssh::testing
