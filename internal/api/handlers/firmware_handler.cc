// FirmwareHandler: thin routes over FirmwareService. Ids in paths are looked
// at only in the form this system makes them; any other text names nothing.
#include "internal/api/handlers/firmware_handler.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/api/handlers/utils.h"
#include "internal/services/firmware/firmware.h"
#include "internal/utils/client_ip.h"
#include "internal/utils/response.h"
#include "platform/core/fd.h"
#include "platform/core/json_parse.h"
#include "platform/http/codec.h"

namespace qelvar::handlers {
namespace {

using logger::F;
using nlohmann::json;

template <typename T>
void Record(http::Context& c, int status, const T& record) {
  c.JSONText(status, orm::ToJson(record));
}

// Text keys of a create body; a key of another type is a reading error.
core::Status TextKeys(const json& body, std::initializer_list<std::pair<const char*, std::string*>> keys) {
  // Goes through the keys in the order given and stops at the first wrong type, by which time
  // earlier targets are already filled. Absent and null keys leave their target as it was, and
  // keys that are not listed are ignored.
  for (const auto& [key, out] : keys) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return core::Failf("json: cannot unmarshal {} into Go struct field .{} of type string", it->type_name(), key);
    }
    *out = it->get<std::string>();
  }
  return core::Ok();
}

// Hands the whole pages of [from, to) of a mapped body back to the kernel;
// they are read again from the spool file if touched later.
void ReleasePages(const char* from, const char* to) {
  // The start is rounded up and the end down, so a page shared with neighbouring bytes is kept.
  // With 4096-byte pages, 5000 to 13000 becomes 8192 to 12288, which is one page.
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(from) + page - 1) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(to) / page * page;
  // A range without a whole page, such as 100 to 200, rounds to start 4096 and end 0 and is
  // skipped. The range must belong to an unmodified file mapping: on private anonymous memory this
  // call discards the contents and later reads give zeros.
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

// `needle` in `hay` from `from`, searched in windows whose pages are handed
// back as the search passes them; npos when absent.
size_t FindReleasing(std::string_view hay, std::string_view needle, size_t from) {
  constexpr size_t kWindow = 4 << 20;
  while (from < hay.size()) {
    // Each window reaches needle.size() bytes into the next, so a match across the border is found
    // whole. A 10-byte needle starting 3 bytes before the 4 MiB mark ends 7 bytes after it, still
    // inside this window.
    const size_t len = std::min(kWindow + needle.size(), hay.size() - from);
    const size_t at = hay.substr(from, len).find(needle);
    if (at != std::string_view::npos) return from + at;
    if (from + len >= hay.size()) break;
    const size_t next = from + kWindow;
    // Only the part before the next window is handed back; the overlap stays because the next
    // search starts there.
    ReleasePages(hay.data() + from, hay.data() + next);
    from = next;
  }
  return std::string_view::npos;
}

// Changes ASCII letters only and keeps the length, which HeaderParam relies on when it uses
// positions from the lowered copy in the original text.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// A parameter of a header value: name="value" or name=value.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  // The search runs on the lowered copy while the result is cut from the original, so a boundary
  // or file name keeps its case. The name argument itself has to be in lower case to match.
  const std::string lower = Lower(value);
  for (size_t p = lower.find(std::string(name) + "="); p != std::string::npos;
       p = lower.find(std::string(name) + "=", p + 1)) {
    // A hit counts only at the start or after a blank, tab or semicolon. In form-data;
    // filename="a.bin"; name="file" the search for name first hits the end of filename, sees the
    // letter e before it and moves on.
    if (p > 0 && lower[p - 1] != ' ' && lower[p - 1] != ';' && lower[p - 1] != '\t') continue;
    size_t v = p + name.size() + 1;
    if (v < value.size() && value[v] == '"') {
      std::string out;
      for (++v; v < value.size() && value[v] != '"'; ++v) {
        // A backslash is dropped and the character after it taken literally, so an escaped quote
        // does not end the value. If the closing quote is missing, the rest of the header becomes
        // the value.
        if (value[v] == '\\' && v + 1 < value.size()) ++v;
        out.push_back(value[v]);
      }
      return out;
    }
    const size_t end = value.find(';', v);
    // An unquoted value runs to the next semicolon or the end and loses its trailing blanks, so
    // "boundary=abc ; x=1" gives abc.
    std::string out(value.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v));
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
  }
  return std::nullopt;
}

