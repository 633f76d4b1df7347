// The route table's machinery: every route is registered on the engine in
// table order with its guard in front of its handler, so each later feature
// adds its rows as one line each, where its group stands in the table:
//
//   t.Add("GET", "/api/v1/metrics/system", Guard::kOperator, Bind(metrics, &MetricsHandler::GetSystemMetrics));
//
// A row whose handler object was not built (an empty handler) is left out; so
// is a row whose guard is not available yet: a route is never served unguarded.
// A guarded row checks the credentials of the request head before its body is read.
// Routes take the engine's middlewares as they stand when they are added.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/http/router.h"

namespace qelvar::routes {

// Who may call a route.
enum class Guard {
  kPublic,               // no guard
  kOperator,             // AuthMiddleware: "Authorization: Bearer <access token>" of an active operator
  kOperatorSetup,        // SetupAuthMiddleware: the same, for completing the first-run setup
  kOperatorQueryToken,   // AuthMiddlewareWithQuery: query "token", else the header
  kHandlerChecksToken,   // no middleware: the WebSocket handler checks the query token before upgrading
  kDeviceKey,            // no middleware: the agent-protocol handler compares the device key
  kDeviceKeyOrOperator,  // no middleware: the handler takes the device key or an operator token
  kRegistrationSecret,   // no middleware: the registration handler compares the shared secret
};

// The guard middlewares, set once the authentication service exists, and
// their checks of the request head, run before a body is read.
struct Guards {
  http::HandlerFunc operator_token;                         // AuthMiddleware
  http::HandlerFunc setup_token;                            // SetupAuthMiddleware
  http::HandlerFunc query_token;                            // AuthMiddlewareWithQuery
  std::function<bool(http::Context&)> header_head_check{};  // of the first two
  std::function<bool(http::Context&)> query_head_check{};   // of the third
};

class RouteTable {
 public:
  RouteTable(http::Engine& engine, const Guards& guards) : engine_(engine), guards_(guards) {}

  // Registers one row now. Returns false when it was left out.
  bool Add(std::string_view method, std::string_view path, Guard guard, http::HandlerFunc handler,
           const http::RouteOptions& options = {});

  // Rows registered so far.
  size_t Count() const { return count_; }

 private:
  http::Engine& engine_;
  const Guards& guards_;
  size_t count_ = 0;
};

// A member handler of a long-lived object; empty when `object` is null.
template <class T>
http::HandlerFunc Bind(T* object, void (T::*method)(http::Context&)) {
  if (object == nullptr) return {};
  return [object, method](http::Context& c) { (object->*method)(c); };
}

}  // namespace qelvar::routes
