/*
 * Carries one request through its handlers and collects their reply in a single heap-held state
 * object. Construction splits the target and points the body view at the request's own bytes;
 * query and form are parsed only when first asked for, then kept. Handlers run through a shared
 * position that Next advances and Abort pushes past the end. Reply methods overwrite one another
 * in memory, a file reply being held as an open descriptor plus a byte range, and TakeResponse
 * finally moves the result out.
 */
#include "platform/http/context.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/fd.h"
#include "platform/core/json_writer.h"
#include "platform/http/context_internal.h"

namespace qelvar::http {

using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// Half the maximum, not the maximum: every Next() still on the stack adds one as it unwinds, and
// the index must neither overflow nor drop below this mark.
constexpr int64_t kAbortIndex = INT64_MAX / 2;
constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

// Run before another reply replaces a file reply, so the old descriptor is not leaked and
// ResponseSize() stops reporting the file. Harmless when no file is open.
void CloseFile(Context::Impl& s) {
  if (s.file_fd >= 0) ::close(s.file_fd);
  s.file_fd = -1;
  s.file_path.clear();
  s.file_offset = 0;
  s.file_length = 0;
}

// Drops the parameters, so "application/json; charset=utf-8" compares equal to "application/json".
std::string MediaTypeOf(std::string_view content_type) {
  std::string type;
  MediaParams params;
  ParseMediaType(content_type, type, params);
  return type;
}

}  // namespace

// Views into the body, such as UploadedFile::content, end here: they point into the request or
// into the mapping released below.
Context::Impl::~Impl() {
  if (websocket) AbandonWebSocket(*websocket, "the upgrade was not answered");
  if (file_fd >= 0) ::close(file_fd);
  if (spool_map != nullptr) ::munmap(spool_map, spool_size);
  if (spool_fd >= 0) ::close(spool_fd);
}

namespace {
// The body and its declared length, as the request brings them.
void TakeBody(Context::Impl& s) {
  // A view, not a copy: req.body must stay unchanged for as long as the body, or the multipart
  // parts cut from it, are in use.
  s.body = s.req.body;
  if (!s.req.body.empty()) s.content_length = static_cast<int64_t>(s.req.body.size());
  // A header that parses as a whole overrides the size of the body held. Text such as "12x" is
  // ignored, leaving that size, or -1 for an empty body.
  if (auto cl = s.req.headers.Get("Content-Length"); !cl.empty()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc() && p == cl.data() + cl.size()) s.content_length = n;
  }
}
}  // namespace

Context::Context(Request request) : impl_(std::make_unique<Impl>(std::move(request))) {
  auto& s = *impl_;
  TakeBody(s);
  // A target that cannot be split is kept undecoded as the path, so Path() still shows what was
  // asked for.
  if (!SplitTarget(s.req.target, s.raw_path, s.raw_query, s.path)) s.path = s.req.target;
}

Context::Context(Request request, std::string raw_path, std::string raw_query, std::string path)
    : impl_(std::make_unique<Impl>(std::move(request))) {
  auto& s = *impl_;
  TakeBody(s);
  s.raw_path = std::move(raw_path);
  s.raw_query = std::move(raw_query);
  s.path = std::move(path);
}

// Defaulted here because the unique_ptr needs the complete Impl, which the public header only
// declares.
Context::~Context() = default;

// ---- the request ------------------------------------------------------------

const std::string& Context::Method() const { return impl_->req.method; }
const std::string& Context::Path() const { return impl_->path; }
const std::string& Context::RawQuery() const { return impl_->raw_query; }
const std::string& Context::RequestURI() const { return impl_->req.target; }
const std::string& Context::FullPath() const { return impl_->full_path; }
std::string_view Context::GetHeader(std::string_view name) const { return impl_->req.headers.Get(name); }
const Headers& Context::RequestHeaders() const { return impl_->req.headers; }
std::string_view Context::Body() const { return impl_->body; }
int64_t Context::ContentLength() const { return impl_->content_length; }
const std::string& Context::RemoteIP() const { return impl_->req.remote_ip; }
uint16_t Context::RemotePort() const { return impl_->req.remote_port; }

std::string Context::RemoteAddr() const {
  const auto& ip = impl_->req.remote_ip;
  // An IPv6 address has colons of its own, so brackets keep the port apart from it.
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, impl_->req.remote_port);
  return fmt::format("{}:{}", ip, impl_->req.remote_port);
}

// ---- parameters and query ----------------------------------------------------

