/*
 * Registration builds one tree of path segments per method, and serving walks it. RouterGroup
 * joins the paths and copies its middlewares in front of the handlers, then Impl::Add hangs the
 * finished route on a node. Serve splits and decodes the target, and Lookup turns it into a route,
 * a redirect or neither. Run then executes the route's chain or the unmatched one. Lookup takes no
 * lock, so the trees must stop changing before threads share them; Freeze marks that point.
 */
#include "platform/http/router.h"

#include <cstdio>
#include <exception>

#include <boost/url/parse.hpp>

#include "platform/http/context_internal.h"
#include "platform/http/router_internal.h"

namespace qelvar::http {

namespace {

// Splits "/a/b/" into "a", "b", "": the empty last segment is the trailing slash.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  // No segments come back for "*", so matching ends at the root node, which holds no route because
  // joined patterns start with '/'. The path "/" gives one empty segment instead.
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Joins a group path and a relative path, keeping the relative path's trailing
// slash and collapsing repeated slashes.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base.empty() ? "/" : base);
  // The extra slash is harmless because the loop below collapses runs: "/" and "/health" make
  // "///health", then "/health".
  std::string joined = std::string(base) + "/" + std::string(relative);
  std::string out;
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.size() > 1 && out.back() == '/' && relative.back() != '/') out.pop_back();
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

// Depth-first search with backtracking. With "/cleanup" and "/:uuid/" registered, "/cleanup/"
// first enters the fixed node, finds no child for the empty last segment, and comes back to match
// the parameter with uuid=cleanup. A node that is only a prefix of longer patterns has a null
// route and counts as no match.
const Route* MatchNode(const Engine::Impl::Node& node, const std::vector<std::string_view>& segs, size_t i,
                       std::vector<std::string>& values) {
  if (i == segs.size()) return node.route;
  for (const auto& [name, child] : node.fixed) {
    if (name == segs[i]) {
      if (const Route* r = MatchNode(*child, segs, i + 1, values)) return r;
      // Add keeps fixed names unique within a node, so no later sibling can match; only the
      // parameter is left to try.
      break;
    }
  }
  if (node.param && !segs[i].empty()) {
    values.emplace_back(segs[i]);
    if (const Route* r = MatchNode(*node.param, segs, i + 1, values)) return r;
    // Takes back the value of the failed branch, so that `values` stays aligned with the
    // param_names of whichever route matches.
    values.pop_back();
  }
  return nullptr;
}

// Runs as the last handler of the unmatched chain, so engine middlewares can still act before it
// or abort ahead of it.
void NotFound(Context& c) { c.String(404, "404 page not found"); }

}  // namespace

// Yields the decoded path for matching and the raw path and query for a redirect's Location. False
// means the target is malformed, which Serve answers with 400.
bool SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query, std::string& path) {
  raw_path.clear();
  raw_query.clear();
  if (target == "*") {
    raw_path = path = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    // Absolute form, as proxies send it.
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri) return false;
    raw_path = std::string(uri->encoded_path());
    if (raw_path.empty()) raw_path = "/";
    if (uri->has_query()) raw_query = std::string(uri->encoded_query());
  } else {
    size_t q = target.find('?');
    // Without a '?', `q` is npos and substr takes the whole target. Splitting before decoding
    // keeps an escaped "%3F" inside the path.
    raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) raw_query = std::string(target.substr(q + 1));
  }
  if (raw_path.front() != '/') return false;
  return PercentDecode(raw_path, false, path);
}

// ---- RouterGroup -------------------------------------------------------------

RouterGroup RouterGroup::MakeGroup(std::string_view relative_path, std::vector<HandlerFunc> middleware) const {
  // A copy, so a later Use on this group does not reach the subgroup.
  std::vector<HandlerFunc> handlers = handlers_;
  for (auto& m : middleware) handlers.push_back(std::move(m));
  return RouterGroup(engine_, JoinPaths(base_path_, relative_path), std::move(handlers));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative_path, std::vector<HandlerFunc> handlers,
                         const RouteOptions& options) {
  std::vector<HandlerFunc> chain = handlers_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  engine_->impl().Add(method, JoinPaths(base_path_, relative_path), std::move(chain), options);
}

