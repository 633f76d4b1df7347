// The engine: routes, route groups and the middleware chain.
//
// A route is a method, a path pattern and a handler chain. Patterns match the
// decoded request path segment by segment; ":name" matches one non-empty
// segment, and a fixed segment wins over a parameter in the same place. The
// trailing slash is part of the pattern. Each route captures, when it is
// registered, the middlewares of its group as they are then (the engine's own
// Use() list included), followed by its handlers. A request that matches no
// route of its method runs the engine's middlewares as they are at serving
// time, then gets a plain-text 404; a request that differs from a route of
// its method only by a trailing slash is redirected to it without any chain
// (301 for GET and HEAD, 307 otherwise). Another method never answers 405.
//
//   http::Engine engine;
//   engine.Use(RequestLogger(), Recovery());
//   engine.GET("/health", Health);
//   auto api = engine.Group("/api/v1");
//   auto devices = api.Group("/controller/device", AuthMiddleware());
//   devices.GET("/", ListDevices);
//   devices.DELETE("/cleanup", CleanupDevice);        // wins over "/:uuid/"
//   devices.GET("/:uuid/", [](http::Context& c) { c.String(200, c.Param("uuid")); });
//   api.POST("/firmware/", http::RouteOptions{.body_limit = 1u << 30, .spool_body = true}, UploadImage);
//
// Routes are registered on one thread before the server starts; afterwards the
// engine is read-only and shared by every I/O and worker thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/context.h"

namespace qelvar::http {

inline constexpr size_t kDefaultBodyLimit = size_t{16} << 20;

// Per-route transport settings; zero keeps the server's value.
struct RouteOptions {
  // Largest body accepted; a larger one is answered 413 with `too_large_body`
  // (JSON), by default {"error":"request body too large"}.
  size_t body_limit = 0;
  std::string too_large_body{};
  // Time for the whole request, head and body, from its first byte.
  std::chrono::milliseconds read_timeout{0};
  // Time for each write of the reply (each chunk of a streamed file).
  std::chrono::milliseconds write_timeout{0};
  // Receive the body into an unlinked temporary file (mapped for the handler)
  // instead of memory: for large uploads.
  bool spool_body = false;
  // A guard's check of the head alone. For a request whose body is still to
  // come, the server runs it on a worker before it reads a byte of the body:
  // true reads the body and runs the chain on the same context (the check may
  // leave its verdict there for the guard); false runs the chain at once
  // without the body, so that the guard answers, and closes the connection
  // after the reply. Not run by Engine::Serve nor for bodiless requests.
  std::function<bool(Context&)> head_check{};
  // A check of a request read whole, run by the I/O thread before the chain:
  // true runs the chain on the I/O thread too, with no hop to a worker, for a
  // request answered from memory (the check may leave what it found on the
  // context); false runs it on a worker as usual. The check and, when it says
  // true, the chain must not block. Engine::Serve runs it too.
  std::function<bool(Context&)> io_thread_check{};
};

struct RouteInfo {
  std::string method;
  std::string path;
  size_t handlers = 0;
};

class Engine;

template <class H>
concept Handler = std::constructible_from<HandlerFunc, H>;

class RouterGroup {
 public:
  // A subgroup: this group's path joined with `relative_path`, and this
  // group's middlewares followed by `middleware`.
  template <Handler... H>
  RouterGroup Group(std::string_view relative_path, H&&... middleware) const {
    return MakeGroup(relative_path, Chain(std::forward<H>(middleware)...));
  }
  // Adds middlewares for the routes registered on this group from now on.
  template <Handler... H>
  RouterGroup& Use(H&&... middleware) {
    (handlers_.emplace_back(std::forward<H>(middleware)), ...);
    return *this;
  }

  void Handle(std::string_view method, std::string_view relative_path, std::vector<HandlerFunc> handlers,
              const RouteOptions& options = {});

#define QELVAR_HTTP_METHOD(NAME)                                            \
  template <Handler... H>                                                   \
  void NAME(std::string_view path, H&&... h) {                              \
    Handle(#NAME, path, Chain(std::forward<H>(h)...));                      \
  }                                                                         \
  template <Handler... H>                                                   \
  void NAME(std::string_view path, const RouteOptions& options, H&&... h) { \
    Handle(#NAME, path, Chain(std::forward<H>(h)...), options);             \
  }
  QELVAR_HTTP_METHOD(GET)
  QELVAR_HTTP_METHOD(POST)
  QELVAR_HTTP_METHOD(PUT)
  QELVAR_HTTP_METHOD(PATCH)
  QELVAR_HTTP_METHOD(DELETE)
  QELVAR_HTTP_METHOD(HEAD)
  QELVAR_HTTP_METHOD(OPTIONS)
#undef QELVAR_HTTP_METHOD

  const std::string& BasePath() const { return base_path_; }

 protected:
  RouterGroup(Engine* engine, std::string base_path, std::vector<HandlerFunc> handlers)
      : engine_(engine), base_path_(std::move(base_path)), handlers_(std::move(handlers)) {}

  template <Handler... H>
  static std::vector<HandlerFunc> Chain(H&&... h) {
    std::vector<HandlerFunc> v;
    v.reserve(sizeof...(H));
    (v.emplace_back(std::forward<H>(h)), ...);
    return v;
  }
  RouterGroup MakeGroup(std::string_view relative_path, std::vector<HandlerFunc> middleware) const;

  Engine* engine_;
  std::string base_path_;
  std::vector<HandlerFunc> handlers_;

  friend class Engine;
};

class Engine : public RouterGroup {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Every route: methods in the order of their first route, paths in
  // registration order within a method.
  std::vector<RouteInfo> Routes() const;

  // Serves one request in-process on the calling thread, as the server would
  // (routing, redirects, the chain, 404), without a connection. For tests and
  // in-process benchmarks; WebSocket upgrades fail here. Safe from several
  // threads at once, but not while routes are still being registered.
  Response Serve(Request request);

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvar::http