// The parts of a multipart upload that the route reads, found without
// keeping the body resident: the "type" field and the "file" part.
struct UploadForm {
  std::string type;
  // Set only for a "file" part that carries a non-empty file name; a plain field called "file"
  // does not count.
  bool has_file = false;
  std::string filename;
  // A view into the request body, not a copy, so it is valid only as long as that body is.
  std::string_view content;
};

// Walks the parts from delimiter to delimiter and never reports an error: a body of another kind,
// or one without a boundary, gives an empty form, which UploadImage answers with its "type is
// required" reply. If the walk breaks off midway, the parts already found are kept.
UploadForm ScanUpload(const http::Context& c) {
  UploadForm form;
  const std::string_view ct = c.GetHeader("Content-Type");
  if (Lower(ct.substr(0, ct.find(';'))).find("multipart/form-data") == std::string::npos) return form;
  const auto boundary = HeaderParam(ct, "boundary");
  if (!boundary || boundary->empty()) return form;
  const std::string_view body = c.Body();
  const std::string delim = "--" + *boundary;
  // The first delimiter has to start within the first 4096 bytes. The limit allows for some text
  // before it without searching, and so loading, the whole body of a large upload that has none.
  size_t at = body.substr(0, std::min(body.size(), delim.size() + 4096)).find(delim);
  if (at == std::string_view::npos) return form;
  // The line break before a later delimiter belongs to the delimiter, so it is part of the search
  // text and does not end up as two extra bytes at the end of the image.
  const std::string next_delim = "\r\n" + delim;
  for (;;) {
    size_t p = at + delim.size();
    if (body.substr(p, 2) == "--") break;  // the closing delimiter
    if (body.substr(p, 2) != "\r\n") break;
    p += 2;
    // The headers of a part, with the blank line that ends them, must fit in 16384 bytes, or the
    // scan stops. The position found is relative to p.
    const size_t head_end = body.substr(p, std::min<size_t>(body.size() - p, 16384)).find("\r\n\r\n");
    if (head_end == std::string_view::npos) break;
    const std::string_view head = body.substr(p, head_end);
    const size_t content_at = p + head_end + 4;
    const size_t end = FindReleasing(body, next_delim, content_at);
    // A part with no delimiter after it is not taken, so an upload cut off in the middle of the
    // file counts as having no file.
    if (end == std::string_view::npos) break;
    std::optional<std::string> name, filename;
    for (size_t line = 0; line < head.size();) {
      size_t eol = head.find("\r\n", line);
      if (eol == std::string_view::npos) eol = head.size();
      const std::string_view h = head.substr(line, eol - line);
      // The header name with its colon is 20 characters long, which is why the parameters are read
      // from position 20 on.
      if (Lower(h.substr(0, 20)) == "content-disposition:") {
        name = HeaderParam(h.substr(20), "name");
        filename = HeaderParam(h.substr(20), "filename");
      }
      // Steps over the line break. For the last line eol is head.size(), so this lands past the
      // end and ends the loop.
      line = eol + 2;
    }
    const std::string_view content = body.substr(content_at, end - content_at);
    // The first non-empty "type" field and the first named "file" part win, and later ones are
    // ignored. A "type" part that has a file name is not taken as the field.
    if (name && *name == "type" && !filename && form.type.empty()) form.type = std::string(content);
    if (name && *name == "file" && filename && !filename->empty() && !form.has_file) {
      form.has_file = true;
      form.filename = *filename;
      form.content = content;
    }
    // Skips the line break that next_delim starts with, so that at again points to the dashes of a
    // delimiter, as it did before the first part.
    at = end + 2;
  }
  return form;
}

