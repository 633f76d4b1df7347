/*
 * Turns a table row into an engine registration: Add picks the middleware and head check for the
 * guard, puts the middleware ahead of the handler and counts the row.
 */
#include "internal/api/routes/route_table.h"

namespace qelvar::routes {

bool RouteTable::Add(std::string_view method, std::string_view path, Guard guard, http::HandlerFunc handler,
                     const http::RouteOptions& options) {
  if (!handler) return false;
  std::vector<http::HandlerFunc> chain;
  const http::HandlerFunc* middleware = nullptr;
  const std::function<bool(http::Context&)>* head_check = nullptr;
  switch (guard) {
    case Guard::kOperator:
      middleware = &guards_.operator_token;
      head_check = &guards_.header_head_check;
      break;
    case Guard::kOperatorSetup:
      middleware = &guards_.setup_token;
      head_check = &guards_.header_head_check;
      break;
    case Guard::kOperatorQueryToken:
      middleware = &guards_.query_token;
      head_check = &guards_.query_head_check;
      break;
    default:
      break;
  }
  http::RouteOptions route_options = options;
  if (middleware != nullptr) {
    // `guards_` is a reference, so a guard set after the table was built serves later rows; a row
    // already left out does not come back.
    if (!*middleware) return false;
    chain.push_back(*middleware);
    if (*head_check) route_options.head_check = *head_check;
  }
  chain.push_back(std::move(handler));
  engine_.Handle(method, path, std::move(chain), route_options);
  ++count_;
  return true;
}

}  // namespace qelvar::routes
