// The per-request context handed along the handler chain: the request, its
// path parameters and query, body binding, a key/value store shared by the
// middlewares and the handler, the chain controls Next/Abort, and the reply.
//
// Replies are buffered: nothing reaches the connection until the whole chain
// has returned, so a middleware that resumes after Next() may still change the
// status, the headers or the body (the recovery middleware relies on it).
// A context is used by one thread at a time (the worker running its chain).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/result.h"
#include "platform/http/binding.h"
#include "platform/http/headers.h"

namespace qelvar::http {

class Context;
class WebSocket;
struct WebSocketOptions;

// A middleware or a handler. A middleware calls c.Next() to run the rest of
// the chain and may resume afterwards; one that does not call Next() still
// lets the chain go on after it returns, unless it called c.Abort().
using HandlerFunc = std::function<void(Context&)>;

// A request as the engine sees it; tests hand one to Engine::Serve.
struct Request {
  std::string method = "GET";
  std::string target = "/";  // as on the request line: path and query
  Headers headers;
  std::string body;
  std::string remote_ip = "127.0.0.1";
  uint16_t remote_port = 0;
};

// A finished reply. A file reply names the file and the byte range sent.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::string file_path;
  uint64_t file_offset = 0;
  uint64_t file_length = 0;
  bool upgraded = false;
};

// One file part of a multipart form. `content` stays valid while the request lasts.
struct UploadedFile {
  std::string field;
  std::string filename;  // the client's name without any directory part
  std::string content_type;
  Headers headers;
  std::string_view content;
  size_t Size() const { return content.size(); }
};

class Context {
 public:
  explicit Context(Request request);
  // A request whose target the caller has split already, as SplitTarget
  // splits it: its raw path, raw query and decoded path.
  Context(Request request, std::string raw_path, std::string raw_query, std::string path);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- the request
  const std::string& Method() const;
  // Percent-decoded path without the query; what routes are matched against.
  const std::string& Path() const;
  // The undecoded text after "?".
  const std::string& RawQuery() const;
  // The request target as received (path and query).
  const std::string& RequestURI() const;
  // The pattern of the matched route ("/api/v1/device/:uuid/"); empty when none matched.
  const std::string& FullPath() const;
  std::string_view GetHeader(std::string_view name) const;
  const Headers& RequestHeaders() const;
  std::string_view Body() const;
  // The declared body length; -1 when the client did not declare one.
  int64_t ContentLength() const;
  // The connection's peer (no forwarding header is looked at here).
  const std::string& RemoteIP() const;
  uint16_t RemotePort() const;
  std::string RemoteAddr() const;  // "1.2.3.4:5678" or "[::1]:5678"

  // ---- path parameters and query
  // A ":name" segment of the route; empty when the route has none of that name.
  std::string Param(std::string_view name) const;
  // First value of a query parameter; empty when absent.
  std::string Query(std::string_view name) const;
  std::optional<std::string> GetQuery(std::string_view name) const;
  // `def` replaces only a missing parameter; a present empty one stays empty.
  std::string DefaultQuery(std::string_view name, std::string def) const;
  std::vector<std::string> QueryArray(std::string_view name) const;
  const ValueMap& QueryValues() const;

  // ---- body forms (URL-encoded or multipart; the query is not read)
  std::string PostForm(std::string_view name);
  std::optional<std::string> GetPostForm(std::string_view name);
  std::string DefaultPostForm(std::string_view name, std::string def);
  const ValueMap& PostFormValues();
  // The first file part named `name`; an error when there is none or the body is no multipart form.
  core::Result<UploadedFile> FormFile(std::string_view name);
  // Writes an uploaded file to `path` (created or truncated, mode 0666 before the umask).
  core::Status SaveUploadedFile(const UploadedFile& file, const std::string& path) const;

  // ---- binding (binding.h)
  template <class T>
  core::Status ShouldBindJSON(T& out, const Binder<T>& binder) const {
    return BindJSONInto(binder, &out);
  }
  template <class T>
  core::Status ShouldBindQuery(T& out, const Binder<T>& binder) const {
    return binder.BindValues(QueryValues(), &out);
  }
  template <class T>
  core::Status ShouldBindForm(T& out, const Binder<T>& binder) {
    return BindFormInto(binder, &out);
  }
  // By Content-Type: JSON for "application/json", a form for the two form
  // types; a GET, HEAD or DELETE without a body binds the query.
  template <class T>
  core::Status ShouldBind(T& out, const Binder<T>& binder) {
    return BindAny(binder, &out);
  }
  // Any JSON document (UTF-8 checked); an empty body is an error.
  core::Status ShouldBindJSONValue(nlohmann::json& out) const;

  // ---- per-request store ("request_id", "user_id", ... set by middlewares)
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  // The text stored under `key`; empty when absent or not text.
  std::string GetString(std::string_view key) const;
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v == nullptr ? nullptr : std::any_cast<T>(v);
  }

  // ---- the chain
  void Next();
  // Stops the handlers after the current one; the ones already running resume.
  void Abort();
  bool IsAborted() const;
  // Abort with this status and an empty body (headers already set stay).
  void AbortWithStatus(int status);
  void AbortWithStatusJSON(int status, const nlohmann::json& body);
  // Errors noted along the request, for the request logger.
  void AddError(std::string text);
  const std::vector<std::string>& Errors() const;

  // ---- the reply
  void SetStatus(int status);
  // The status so far; 200 when none was set.
  int ResponseStatus() const;
  // Body bytes of the reply; -1 when nothing was written yet.
  int64_t ResponseSize() const;
  bool Written() const;
  // Sets a reply header; an empty value removes it.
  void SetHeader(std::string name, std::string value);
  void AddHeader(std::string name, std::string value);
  std::string_view ResponseHeader(std::string_view name) const;
  Headers& ResponseHeaders();
  std::string_view ResponseBody() const;

  // JSON of a parsed document: object keys in byte order ("application/json; charset=utf-8").
  void JSON(int status, const nlohmann::json& value);
  // Already-encoded JSON (records written in field order by core::JsonWriter).
  void JSONText(int status, std::string encoded);
  // "text/plain; charset=utf-8".
  void String(int status, std::string text);
  void Data(int status, std::string content_type, std::string body);
  void Redirect(int status, std::string location);
  // Streams a regular file after the chain ends, without holding a worker:
  // length, "Last-Modified", single byte ranges and If-Modified-Since /
  // If-Unmodified-Since / If-Range are honoured; a Content-Type already set is
  // kept ("application/octet-stream" otherwise). A missing file answers 404.
  // Without `follow_links` a link in the last component answers 404 too (for
  // directories whose names a client picks).
  core::Status File(const std::string& path, bool follow_links = true);
  // File with "Content-Disposition: attachment; filename=..." (see AttachmentDisposition).
  core::Status FileAttachment(const std::string& path, std::string_view filename, bool follow_links = true);
  // Checks the handshake and the origin and answers 101 once the chain ends;
  // the connection then leaves the worker pool. On failure the reply is set
  // (400 not a handshake, 403 refused origin) and an error returned.
  core::Result<std::shared_ptr<WebSocket>> UpgradeWebSocket(const WebSocketOptions& options);

  // The reply as it stands (for Engine::Serve and tests).
  Response TakeResponse();

  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  core::Status BindJSONInto(const BinderBase& binder, void* out) const;
  core::Status BindFormInto(const BinderBase& binder, void* out);
  core::Status BindAny(const BinderBase& binder, void* out);
  void ParseFormOnce();

  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvar::http