std::string Context::Param(std::string_view name) const {
  const auto& s = *impl_;
  if (s.param_names == nullptr) return {};
  // Names and values are paired by position. The names are borrowed through a pointer and the
  // values owned here; checking both sizes keeps a shorter value list from being read past its
  // end.
  for (size_t i = 0; i < s.param_names->size() && i < s.param_values.size(); ++i) {
    if ((*s.param_names)[i] == name) return s.param_values[i];
  }
  return {};
}

const ValueMap& Context::QueryValues() const {
  auto& s = *impl_;
  // The first call parses and later ones reuse the map, so raw_query has to be final before any
  // query accessor runs.
  if (!s.query) {
    s.query.emplace();
    ParseQueryString(s.raw_query, *s.query);
  }
  return *s.query;
}

// A missing parameter and a present empty one both give ""; GetQuery() tells them apart.
std::string Context::Query(std::string_view name) const { return GetQuery(name).value_or(std::string()); }

std::optional<std::string> Context::GetQuery(std::string_view name) const {
  const auto* vs = QueryValues().Find(name);
  if (vs == nullptr || vs->empty()) return std::nullopt;
  return vs->front();
}

std::string Context::DefaultQuery(std::string_view name, std::string def) const {
  auto v = GetQuery(name);
  return v ? *v : def;
}

std::vector<std::string> Context::QueryArray(std::string_view name) const {
  const auto* vs = QueryValues().Find(name);
  return vs == nullptr ? std::vector<std::string>{} : *vs;
}

// ---- forms -------------------------------------------------------------------

void Context::ParseFormOnce() {
  auto& s = *impl_;
  if (s.form_parsed) return;
  // Set before parsing, so a malformed body is not parsed again; its error stays in form_error.
  // The body and max_fields must therefore be final before the first form access.
  s.form_parsed = true;
  std::string type;
  MediaParams params;
  if (!ParseMediaType(GetHeader("Content-Type"), type, params)) return;
  if (type == "application/x-www-form-urlencoded") {
    ParseQueryString(s.body, s.form);
  } else if (type == "multipart/form-data") {
    auto parts = ParseMultipart(s.body, MediaParam(params, "boundary"), s.max_fields);
    if (!parts) {
      s.form_error = parts.error().What();
      // Kept apart from the message so that FormFieldsOverLimit() can tell an excess of parts from
      // other malformed bodies.
      s.form_too_many = core::Is(parts.error(), kTooManyParts);
      return;
    }
    s.parts = std::move(*parts);
    for (const auto& p : s.parts) {
      // Only named parts without a file name become form values, copied out of the body. File
      // parts stay in `parts`, where FormFile() looks for them.
      if (p.filename.empty() && !p.name.empty()) s.form.Add(p.name, std::string(p.data));
    }
  }
}

std::string FormFieldsOverLimit(Context& ctx) {
  auto& s = ctx.impl();
  if (s.body.empty()) return {};
  const std::string type = MediaTypeOf(ctx.GetHeader("Content-Type"));
  if (type == "application/x-www-form-urlencoded") {
    // Counting stops one past the limit: with a limit of 1000, a body of a million pairs counts as
    // 1001 and nothing is decoded.
    if (CountQueryFields(s.body, s.max_fields) <= s.max_fields) return {};
  } else if (type == "multipart/form-data") {
    // Called for its side effect of parsing the form. A body malformed in another way passes here
    // and is reported by FormFile() or form binding.
    ctx.PostFormValues();
    if (!s.form_too_many) return {};
  } else {
    return {};
  }
  return fmt::format("too many form fields: a request may carry at most {}", s.max_fields);
}

const ValueMap& Context::PostFormValues() {
  ParseFormOnce();
  return impl_->form;
}

// A multipart body that failed to parse looks like a missing field here; only FormFile() and form
// binding return the parse error.
std::optional<std::string> Context::GetPostForm(std::string_view name) {
  const auto* vs = PostFormValues().Find(name);
  if (vs == nullptr || vs->empty()) return std::nullopt;
  return vs->front();
}

std::string Context::PostForm(std::string_view name) { return GetPostForm(name).value_or(std::string()); }

std::string Context::DefaultPostForm(std::string_view name, std::string def) {
  auto v = GetPostForm(name);
  return v ? *v : def;
}

