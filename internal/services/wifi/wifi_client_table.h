// WifiClientTable: the client table of one interface of an AP's monitoring
// report, as the Wi-Fi session engine takes it: one entry per client MAC, in
// MAC order, each holding the values the engine reads. The monitoring intake
// builds it straight from the parsed report; a table in its JSON form (an
// object from client MAC to the client's entry) is read into it by
// ReadWifiClientTable. Plain values; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qelvar::services {

struct WifiClientEntry {
  // Declared, so that a braced list of JSON pairs never reads as a table.
  WifiClientEntry() = default;

  std::string MAC;  // as reported: the session key
  // False for a JSON entry that is not an object (warned of and skipped);
  // Kind then names the value's type.
  bool IsObject = true;
  std::string_view Kind;
  // Each value is absent when the entry lacks it or holds a kind its reader
  // does not take (texts, booleans; "signal" a float; the number reader for
  // the figures and rates, the integer reader for the counters).
  std::optional<std::string> InterfaceName, SSID;
  std::optional<double> Signal;
  std::optional<double> RSSI, Noise, SNR, Quality, Bandwidth, TxRate, RxRate;
  std::optional<int64_t> TxPackets, RxPackets, RxBytes, TxBytes, ConnectedTime;
  std::optional<std::string> WirelessStandard;  // may be empty
  std::optional<bool> HT, VHT, HE, WMM, WDS, WPS;
  std::optional<std::string> Vendor;
  // The JSON entry this was read from, or null. With one, the session's
  // ClientInfo takes its keys that have no field of their own, values as
  // they are; without, it takes Vendor, the six flags and WirelessStandard.
  // Valid only while the JSON table lives (within UpdateWifiClients).
  const nlohmann::json* Source = nullptr;

  bool operator==(const WifiClientEntry&) const = default;
};

using WifiClientTable = std::vector<WifiClientEntry>;

// A JSON table read into entries: an object gives one entry per member (in
// key order, so MAC order); anything else an empty table.
WifiClientTable ReadWifiClientTable(const nlohmann::json& clients);

}  // namespace qelvar::services
