// One UDP request and its reply: a datagram to an IPv4 address on a
// connected socket (so only the peer's own address and port can answer),
// then at most one datagram back. Every step is bounded; the socket is
// closed on every path. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace qelvar::services {

// The step that failed; the error's text is the system's cause.
inline constexpr core::ErrorKind kUdpResolve{"resolve"};
inline constexpr core::ErrorKind kUdpConnect{"connect"};
inline constexpr core::ErrorKind kUdpSend{"send"};

struct UdpExchangeOptions {
  std::chrono::milliseconds total{std::chrono::seconds(5)};  // every socket operation together
  std::chrono::milliseconds read{std::chrono::seconds(3)};   // the wait for the reply, from the send on
  size_t max_reply = 1024;                                   // bytes read of the reply
};

struct UdpReply {
  // Absent when nothing came before the deadline or the read failed (for
  // example the peer's port is closed); an empty datagram is an empty text.
  std::optional<std::string> data;
};

// `ipv4` must be a numeric address: nothing is looked up by name.
core::Result<UdpReply> UdpRequestReply(std::string_view ipv4, int port, std::string_view payload,
                                       const UdpExchangeOptions& options = {});

}  // namespace qelvar::services