// ---- Engine --------------------------------------------------------------------

Engine::Engine() : RouterGroup(this, "/", {}), impl_(std::make_unique<Impl>(this)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Engine::~Engine() = default;

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& tree : impl_->trees) {
    // The handler count includes the middlewares captured from the groups.
    for (const auto& r : tree.routes) out.push_back(RouteInfo{r->method, r->pattern, r->handlers.size()});
  }
  return out;
}

Response Engine::Serve(Request request) {
  // Before the freeze the engine's middlewares may still grow; use them as they are now.
  std::vector<HandlerFunc> unmatched;
  if (!impl_->frozen) {
    unmatched = handlers_;
    unmatched.emplace_back(NotFound);
  }
  Context c(std::move(request));
  auto& s = c.impl();
  std::string raw_path;
  std::string raw_query;
  std::string path;
  if (!SplitTarget(s.req.target, raw_path, raw_query, path)) {
    Response r;
    r.status = 400;
    r.headers.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = "400 Bad Request";
    return r;
  }
  RouteMatch m = impl_->Lookup(s.req.method, path, raw_path, raw_query);
  if (!m.redirect.empty()) {
    Response r;
    r.status = m.redirect_status;
    r.headers.Set("Location", m.redirect);
    return r;
  }
  (void)impl_->CheckOnIOThread(c, m);  // the calling thread plays both
  impl_->Run(c, m, impl_->frozen ? nullptr : &unmatched);
  return c.TakeResponse();
}

void Engine::Impl::Add(std::string_view method, std::string pattern, std::vector<HandlerFunc> handlers,
                       const RouteOptions& options) {
  if (frozen) {
    std::fprintf(stderr, "http: route %.*s %s registered after the server started; ignored\n",
                 static_cast<int>(method.size()), method.data(), pattern.c_str());
    return;
  }
  Tree* tree = nullptr;
  for (auto& t : trees) {
    if (t.method == method) tree = &t;
  }
  if (tree == nullptr) {
    // Growing `trees` moves the Tree objects, but nodes below the root and routes live on the
    // heap, so pointers to them stay valid.
    trees.emplace_back();
    tree = &trees.back();
    tree->method = std::string(method);
  }
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->pattern = pattern;
  route->handlers = std::move(handlers);
  route->options = options;
  Node* node = &tree->root;
  // The segments are views into route->pattern, which must stay unchanged during the walk; the
  // nodes store their own copies.
  for (std::string_view seg : Segments(route->pattern)) {
    // A lone ":" has no name and is treated as a fixed segment.
    if (seg.size() > 1 && seg.front() == ':') {
      route->param_names.emplace_back(seg.substr(1));
      // Routes share one parameter node per level whatever they call it: "/:id/x" and "/:uuid/"
      // use the same node, and each Route keeps its own names.
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      continue;
    }
    Node* next = nullptr;
    for (auto& [name, child] : node->fixed) {
      if (name == seg) next = child.get();
    }
    if (next == nullptr) {
      node->fixed.emplace_back(std::string(seg), std::make_unique<Node>());
      next = node->fixed.back().second.get();
    }
    node = next;
  }
  // Patterns that differ only in parameter names, such as "/:a" and "/:b", end on the same node
  // and so count as duplicates.
  if (node->route != nullptr) {
    std::fprintf(stderr, "http: route %s %s is already registered; the second one is ignored\n", route->method.c_str(),
                 route->pattern.c_str());
    return;
  }
  // The node only borrows the route; the tree's `routes` owns it and also keeps the registration
  // order for Routes().
  node->route = route.get();
  tree->routes.push_back(std::move(route));
}