// The mapped file part straight into the image file, a window at a time and
// from the mapping itself (no copy through a stream). Hashing and writing are
// each bound by memory on a large image, so the digest runs on a thread of its
// own beside the writes and the copy takes the time of the slower one. Neither
// runs more than a few windows ahead of the other, and a window's pages go
// back to the kernel once both are past it, so a large image never stays
// resident as a whole.
upgraders::CopyResult CopyRegion(std::string_view region, int fd, const std::function<void(std::string_view)>& digest) {
  constexpr size_t kWindow = 1 << 20;
  constexpr size_t kLead = 2;  // windows one pass may run ahead of the other
  // Rounded up, so 2.5 MiB makes 3 windows, the last half full because substr stops at the end of
  // the region. An empty region makes none, and then neither pass does anything.
  const size_t windows = (region.size() + kWindow - 1) / kWindow;
  const auto window = [&](size_t i) { return region.substr(i * kWindow, kWindow); };
  // Windows each pass is done with; the writer sets its count past the end when it gives up.
  std::atomic<size_t> hashed{0}, written{0};
  const auto pass = [&](size_t i, std::atomic<size_t>& mine, const std::atomic<size_t>& other) {
    // Sequentially consistent: of two passes ending the same window, at least one sees the other.
    mine.store(i + 1);
    // Wakes the other pass if it sleeps in keep_pace; without this it could sleep on after the
    // count has moved.
    mine.notify_one();
    // A count above i means the other pass has finished window i. Both passes may see this and
    // release the same pages, and doing it twice does no harm.
    if (other.load() > i) ReleasePages(window(i).data(), window(i).data() + window(i).size());
    // The other pass releases this window when it gets here later.
  };
  // Before window i the other pass must have finished at least i - 2 windows: window 5 waits until
  // its count is 3. Testing i >= kLead first keeps the unsigned subtraction from wrapping for
  // windows 0 and 1. The count is read again after each wake, since one step may not be enough.
  const auto keep_pace = [&](size_t i, const std::atomic<size_t>& other) {
    for (size_t seen; i >= kLead && (seen = other.load(std::memory_order_acquire)) < i - kLead;) other.wait(seen);
  };
  upgraders::CopyResult r;
  {
    // Captures the counters and the digest by reference, so it has to be joined before they go
    // away. The jthread does that at the end of this block, on the failure path too.
    std::jthread hasher([&] {
      for (size_t i = 0; i < windows; ++i) {
        keep_pace(i, written);
        // Tested after the wait because the failure mark is also what ends the wait. A writer that
        // finishes normally stops at exactly windows, so the hasher still completes its last ones.
        if (written.load(std::memory_order_acquire) > windows) return;  // the copy failed
        // Called from the hasher thread alone and in window order, so the digest needs no lock but
        // must not depend on the calling thread.
        digest(window(i));
        pass(i, hashed, written);
      }
    });
    for (size_t i = 0; i < windows; ++i) {
      keep_pace(i, hashed);
      if (const int err = core::WriteAll(fd, window(i)); err != 0) {
        r.write_error = std::strerror(err);
        // One past the normal end satisfies every wait in keep_pace and also marks the failure.
        // Without it the hasher could wait for windows that will never be written, and the join
        // would hang.
        written.store(windows + 1, std::memory_order_release);
        written.notify_one();
        break;
      }
      // Counts only windows written in full, so after a failure the total leaves out whatever part
      // of the last window reached the file.
      r.bytes += static_cast<int64_t>(window(i).size());
      pass(i, written, hashed);
    }
  }  // the digest is complete (or abandoned) once the hasher is joined
  return r;
}

// Cuts at the last slash of either kind, since clients on different systems may send a path:
// "fw/ap.img" gives "ap.img". A name ending in a slash gives an empty text.
std::string BaseName(std::string_view name) {
  const size_t s = name.find_last_of("/\\");
  return std::string(s == std::string_view::npos ? name : name.substr(s + 1));
}

// Returns the last extension in lower case with its dot, so "AP.TAR.GZ" gives ".gz". A dot in a
// directory name does not count: "v1.2/image" gives an empty text, as does a name without a dot.
std::string Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return Lower(name.substr(dot));
}

}  // namespace

// Empty, malformed and non-object bodies each get their own error text, and a bare null is among
// the non-objects. Callers can therefore use find, contains and erase on the result without
// another type check.
core::Result<json> JsonObjectBody(const http::Context& c) {
  if (c.Body().empty()) return core::Fail("EOF");
  json body = core::ParseJsonOrDiscarded(c.Body());
  if (body.is_discarded()) return core::Fail("invalid character in JSON body");
  if (!body.is_object())
    return core::Fail("json: cannot unmarshal " + std::string(body.type_name()) + " into a record");
  return body;
}

FirmwareHandler::FirmwareHandler(std::shared_ptr<services::FirmwareService> service, const logger::Logger& log,
                                 int64_t max_upload_bytes)
    : service_(std::move(service)), logger_(log.WithModule("firmware_handler")), max_upload_(max_upload_bytes) {}