Result<UploadedFile> Context::FormFile(std::string_view name) {
  ParseFormOnce();
  auto& s = *impl_;
  // Checked first, so a broken multipart body reports its own error instead of "no such file".
  if (!s.form_error.empty()) return Fail(s.form_error);
  if (MediaTypeOf(GetHeader("Content-Type")) != "multipart/form-data") {
    return Fail("request Content-Type isn't multipart/form-data");
  }
  for (const auto& p : s.parts) {
    if (p.name == name && !p.filename.empty()) {
      UploadedFile f;
      f.field = p.name;
      f.filename = p.filename;
      f.content_type = std::string(p.headers.Get("Content-Type"));
      f.headers = p.headers;
      // Still a view into the request body; a handler that needs the bytes after the request must
      // copy them.
      f.content = p.data;
      return f;
    }
  }
  return Fail("http: no such file");
}

Status Context::SaveUploadedFile(const UploadedFile& file, const std::string& path) const {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return core::Failf("failed to create {}: {}", path, std::strerror(errno));
  if (const int err = core::WriteAll(fd, file.content); err != 0) {
    ::close(fd);
    // Uses the code WriteAll returned, since the close() just before may have changed errno.
    return core::Failf("failed to write {}: {}", path, std::strerror(err));
  }
  // Some file systems report a delayed write error only at close, so success is not claimed before
  // it.
  if (::close(fd) != 0) return core::Failf("failed to write {}: {}", path, std::strerror(errno));
  return Ok();
}

// ---- binding -------------------------------------------------------------------

Status Context::BindJSONInto(const BinderBase& binder, void* out) const { return binder.BindJSONText(Body(), out); }

Status Context::BindFormInto(const BinderBase& binder, void* out) {
  // Body values first, then the query's, as a combined form.
  ParseFormOnce();
  if (!impl_->form_error.empty()) return Fail(core::Error(core::kInvalidArgument, impl_->form_error));
  // A copy, so that the query values added below never show up in PostForm(). Body "a=1" with
  // query "a=2" gives a the values 1, 2 in that order.
  ValueMap merged = impl_->form;
  for (const auto& [k, vs] : QueryValues().Entries()) {
    for (const auto& v : vs) merged.Add(k, v);
  }
  return binder.BindValues(merged, out);
}

Status Context::BindAny(const BinderBase& binder, void* out) {
  const std::string& m = Method();
  // A GET binds the query even when it carries a body; HEAD and DELETE do so only without one.
  if (m == "GET" || ((m == "HEAD" || m == "DELETE") && Body().empty())) return binder.BindValues(QueryValues(), out);
  if (MediaTypeOf(GetHeader("Content-Type")) == "application/json") return BindJSONInto(binder, out);
  // Any other content type lands here too. With no form parsed from the body, the query values
  // alone are bound.
  return BindFormInto(binder, out);
}

Status Context::ShouldBindJSONValue(nlohmann::json& out) const { return ParseJSONBody(Body(), out); }

// ---- store ---------------------------------------------------------------------

