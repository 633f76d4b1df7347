// The pass phrase that seals stored SSH keys. Without a configured one the
// first start keeps a random one in the data directory; a restore of the
// database needs that file beside it.
#include <sys/stat.h>

#include "internal/api/routes/routes.h"

namespace qelvar::routes {

core::Result<std::string> CredentialPassphrase(const config::Config& cfg, const std::string& data_path) {
  if (!cfg.Credentials.EncryptionPassphrase.empty()) return cfg.Credentials.EncryptionPassphrase;
  const std::string path = data_path + "/credential_passphrase";
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  auto passphrase = LoadOrCreateSecretFile(path, "credential pass phrase");
  if (!passphrase) return passphrase;
  if (!existed) RoutesLogger().Info("Credential pass phrase created", {{"path", path}});
  return passphrase;
}

}  // namespace qelvar::routes
