// Test-only: the pieces of a browser SSH terminal session for tests and
// benchmarks: the AP's stand-in shell (it prints a prompt, answers a few lines
// from a table and records its input; it never hands what it is sent to a
// shell), a browser tab on "/ws/ssh", and a device row to connect to.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "platform/core/uuid.h"
#include "platform/core/wait_testing.h"
#include "platform/sql/sql.h"

namespace qelvar::handlers::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kShell = R"sh(#!/bin/sh
dir='@DIR@'
drop() {
  p=$PPID
  while [ "$p" -gt 1 ]; do
    case "$(cat /proc/$p/comm)" in sshd*) kill -9 "$p"; exit 0 ;; esac
    p=$(cut -d' ' -f4 /proc/$p/stat)
  done
}
printf '$ '
while IFS= read -r line; do
  printf '%s\n' "$line" >> "$dir/shell_input.log"
  case "$line" in
    exit) exit 0 ;;
    drop) drop ;;
    "stty size") stty size ;;
    utf8) s='€€€€€€€€€€'; s="$s$s$s$s$s$s$s$s$s$s"; s="$s$s$s$s$s$s$s$s$s$s"; s="$s$s$s$s$s$s$s$s$s$s"
          printf '%s%s%s%s\n' "$s" "$s" "$s" "$s" ;;
    "echo "*) printf '%s\n' "${line#echo }" ;;
  esac
  printf '$ '
done
)sh";

// A browser's terminal tab.
struct Browser {
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};
  websocket::response_type res;
  beast::error_code last_error;
  bool timed_out = false;  // a read gave up after qelvar::testing::kEventLimit

  int Open(int port, const std::string& target) {
    beast::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
    if (ec) return 0;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    return res.result_int();
  }
  void Send(const json& frame) { SendText(frame.dump()); }
  void SendText(const std::string& text) {
    beast::error_code ec;
    ws.text(true);
    ws.write(asio::buffer(text), ec);
  }
  void Type(const std::string& text) { Send({{"type", "data"}, {"data", {{"data", text}}}}); }
  // The next frame's raw text; nullopt once the connection ended.
  std::optional<std::string> NextRaw() {
    beast::flat_buffer buf;
    bool done = false;
    ws.async_read(buf, [&](beast::error_code ec, size_t) {
      last_error = ec;
      done = true;
    });
    ioc.restart();
    ioc.run_for(qelvar::testing::kEventLimit);
    if (!done) {  // no frame in time: give up on the connection
      beast::error_code ignored;
      ws.next_layer().cancel(ignored);
      ioc.restart();
      ioc.run();
      timed_out = true;
    }
    if (last_error) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
  std::optional<json> Next() {
    auto raw = NextRaw();
    if (!raw) return std::nullopt;
    if (raw->empty() || raw->back() != '\n') return json();  // not a terminal frame
    return json::parse(*raw, nullptr, false);
  }
  // Output text up to the frame that makes it contain `want`; other frames are kept in `others`.
  std::string OutputUntil(const std::string& want, std::vector<json>* others = nullptr) {
    std::string out;
    while (out.find(want) == std::string::npos) {
      auto f = Next();
      if (!f) break;
      if ((*f)["type"] == "data") {
        out += (*f)["data"]["data"].get<std::string>();
      } else if (others != nullptr) {
        others->push_back(*f);
      }
    }
    return out;
  }
  // Reads until the connection ends; true when it ended without a close frame.
  bool DroppedWithoutCloseFrame() {
    while (NextRaw()) {
    }
    return last_error != websocket::error::closed;
  }
};

// A live device whose last IP is `ip`.
inline std::string SeedDevice(sql::Pool& pool, const std::string& name, const std::string& ip) {
  const std::string uuid = *core::NewUUID();
  auto res = pool.Exec(
      "INSERT INTO devices (uuid, organization, \"group\", name, mac_address, \"key\", last_ip, management_ip, "
      "is_deactivated, model, os, system, notes, site, firmware_version, tags, health_status, config_status, "
      "config_error_reason, config_backend, config_templates, config_context, config_config, created, modified) "
      "VALUES (?, 'default', '', ?, ?, ?, ?, NULL, 0, 'M1', 'OpenWrt', '', '', '', '1.0', 'lab', 'ok', 'pending', "
      "'', 'netjsonconfig.OpenWrt', '[]', '{}', '{}', datetime('now'), datetime('now'))",
      {uuid, name, "aa:bb:cc:" + uuid.substr(0, 2) + ":" + uuid.substr(2, 2) + ":" + uuid.substr(4, 2),
       std::string(64, 'c'), ip});
  return res ? uuid : std::string();
}

}  // namespace qelvar::handlers::testing