std::unique_ptr<FirmwareHandler> NewFirmwareHandler(std::shared_ptr<services::FirmwareService> service,
                                                    const logger::Logger& log, int64_t max_upload_bytes) {
  return std::make_unique<FirmwareHandler>(std::move(service), log, max_upload_bytes);
}

// ---------------------------------------------------------------------------
// Categories and builds

void FirmwareHandler::ListCategories(http::Context& c) {
  services::FirmwareCategoryListParams p;
  p.Page = getIntParam(c, "page", 1);
  p.PageSize = PageSizeOrDefault(c);
  p.Search = SearchParam(c);
  p.Ordering = c.Query("ordering");
  auto r = service_->ListCategories(p);
  if (!r) return Error(c, utils::FailureStatus(r.error()), utils::ReplyText(r.error()));
  c.JSONText(200, services::ListResultJson(*r));
}

void FirmwareHandler::CreateCategory(http::Context& c) {
  const std::string ip = utils::ClientIP(c);
  models::FirmwareCategory cat;
  auto body = JsonObjectBody(c);
  // A body that cannot be read and a key of the wrong type end in the same status, so one branch
  // below logs and answers both.
  core::Status read =
      body ? TextKeys(*body,
                      {{"name", &cat.Name}, {"description", &cat.Description}, {"organization", &cat.Organization}})
           : core::Status(core::Fail(body.error()));
  if (!read) {
    logger_.Warn("韌體分類創建請求驗證失敗",
                 {logger::Err(read.error()), F("client_ip", ip), F("operation", "create_firmware_category")});
    return Error(c, 400, utils::ReplyText(read.error()));
  }
  logger_.Info("開始創建韌體分類",
               {F("category_name", cat.Name), F("client_ip", ip), F("operation", "create_firmware_category")});
  if (auto st = service_->CreateCategory(cat); !st) {
    logger_.Error("韌體分類創建失敗", {logger::Err(st.error()), F("category_name", cat.Name), F("client_ip", ip),
                                       F("operation", "create_firmware_category")});
    return Error(c, utils::FailureStatus(st.error()), utils::ReplyText(st.error()));
  }
  logger_.Info("韌體分類創建成功", {F("category_id", cat.ID), F("category_name", cat.Name), F("client_ip", ip),
                                    F("operation", "create_firmware_category")});
  logger_.Audit("韌體分類創建操作", {F("category_id", cat.ID), F("category_name", cat.Name),
                                     F("action", "category_created"), F("client_ip", ip)});
  // The reply is the object handed to the service, not a fresh read; CreateBuild, by contrast,
  // reads its record back.
  Record(c, 201, cat);
}

void FirmwareHandler::GetCategory(http::Context& c) {
  const std::string id = c.Param("id");
  // Text that is not a UUID never reaches the service. The error made in its place is not shown to
  // anyone; it only leads both cases to the same 404.
  auto r =
      services::IsUUIDText(id) ? service_->GetCategory(id) : core::Result<models::FirmwareCategory>(core::Fail("no"));
  if (!r) return Error(c, 404, "Category not found");
  Record(c, 200, *r);
}

void FirmwareHandler::UpdateCategory(http::Context& c) {
  auto body = JsonObjectBody(c);
  if (!body) return Error(c, 400, utils::ReplyText(body.error()));
  // Removed so that a client sending back a whole record cannot change its identity or creation
  // time. The id in the path decides which record is updated.
  body->erase("id");
  body->erase("created_at");
  const std::string id = c.Param("id");
  if (auto st = service_->UpdateCategory(id, std::move(*body)); !st)
    return Error(c, utils::FailureStatus(st.error()), utils::ReplyText(st.error()));
  // The body has been moved into the update, so the reply comes from a new read and shows the
  // record as the service now returns it.
  auto r = service_->GetCategory(id);
  if (!r) return Error(c, utils::FailureStatus(r.error()), utils::ReplyText(r.error()));
  Record(c, 200, *r);
}

