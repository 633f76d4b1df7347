// Internal: turns OpenSSL's error queue into an Error. Only .cc files of
// this folder include it.
#pragma once

#include <string>

#include <openssl/err.h>

#include "platform/core/result.h"

namespace qelvar::crypto {

// "<context>: <first queued OpenSSL reason>", clearing the queue.
inline core::Error OpenSslError(std::string context) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::Error(std::move(context));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return core::Error(context + ": " + buf);
}

}  // namespace qelvar::crypto
