// Small IPv4 UDP helpers for discovery: one-datagram sends from a fresh
// socket, dotted-address parsing and masks. Any thread.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace qelvar::discovery {

// Where a send failed, for the caller's own error text.
enum class SendStage { kNone, kResolve, kDial, kSend };

// Opens a new IPv4 UDP socket aimed at ip:port from any local address, sends
// `data` as one datagram within `timeout`, and closes the socket.
core::Status SendDatagram(std::string_view ip, uint16_t port, std::string_view data, std::chrono::milliseconds timeout,
                          SendStage* stage = nullptr);

// A dotted IPv4 address in host byte order, or nullopt.
std::optional<uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(uint32_t host_order);
// The prefix length of a contiguous netmask, or nullopt.
std::optional<int> MaskBits(uint32_t mask);

// The system's text of an errno value ("connection refused").
std::string ErrnoText(int err);

}  // namespace qelvar::discovery