void FirmwareHandler::DeleteCategory(http::Context& c) {
  const std::string id = c.Param("id");
  const std::string ip = utils::ClientIP(c);
  logger_.Info("開始刪除韌體分類",
               {F("category_id", id), F("client_ip", ip), F("operation", "delete_firmware_category")});
  // Text that is not a UUID can name no category, so the service is not asked and the request ends
  // like a successful delete, with log, audit entry and 204.
  if (services::IsUUIDText(id)) {
    if (auto st = service_->DeleteCategory(id); !st) {
      logger_.Error("韌體分類刪除失敗", {logger::Err(st.error()), F("category_id", id), F("client_ip", ip),
                                         F("operation", "delete_firmware_category")});
      // A refused delete is answered with 400 whatever the error is, while create and update let
      // FailureStatus choose.
      return Error(c, 400, utils::ReplyText(st.error()));
    }
  }
  logger_.Info("韌體分類刪除成功",
               {F("category_id", id), F("client_ip", ip), F("operation", "delete_firmware_category")});
  logger_.Audit("韌體分類刪除操作", {F("category_id", id), F("action", "category_deleted"), F("client_ip", ip)});
  c.SetStatus(204);
}

void FirmwareHandler::ListBuilds(http::Context& c) {
  services::FirmwareBuildListParams p;
  p.Page = getIntParam(c, "page", 1);
  p.PageSize = PageSizeOrDefault(c);
  p.Search = SearchParam(c);
  p.Ordering = c.Query("ordering");
  p.CategoryID = c.Query("category");
  auto r = service_->ListBuilds(p);
  if (!r) return Error(c, utils::FailureStatus(r.error()), utils::ReplyText(r.error()));
  c.JSONText(200, services::ListResultJson(*r));
}

void FirmwareHandler::CreateBuild(http::Context& c) {
  const std::string ip = utils::ClientIP(c);
  models::FirmwareBuild b;
  auto body = JsonObjectBody(c);
  core::Status read =
      body ? TextKeys(
                 *body,
                 {{"category_id", &b.CategoryID}, {"version", &b.Version}, {"os", &b.OS}, {"changelog", &b.Changelog}})
           : core::Status(core::Fail(body.error()));
  if (!read) {
    logger_.Warn("韌體構建創建請求驗證失敗",
                 {logger::Err(read.error()), F("client_ip", ip), F("operation", "create_firmware_build")});
    return Error(c, 400, utils::ReplyText(read.error()));
  }
  logger_.Info("開始創建韌體構建",
               {F("build_version", b.Version), F("client_ip", ip), F("operation", "create_firmware_build")});
  if (auto st = service_->CreateBuild(b); !st) {
    logger_.Error("韌體構建創建失敗", {logger::Err(st.error()), F("build_version", b.Version), F("build_os", b.OS),
                                       F("client_ip", ip), F("operation", "create_firmware_build")});
    return Error(c, utils::FailureStatus(st.error()), utils::ReplyText(st.error()));
  }
  logger_.Info("韌體構建創建成功", {F("build_id", b.ID), F("build_version", b.Version), F("client_ip", ip),
                                    F("operation", "create_firmware_build")});
  logger_.Audit("韌體構建創建操作",
                {F("build_id", b.ID), F("build_version", b.Version), F("action", "build_created"), F("client_ip", ip)});
  // Read back so that the reply has what GetBuild returns and not just the fields that were sent.
  // The build is already created and audited here, so an error from this call concerns the reading
  // alone.
  auto back = service_->GetBuild(b.ID);
  if (!back) return Error(c, utils::FailureStatus(back.error()), utils::ReplyText(back.error()));
  Record(c, 201, *back);
}

void FirmwareHandler::GetBuild(http::Context& c) {
  const std::string id = c.Param("id");
  auto r = services::IsUUIDText(id) ? service_->GetBuild(id) : core::Result<models::FirmwareBuild>(core::Fail("no"));
  if (!r) return Error(c, 404, "Build not found");
  Record(c, 200, *r);
}

void FirmwareHandler::UpdateBuild(http::Context& c) {
  auto body = JsonObjectBody(c);
  if (!body) return Error(c, 400, utils::ReplyText(body.error()));
  // As for categories, the record's identity and creation time cannot be set through the body.
  body->erase("id");
  body->erase("created_at");
  const std::string id = c.Param("id");
  if (auto st = service_->UpdateBuild(id, std::move(*body)); !st)
    return Error(c, utils::FailureStatus(st.error()), utils::ReplyText(st.error()));
  auto r = service_->GetBuild(id);
  if (!r) return Error(c, utils::FailureStatus(r.error()), utils::ReplyText(r.error()));
  Record(c, 200, *r);
}