void Context::Set(std::string key, std::any value) {
  // A linear search that replaces in place, so a key appears at most once.
  for (auto& [k, v] : impl_->store) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  // Growing the vector can move its entries, so a pointer from Get() or GetAs() must not be kept
  // across a Set() of a new key.
  impl_->store.emplace_back(std::move(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : impl_->store) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string Context::GetString(std::string_view key) const {
  // any_cast matches exact types: text stored as std::string or const char* is found, while a
  // std::string_view gives "".
  if (const auto* s = GetAs<std::string>(key)) return *s;
  if (const auto* p = GetAs<const char*>(key)) return *p;
  return {};
}

// ---- chain ---------------------------------------------------------------------

void Context::Next() {
  auto& s = *impl_;
  if (s.handlers == nullptr) return;
  // The index starts at -1 and is shared by nested calls. With handlers A and B, the first call
  // runs A at 0; if A calls Next(), B runs at 1 and the index reaches 2, so the outer loop ends
  // without running B again. If A just returns, the outer loop runs B.
  ++s.index;
  while (s.index < static_cast<int64_t>(s.handlers->size())) {
    (*s.handlers)[static_cast<size_t>(s.index)](*this);
    ++s.index;
  }
}

void Context::Abort() { impl_->index = kAbortIndex; }
bool Context::IsAborted() const { return impl_->index >= kAbortIndex; }

void Context::AbortWithStatus(int status) {
  auto& s = *impl_;
  // Drops whatever reply was prepared, file or text. Marking it written makes ResponseSize() give
  // 0 instead of -1.
  CloseFile(s);
  s.out.clear();
  s.status = status;
  s.written = true;
  Abort();
}

void Context::AbortWithStatusJSON(int status, const nlohmann::json& body) {
  JSON(status, body);
  Abort();
}

void Context::AddError(std::string text) { impl_->errors.push_back(std::move(text)); }
const std::vector<std::string>& Context::Errors() const { return impl_->errors; }

// ---- reply ---------------------------------------------------------------------

void Context::SetStatus(int status) { impl_->status = status; }
int Context::ResponseStatus() const { return impl_->status == 0 ? 200 : impl_->status; }

int64_t Context::ResponseSize() const {
  const auto& s = *impl_;
  if (!s.written) return -1;
  // An open descriptor marks a file reply, whose size is the chosen range rather than the whole
  // file.
  return static_cast<int64_t>(s.file_fd >= 0 ? s.file_length : s.out.size());
}

bool Context::Written() const { return impl_->written; }

void Context::SetHeader(std::string name, std::string value) {
  if (value.empty()) {
    impl_->headers.Del(name);
  } else {
    impl_->headers.Set(std::move(name), std::move(value));
  }
}

void Context::AddHeader(std::string name, std::string value) { impl_->headers.Add(std::move(name), std::move(value)); }
std::string_view Context::ResponseHeader(std::string_view name) const { return impl_->headers.Get(name); }
Headers& Context::ResponseHeaders() { return impl_->headers; }
std::string_view Context::ResponseBody() const { return impl_->out; }

void Context::Data(int status, std::string content_type, std::string body) {
  auto& s = *impl_;
  CloseFile(s);
  s.status = status;
  // An empty type leaves a Content-Type set earlier in place; Redirect() relies on this to add
  // none.
  if (!content_type.empty()) s.headers.Set("Content-Type", std::move(content_type));
  s.out = std::move(body);
  s.written = true;
}

void Context::JSON(int status, const nlohmann::json& value) { Data(status, kJsonType, core::ToJson(value)); }
void Context::JSONText(int status, std::string encoded) { Data(status, kJsonType, std::move(encoded)); }
void Context::String(int status, std::string text) { Data(status, kTextType, std::move(text)); }

void Context::Redirect(int status, std::string location) {
  impl_->headers.Set("Location", std::move(location));
  Data(status, "", "");
}

namespace {

// ParseRange() fills offset and length only for kOne; kNone means the range is ignored and the
// whole file is sent.
enum class RangeResult { kNone, kOne, kUnsatisfiable };

// A single byte range of a file of `size` bytes; several ranges are answered
// with the whole file, which the protocol allows.
RangeResult ParseRange(std::string_view header, uint64_t size, uint64_t& offset, uint64_t& length) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kUnsatisfiable;
  header.remove_prefix(kPrefix.size());
  if (header.find(',') != std::string_view::npos) return RangeResult::kNone;
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  size_t dash = header.find('-');
  if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
  // Accepts digits only, to the very end of the text; an empty text, a sign, trailing characters
  // or a value beyond 64 bits fail.
  auto num = [](std::string_view t, uint64_t& v) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
  };
  std::string_view a = header.substr(0, dash);
  std::string_view b = header.substr(dash + 1);
  uint64_t start = 0;
  uint64_t end = 0;
  // "-N" asks for the last N bytes. For a file of 1000 bytes, "-200" gives offset 800 and length
  // 200, and "-5000" is cut to the whole file.
  if (a.empty()) {
    uint64_t suffix = 0;
    if (!num(b, suffix) || suffix == 0 || size == 0) return RangeResult::kUnsatisfiable;
    if (suffix > size) suffix = size;
    offset = size - suffix;
    length = suffix;
    return RangeResult::kOne;
  }
  // Also refuses every start in an empty file, which keeps size - 1 below from wrapping around.
  if (!num(a, start) || start >= size) return RangeResult::kUnsatisfiable;
  if (b.empty()) {
    end = size - 1;
  } else {
    if (!num(b, end) || end < start) return RangeResult::kUnsatisfiable;
    // An end past the file is cut, not refused: "900-5000" of 1000 bytes gives end 999 and, both
    // ends being inclusive, length 100.
    if (end >= size) end = size - 1;
  }
  offset = start;
  length = end - start + 1;
  return RangeResult::kOne;
}

}  // namespace

