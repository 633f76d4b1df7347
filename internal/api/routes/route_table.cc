#include "internal/api/routes/route_table.h"

namespace qelvar::routes {

bool RouteTable::Add(std::string_view method, std::string_view path, Guard guard, http::HandlerFunc handler,
                     const http::RouteOptions& options) {
  if (!handler) return false;
  std::vector<http::HandlerFunc> chain;
  const http::HandlerFunc* middleware = nullptr;
  switch (guard) {
    case Guard::kOperator: middleware = &guards_.operator_token; break;
    case Guard::kOperatorSetup: middleware = &guards_.setup_token; break;
    case Guard::kOperatorQueryToken: middleware = &guards_.query_token; break;
    default: break;
  }
  if (middleware != nullptr) {
    if (!*middleware) return false;
    chain.push_back(*middleware);
  }
  chain.push_back(std::move(handler));
  engine_.Handle(method, path, std::move(chain), options);
  ++count_;
  return true;
}

}  // namespace qelvar::routes
