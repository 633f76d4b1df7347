// The credentials subsystem: the SSH credentials the controller logs in to
// APs with, and the browser terminal that uses them.
//
// Objects: CredentialService, the only holder of private keys in the clear
// (sealed with AES-256-GCM before they are stored, masked in every list; the
// pass phrase is installed once with SetCredentialPassphrase); SSHService,
// the terminal behind "/ws/ssh", built once by the composition root with the
// host-key file the device commands pin to.
//
// Threads: both may be called from any thread. A terminal session runs on
// threads of its own; at most SSHServiceOptions::max_sessions at once.
// Errors: a refused field or key is core::kInvalidArgument.
//
// Below: repositories, platform/ssh and platform/crypto; no other subsystem.
#pragma once

#include "internal/services/credentials/credential_service.h"
#include "internal/services/credentials/ssh_service.h"