void FirmwareHandler::DeleteBuild(http::Context& c) {
  const std::string id = c.Param("id");
  const std::string ip = utils::ClientIP(c);
  logger_.Info("開始刪除韌體構建", {F("build_id", id), F("client_ip", ip), F("operation", "delete_firmware_build")});
  // Same rule as for categories: an id that is not a UUID skips the service and still gets 204.
  if (services::IsUUIDText(id)) {
    if (auto st = service_->DeleteBuild(id); !st) {
      logger_.Error("韌體構建刪除失敗", {logger::Err(st.error()), F("build_id", id), F("client_ip", ip),
                                         F("operation", "delete_firmware_build")});
      return Error(c, 400, utils::ReplyText(st.error()));
    }
  }
  logger_.Info("韌體構建刪除成功", {F("build_id", id), F("client_ip", ip), F("operation", "delete_firmware_build")});
  logger_.Audit("韌體構建刪除操作", {F("build_id", id), F("action", "build_deleted"), F("client_ip", ip)});
  c.SetStatus(204);
}

// ---------------------------------------------------------------------------
// Images

void FirmwareHandler::ListImages(http::Context& c) {
  // The build comes from the path here, whereas ListBuilds takes its category filter from the
  // query.
  auto r = service_->ListImages(getIntParam(c, "page", 1), PageSizeOrDefault(c), c.Param("id"), c.Query("type"),
                                c.Query("ordering"));
  if (!r) return Error(c, utils::FailureStatus(r.error()), utils::ReplyText(r.error()));
  c.JSONText(200, services::ListResultJson(*r));
}

void FirmwareHandler::UploadImage(http::Context& c) {
  const std::string ip = utils::ClientIP(c);
  const std::string build_id = c.Param("id");
  // The form points into the request body, so nothing large is copied by the checks below; the
  // file bytes are first copied when the service runs the callback.
  const UploadForm form = ScanUpload(c);
  const std::string& type = form.type;
  if (type.empty()) {
    logger_.Warn("韌體檔案上傳缺少類型參数",
                 {F("build_id", build_id), F("client_ip", ip), F("operation", "upload_firmware_image")});
    return Error(c, 400, "type is required");
  }
  if (!form.has_file) {
    logger_.Warn("韌體檔案上傳缺少檔案",
                 {F("build_id", build_id), F("client_ip", ip), F("operation", "upload_firmware_image")});
    return Error(c, 400, "file is required");
  }
  const std::string name = BaseName(form.filename);
  // The limit applies to the file part alone, not to the delimiters and other fields, and a file
  // of exactly the limit passes. It is tested before the service is called, so a file that is too
  // large is never written.
  if (static_cast<int64_t>(form.content.size()) > max_upload_) return Error(c, 413, "file too large");
  logger_.Info("開始上傳韌體檔案", {F("build_id", build_id), F("type", type), F("file_name", name),
                                    F("file_size", static_cast<int64_t>(form.content.size())), F("client_ip", ip),
                                    F("operation", "upload_firmware_image")});
  const std::string ext = Extension(form.filename);
  static const char* const kAccepted[] = {".bin", ".img", ".tar", ".gz", ".web", ".flash"};
  // The comparison is exact, which works because Extension returns lower case. A name without an
  // extension gives an empty text, matches nothing and is refused.
  if (std::find(std::begin(kAccepted), std::end(kAccepted), ext) == std::end(kAccepted)) {
    logger_.Warn("不支援的韌體檔案類型", {F("file_name", name), F("extension", ext), F("build_id", build_id),
                                          F("client_ip", ip), F("operation", "upload_firmware_image")});
    return Error(c, 400, "invalid file type");
  }
  const std::string_view content = form.content;
  // The service supplies the open file and the digest, and CopyRegion fills both from the body.
  // The view is captured by value but the bytes are still the request's, so the callback has to
  // run before this method returns.
  auto img = service_->UploadFirmwareImage(build_id, type, name,
                                           [content](int fd, const std::function<void(std::string_view)>& digest) {
                                             return CopyRegion(content, fd, digest);
                                           });
  if (!img) {
    logger_.Error("韌體檔案上傳失敗", {logger::Err(img.error()), F("build_id", build_id), F("file_name", name),
                                       F("client_ip", ip), F("operation", "upload_firmware_image")});
    return Error(c, utils::FailureStatus(img.error()), utils::ReplyText(img.error()));
  }
  logger_.Info("韌體檔案上傳成功", {F("image_id", img->ID), F("build_id", build_id), F("client_ip", ip),
                                    F("operation", "upload_firmware_image")});
  logger_.Audit("韌體檔案上傳操作", {F("image_id", img->ID), F("build_id", build_id), F("filename", name),
                                     F("action", "firmware_uploaded"), F("client_ip", ip)});
  Record(c, 201, *img);
}

