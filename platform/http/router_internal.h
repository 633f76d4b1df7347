// The route table behind an Engine, shared by the engine and the server
// inside this folder only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/router.h"

namespace qelvar::http {

struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> param_names;  // in the order of their segments
  std::vector<HandlerFunc> handlers;     // group middlewares, then the route's own
  RouteOptions options;
};

struct RouteMatch {
  const Route* route = nullptr;
  std::vector<std::string> values;  // parameter values, in the order of param_names
  std::string redirect;             // a Location when only a trailing slash differs
  int redirect_status = 0;
};

struct Engine::Impl {
  struct Node {
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> fixed;
    std::unique_ptr<Node> param;
    const Route* route = nullptr;
  };
  struct Tree {
    std::string method;
    Node root;
    std::vector<std::unique_ptr<Route>> routes;
  };

  explicit Impl(Engine* e) : engine(e) {}

  void Add(std::string_view method, std::string pattern, std::vector<HandlerFunc> handlers,
           const RouteOptions& options);
  // `path` is decoded; `raw_path` and `raw_query` build a redirect's Location.
  RouteMatch Lookup(std::string_view method, std::string_view path, std::string_view raw_path,
                    std::string_view raw_query) const;
  // Fixes the chain of unmatched requests; the server calls it when it starts.
  void Freeze();
  // Runs the matched route's chain, or the unmatched chain; an exception that
  // escapes every middleware is answered 500 with an empty body.
  // `unmatched_chain` replaces the frozen one (in-process serving before the freeze).
  void Run(Context& c, const RouteMatch& m, const std::vector<HandlerFunc>* unmatched_chain = nullptr) const;
  // The matched route's io_thread_check, with the route's parameters set on
  // the context; false without a route, a check, or when the check throws.
  bool CheckOnIOThread(Context& c, const RouteMatch& m) const;

  Engine* engine;
  std::vector<Tree> trees;
  std::vector<HandlerFunc> unmatched;
  bool frozen = false;
};

}  // namespace qelvar::http
