// Shared by the .cc files of platform/ssh only. libssh itself stays in the
// .cc files; its key type is only declared here.
#pragma once

#include <memory>
#include <string_view>

struct ssh_key_struct;  // libssh's key, the target of its ssh_key handle

namespace qelvar::ssh::internal {

// ssh_init, once per process, before any other libssh call.
void EnsureLibssh();

struct KeyFree {
  void operator()(ssh_key_struct* k) const;
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// libssh's import of a private key from memory; null when it fails. The
// pass-phrase callback refuses, so no key ever prompts on a terminal.
KeyPtr ImportPrivateKey(std::string_view pem);

}  // namespace qelvar::ssh::internal