void FirmwareHandler::GetImage(http::Context& c) {
  const std::string id = c.Param("image_id");
  auto r = services::IsUUIDText(id) ? service_->GetImage(id) : core::Result<models::FirmwareImage>(core::Fail("no"));
  if (!r) return Error(c, 404, "Image not found");
  Record(c, 200, *r);
}

void FirmwareHandler::DownloadImage(http::Context& c) {
  const std::string id = c.Param("image_id");
  auto img = services::IsUUIDText(id) ? service_->GetImage(id) : core::Result<models::FirmwareImage>(core::Fail("no"));
  if (!img) return Error(c, 404, "Image not found");
  // The record gives the download name and this call the place of the bytes. Each failing step,
  // the final send included, is answered with 404.
  auto path = service_->GetImageFile(id);
  if (!path) return Error(c, 404, utils::ReplyText(path.error()));
  c.SetHeader("Content-Description", "File Transfer");
  c.SetHeader("Content-Transfer-Encoding", "binary");
  c.SetHeader("Content-Disposition", http::AttachmentDisposition(img->FileName));
  c.SetHeader("Content-Type", "application/octet-stream");
  if (auto st = c.File(*path); !st) Error(c, 404, "firmware file not found");
}

void FirmwareHandler::DeleteImage(http::Context& c) {
  const std::string id = c.Param("image_id");
  // Used for the logs and the audit entry only; the image id alone decides what is deleted.
  const std::string build_id = c.Param("id");
  const std::string ip = utils::ClientIP(c);
  logger_.Info("開始刪除韌體檔案", {F("image_id", id), F("build_id", build_id), F("client_ip", ip),
                                    F("operation", "delete_firmware_image")});
  if (auto st = service_->DeleteImage(id); !st) {
    logger_.Error("韌體檔案刪除失敗", {logger::Err(st.error()), F("image_id", id), F("build_id", build_id),
                                       F("client_ip", ip), F("operation", "delete_firmware_image")});
    return Error(c, 400, utils::ReplyText(st.error()));
  }
  logger_.Info("韌體檔案刪除成功", {F("image_id", id), F("build_id", build_id), F("client_ip", ip),
                                    F("operation", "delete_firmware_image")});
  logger_.Audit("韌體檔案刪除操作",
                {F("image_id", id), F("build_id", build_id), F("action", "firmware_deleted"), F("client_ip", ip)});
  c.SetStatus(204);
}

void FirmwareHandler::GetDeviceFirmware(http::Context& c) {
  auto r = service_->GetDeviceFirmware(c.Param("id"));
  if (!r) return Error(c, utils::FailureStatus(r.error()), utils::ReplyText(r.error()));
  // Success and presence are separate here: the call can succeed with nothing to return, which is
  // a 404 and not a service error. Hence the two dereferences for the record itself.
  if (!*r) return Error(c, 404, "Device firmware not found");
  Record(c, 200, **r);
}

void FirmwareHandler::UpdateDeviceFirmware(http::Context& c) {
  auto body = JsonObjectBody(c);
  std::string image_id;
  core::Status read = body ? TextKeys(*body, {{"image_id", &image_id}}) : core::Status(core::Fail(body.error()));
  // Testing read first keeps a failed body from being dereferenced, and contains has to come
  // before the index, which would otherwise insert a null member. Absent and null options are both
  // accepted.
  if (read && body->contains("upgrade_options") && !(*body)["upgrade_options"].is_object() &&
      !(*body)["upgrade_options"].is_null()) {
    read = core::Fail("json: cannot unmarshal upgrade_options into an object");
  }
  // TextKeys leaves the text empty when the key is absent or null, so this one test covers those
  // cases as well as an empty string.
  if (read && image_id.empty()) {
    read = core::Fail(
        "Key: 'UpdateDeviceFirmwareRequest.ImageID' Error:Field validation for 'ImageID' failed on the 'required' tag");
  }
  if (!read) return Error(c, 400, utils::ReplyText(read.error()));
  auto r = service_->UpdateDeviceFirmware(c.Param("id"), image_id);
  if (!r) return Error(c, 400, utils::ReplyText(r.error()));
  Record(c, 200, *r);
}

}  // namespace qelvar::handlers