RouteMatch Engine::Impl::Lookup(std::string_view method, std::string_view path, std::string_view raw_path,
                                std::string_view raw_query) const {
  RouteMatch m;
  const Tree* tree = nullptr;
  for (const auto& t : trees) {
    if (t.method == method) tree = &t;
  }
  if (tree == nullptr) return m;
  m.route = MatchNode(tree->root, Segments(path), 0, m.values);
  // "/" and "*" have no variant with the slash toggled.
  if (m.route != nullptr || path.size() <= 1) return m;
  m.values.clear();
  std::string alt(path);
  if (alt.back() == '/') {
    alt.pop_back();
  } else {
    alt.push_back('/');
  }
  std::vector<std::string> ignored;
  if (MatchNode(tree->root, Segments(alt), 0, ignored) == nullptr) return m;
  // Built from the raw path so that escapes survive: "/a%20b" redirects to "/a%20b/". The slash is
  // toggled here just as in `alt`.
  std::string location(raw_path);
  if (location.size() > 1 && location.back() == '/') {
    location.pop_back();
  } else if (location.size() > 3 && (location.ends_with("%2F") || location.ends_with("%2f"))) {
    // An escaped final slash was decoded before matching, so `alt` lost it; the raw form must lose
    // all three characters, "/x%2F" becoming "/x".
    location.resize(location.size() - 3);
  } else {
    location.push_back('/');
  }
  // A Location of "//host" would leave this server.
  if (location.size() > 1 && (location[1] == '/' || location[1] == '\\')) return m;
  if (!raw_query.empty()) {
    location += '?';
    location += raw_query;
  }
  m.redirect = std::move(location);
  // 307 makes the client repeat the same method and body, which a 301 does not guarantee for a
  // POST.
  m.redirect_status = (method == "GET" || method == "HEAD") ? 301 : 307;
  return m;
}

void Engine::Impl::Freeze() {
  if (frozen) return;
  // A snapshot: middlewares added by a later Use no longer reach unmatched requests.
  unmatched = engine->handlers_;
  unmatched.emplace_back(NotFound);
  frozen = true;
}

namespace {
void SetRoute(Context& c, const Route& r, const RouteMatch& m) {
  auto& s = c.impl();
  // The context borrows these vectors from the Route, so the engine must outlive the request.
  s.handlers = &r.handlers;
  s.full_path = r.pattern;
  s.param_names = &r.param_names;
  // Once per request: the I/O thread's check and the run share one match.
  if (s.param_values.size() != m.values.size()) s.param_values = m.values;
}
}  // namespace

bool Engine::Impl::CheckOnIOThread(Context& c, const RouteMatch& m) const {
  if (m.route == nullptr || !m.route->options.io_thread_check) return false;
  // Set before the check runs, so that it can read the route's parameters.
  SetRoute(c, *m.route, m);
  try {
    return m.route->options.io_thread_check(c);
  } catch (...) {
    return false;  // the worker's chain meets the failure and answers it
  }
}

void Engine::Impl::Run(Context& c, const RouteMatch& m, const std::vector<HandlerFunc>* unmatched_chain) const {
  auto& s = c.impl();
  if (m.route != nullptr) {
    SetRoute(c, *m.route, m);
  } else {
    s.handlers = unmatched_chain != nullptr ? unmatched_chain : &unmatched;
  }
  s.index = -1;
  const char* what = nullptr;
  // Holds a copy of the message, since the exception may be gone once its catch block ends while
  // `what` is still printed below.
  std::string text;
  try {
    c.Next();
    return;
  } catch (const std::exception& e) {
    text = e.what();
    what = text.c_str();
  } catch (...) {
    what = "unknown exception";
  }
  // Nothing caught it on the way up: the request still ends with a reply.
  std::fprintf(stderr, "http: panic serving %s %s for %s: %s\n", s.req.method.c_str(), s.path.c_str(),
               c.RemoteAddr().c_str(), what);
  if (s.websocket) AbandonWebSocket(*s.websocket, "the handler failed after the upgrade");
  s.websocket.reset();
  // Drops headers set before the throw, which described a reply that will not be sent.
  s.headers.Clear();
  c.AbortWithStatus(500);
}

}  // namespace qelvar::http