// An error is returned only when the file cannot be opened as a regular one, and the 403, 404 or
// 500 reply is then already set. The 304, 412 and 416 answers count as Ok. Until the descriptor is
// stored in the state at the end, each early exit has to close it.
Status Context::File(const std::string& path, bool follow_links) {
  auto& s = *impl_;
  CloseFile(s);
  // Non-blocking, so that a FIFO in place of the file cannot hold the worker.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the file examined is the one sent.
  // Directories, FIFOs and devices are treated as missing; errno is set after close(), which could
  // change it.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
    errno = ENOENT;
  }
  if (fd < 0) {
    // O_NOFOLLOW reports a link in the last component as ELOOP, which is answered like a missing
    // file.
    int err = errno == ELOOP ? ENOENT : errno;
    if (err == EACCES) {
      String(403, "403 Forbidden");
    } else if (err == ENOENT || err == ENOTDIR) {
      String(404, "404 page not found");
    } else {
      String(500, "500 Internal Server Error");
    }
    return core::Failf("open {}: {}", path, std::strerror(err));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const int64_t mtime = static_cast<int64_t>(st.st_mtime);
  if (mtime > 0) s.headers.Set("Last-Modified", FormatHttpDate(mtime));
  const bool get_or_head = s.req.method == "GET" || s.req.method == "HEAD";
  int64_t t = 0;
  // Tested before If-Modified-Since, so a failed precondition wins over a 304. A missing or
  // unreadable date skips the test.
  if (mtime > 0 && ParseHttpDate(GetHeader("If-Unmodified-Since"), t) && mtime > t) {
    ::close(fd);
    s.out.clear();
    s.status = 412;
    s.written = true;
    return Ok();
  }
  // If-None-Match takes precedence over the date in HTTP, so its mere presence turns this test
  // off.
  if (get_or_head && mtime > 0 && !s.req.headers.Has("If-None-Match") &&
      ParseHttpDate(GetHeader("If-Modified-Since"), t) && mtime <= t) {
    ::close(fd);
    s.headers.Del("Content-Type");
    s.out.clear();
    s.status = 304;
    s.written = true;
    return Ok();
  }
  if (s.headers.Get("Content-Type").empty()) s.headers.Set("Content-Type", "application/octet-stream");
  s.headers.Set("Accept-Ranges", "bytes");
  s.status = 200;
  s.file_offset = 0;
  s.file_length = size;
  std::string_view range = GetHeader("Range");
  std::string_view if_range = GetHeader("If-Range");
  bool range_applies = !range.empty() && get_or_head;
  if (range_applies && !if_range.empty()) {
    // The range holds only if the date equals the file's time exactly. An entity tag does not
    // parse as a date, so it brings the whole file with 200.
    range_applies = ParseHttpDate(if_range, t) && mtime == t;
  }
  if (range_applies) {
    uint64_t offset = 0;
    uint64_t length = 0;
    switch (ParseRange(range, size, offset, length)) {
      case RangeResult::kNone:
        break;
      case RangeResult::kOne:
        s.status = 206;
        s.file_offset = offset;
        s.file_length = length;
        // The last position is inclusive: offset 800 and length 200 of 1000 bytes read "bytes
        // 800-999/1000".
        s.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
        break;
      case RangeResult::kUnsatisfiable:
        ::close(fd);
        // Tells the client the real size, so that it can ask again with a range that fits.
        s.headers.Set("Content-Range", fmt::format("bytes */{}", size));
        String(416, "invalid range");
        return Ok();
    }
  }
  s.out.clear();
  // From here the context owns the descriptor: CloseFile() or the destructor closes it.
  s.file_fd = fd;
  s.file_path = path;
  s.written = true;
  return Ok();
}

Status Context::FileAttachment(const std::string& path, std::string_view filename, bool follow_links) {
  impl_->headers.Set("Content-Disposition", AttachmentDisposition(filename));
  auto st = File(path, follow_links);
  // The error text must not be offered as a download under the file's name.
  if (!st) impl_->headers.Del("Content-Disposition");
  return st;
}

// Call it last: headers and body are moved out, so the reply accessors no longer show them. The
// file's descriptor is not handed over; it stays open until the context ends or another reply
// replaces it.
Response Context::TakeResponse() {
  auto& s = *impl_;
  Response r;
  r.status = ResponseStatus();
  r.headers = std::move(s.headers);
  r.body = std::move(s.out);
  r.file_path = s.file_path;
  r.file_offset = s.file_offset;
  r.file_length = s.file_length;
  r.upgraded = s.websocket != nullptr;
  return r;
}

}  // namespace qelvar::http
