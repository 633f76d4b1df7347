#include "pkg/config/config_converter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>

#include <nlohmann/json.hpp>

#include "pkg/netjson/document.h"
#include "pkg/netjson/uci_converter.h"
#include "platform/archive/gzip.h"
#include "platform/archive/tar_writer.h"
#include "platform/core/json_writer.h"

namespace qelvar::pkgconfig {
namespace {

using json = nlohmann::json;
using core::Result;
using core::Status;
using logger::F;

constexpr int64_t kDefaultMode = 0644;
constexpr int64_t kMaxMode = 07777;
constexpr size_t kPreviewBytes = 200;
constexpr size_t kTarReserve = 64 * 1024;     // one allocation for a typical archive
constexpr size_t kTarKept = 1 << 20;          // a larger tar buffer is given back after use
constexpr size_t kDocumentKept = 256 * 1024;  // the text size of a document kept for the next read

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// One of the four UCI files: which sections it keeps.
struct SectionFilter {
  std::initializer_list<std::string_view> starts;  // lines that open a kept section
  // "config " lines containing one of these do not close a kept section.
  std::initializer_list<std::string_view> exceptions;
};

struct UCIFile {
  std::string_view name;
  SectionFilter filter;
};

// In the order in which they are written, indexed by UCIFileIndex. Every
// start line begins "config ".
enum UCIFileIndex : size_t { kSystemFile, kNetworkFile, kWirelessFile, kMonitoringFile };
const UCIFile kUCIFiles[] = {
    {"system", {{"config system", "config timeserver"}, {}}},
    {"network",
     {{"config interface", "config route", "config switch", "config device"}, {"interface", "route", "switch"}}},
    {"wireless", {{"config wifi-device", "config wifi-iface"}, {"wifi"}}},
    {"openwisp-monitoring", {{"config monitoring"}, {}}},
};
constexpr size_t kUCIFileCount = std::size(kUCIFiles);

using UCIFileTexts = std::array<std::string, kUCIFileCount>;

// The text of each UCI file out of the document's UCI text, in one pass over
// its lines, into `out` (emptied first).
void FilterSections(std::string_view text, UCIFileTexts& out) {
  std::array<bool, kUCIFileCount> keeping{};
  for (auto& o : out) {
    o.clear();
    o.reserve(text.size());
  }
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;

    // Option and list lines begin with a tab: they neither open nor close a
    // section (no start, "package " or "config " does), so only a file in a
    // kept section takes them. The kind of line is told once for all four
    // files; every start line is a "config " line.
    const bool section_line = !line.empty() && line.front() != '\t';
    const bool config_line = section_line && StartsWith(line, "config ");
    const bool package_line = section_line && !config_line && StartsWith(line, "package ");
    for (size_t f = 0; f < kUCIFileCount; ++f) {
      const SectionFilter& filter = kUCIFiles[f].filter;
      bool starts = false;
      if (section_line) {
        if (config_line) {
          for (auto s : filter.starts) starts = starts || StartsWith(line, s);
        }
        if (starts) {
          keeping[f] = true;
        } else if (package_line) {
          keeping[f] = false;
          continue;
        } else if (config_line) {
          bool exception = false;
          for (auto e : filter.exceptions) exception = exception || line.find(e) != std::string_view::npos;
          if (!exception) {
            keeping[f] = false;
            continue;
          }
        }
      }
      if (starts || (keeping[f] && !line.empty())) {
        out[f].append(line);
        out[f].push_back('\n');
      }
    }
  }
}

// The indented form core::ToIndentedJson writes for a value, made from the
// compact text core::ToJson writes for it, appended to `out`: the same
// tokens, with a line break and indentation after each opening bracket and
// comma and before each closing bracket of a container that is not empty,
// and ": " after each key. The bytes between two of those places are copied
// whole, straight into room made in `out`.
void AppendIndentedJson(std::string& out, std::string_view compact, size_t indent) {
  static constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> special{};
    for (unsigned char c : std::string_view("\"{}[],:")) special[c] = true;
    return special;
  }();
  const char* p = compact.data();
  const char* const end = p + compact.size();
  const size_t start = out.size();
  out.resize(start + compact.size() * 2 + 64);
  char* w = out.data() + start;
  size_t depth = 0;
  // Room for `n` more bytes at w.
  auto room = [&](size_t n) {
    const size_t used = static_cast<size_t>(w - out.data());
    if (out.size() - used < n) {
      out.resize(std::max(out.size() * 2, used + n));
      w = out.data() + used;
    }
  };
  const char* run = p;  // the first byte not yet copied
  auto copy_run = [&] {
    const size_t n = static_cast<size_t>(p - run);
    room(n + 2);
    std::memcpy(w, run, n);
    w += n;
  };
  auto new_line = [&] {
    room(1 + depth * indent + 1);
    *w++ = '\n';
    std::memset(w, ' ', depth * indent);
    w += depth * indent;
  };
  while (p < end) {
    const char c = *p;
    if (!kSpecial[static_cast<unsigned char>(c)]) {
      ++p;
      continue;
    }
    if (c == '"') {
      // A text is copied with the run: on to its closing quote, the first
      // one no backslash escapes.
      const char* const open = p;
      while (true) {
        const char* quote = static_cast<const char*>(std::memchr(p + 1, '"', static_cast<size_t>(end - p - 1)));
        if (quote == nullptr) {
          p = end;
          break;
        }
        // Escaped when an odd number of backslashes stands before it.
        const char* slash = quote;
        while (slash - 1 > open && slash[-1] == '\\') --slash;
        p = quote;
        if ((quote - slash) % 2 == 0) {
          ++p;
          break;
        }
      }
      continue;
    }
    copy_run();
    switch (c) {
      case '{':
      case '[':
        *w++ = c;
        if (p + 1 < end && (p[1] == '}' || p[1] == ']')) {
          *w++ = *++p;
          break;
        }
        ++depth;
        new_line();
        break;
      case '}':
      case ']':
        --depth;
        new_line();
        *w++ = c;
        break;
      case ',':
        *w++ = ',';
        new_line();
        break;
      default:  // ':'
        *w++ = ':';
        *w++ = ' ';
        break;
    }
    run = ++p;
  }
  copy_run();
  out.resize(static_cast<size_t>(w - out.data()));
}

// The first bytes of a document that failed to parse, with the contents of
// its texts hidden (keys stay): the document may hold passwords and keys.
std::string MaskedPreview(std::string_view text) {
  std::string_view head = text.substr(0, kPreviewBytes);
  std::string out;
  size_t i = 0;
  while (i < head.size()) {
    if (head[i] != '"') {
      out.push_back(head[i++]);
      continue;
    }
    size_t close = i + 1;
    while (close < head.size() && head[close] != '"') close += head[close] == '\\' ? 2 : 1;
    size_t next = std::min(close + 1, head.size());
    while (next < head.size() && (head[next] == ' ' || head[next] == '\t' || head[next] == '\n' || head[next] == '\r'))
      ++next;
    bool is_key = close < head.size() && next < head.size() && head[next] == ':';
    if (is_key) {
      out.append(head.substr(i, close + 1 - i));
    } else {
      out.append("\"***\"");
    }
    i = std::min(close + 1, head.size());
  }
  return out;
}

// Why a custom file's path cannot become an entry inside the archive's tree,
// or "" when it can. `name` is the path with its one leading "/" removed.
std::string_view UnsafePathReason(std::string_view name) {
  if (name.empty()) return "empty path";
  if (name.front() == '/') return "absolute path";
  if (name.back() == '/') return "path ends in \"/\"";
  if (name.find("//") != std::string_view::npos) return "path contains \"//\"";
  if (name.find('\0') != std::string_view::npos) return "path contains NUL";
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return "path has a \"..\" component";
    start = end + 1;
  }
  return "";
}

// The file element as logged: its contents shown by length only.
json LoggedFileData(const json& element) {
  json shown = element;
  if (auto it = shown.find("contents"); it != shown.end() && it->is_string()) {
    *it = "[" + std::to_string(it->get_ref<const std::string&>().size()) + " bytes]";
  }
  return shown;
}

class ArchiveBuilder {
 public:
  ArchiveBuilder(const logger::Logger& log, const std::string& password, std::string_view device_name)
      : log_(log),
        password_(password),
        device_name_(device_name),
        uci_files_(ThreadUCIFiles()),
        tar_bytes_(ThreadTarBuffer()),
        tar_(tar_bytes_) {
    for (auto& text : uci_files_) text.clear();
    tar_bytes_.clear();
    tar_bytes_.reserve(kTarReserve);
  }
  ~ArchiveBuilder() {
    for (auto& text : uci_files_) {
      if (text.capacity() > kTarKept) std::string().swap(text);
    }
    if (tar_bytes_.capacity() > kTarKept) std::string().swap(tar_bytes_);
  }
  ArchiveBuilder(const ArchiveBuilder&) = delete;
  ArchiveBuilder& operator=(const ArchiveBuilder&) = delete;

  // The document's UCI text, made once for the four UCI files. It equals the
  // text of each file's own sub-document as far as that file's filter keeps
  // it: every section type lives in one package, a package line closes the
  // sections before it, and the keys each file leaves out here are left out
  // for all (custom files, a "general" or "ntp" that is no object, a null
  // "openwisp-monitoring").
  Status ConvertDocument(const json& doc) {
    std::vector<std::string> keys;
    for (const char* key : {"general", "ntp"}) {
      if (auto it = doc.find(key); it != doc.end() && it->is_object()) keys.push_back(key);
    }
    for (const char* key : {"interfaces", "dns_servers", "dns_search", "radios"}) {
      if (doc.contains(key)) keys.push_back(key);
    }
    if (auto it = doc.find("openwisp-monitoring"); it != doc.end() && !it->is_null()) keys.push_back(it.key());
    auto uci = netjson::NewUCIConverter(password_).ConvertKeys(doc, keys);
    if (!uci) {
      log_.Error("Failed to convert system config to UCI", {logger::Err(uci.error())});
      return core::Fail(core::Wrap(uci.error(), "failed to convert system config"));
    }
    FilterSections(*uci, uci_files_);
    return core::Ok();
  }

  Status AddSystemConfig(const json&) { return AddUCIFile(kSystemFile); }
  Status AddNetworkConfig(const json&) { return AddUCIFile(kNetworkFile); }
  Status AddWirelessConfig(const json&) { return AddUCIFile(kWirelessFile); }

  Status AddMonitoringConfig(const json& doc) {
    auto it = doc.find("openwisp-monitoring");
    if (it == doc.end() || it->is_null()) {
      log_.Debug("No monitoring configuration to add");
      return core::Ok();
    }
    return AddUCIFile(kMonitoringFile);
  }

  Status AddFiles(const json& doc) {
    auto it = doc.find("files");
    if (it == doc.end() || !it->is_array()) {
      log_.Debug("未找到files配置");
      return core::Ok();
    }
    log_.Debug("添加自定義文件", F("file_count", static_cast<int64_t>(it->size())));
    for (size_t i = 0; i < it->size(); ++i) {
      if (auto st = AddSingleFile((*it)[i], i); !st) return st;
    }
    return core::Ok();
  }

  // `doc` is the parse of `netjson`; when that text is the writer's own
  // compact form, it is indented as it stands rather than written anew.
  Status AddNetJSON(std::string_view netjson, bool canonical, const json& doc) {
    // The indented text goes straight into the tar stream.
    auto write = [&](std::string& out) {
      if (canonical) {
        AppendIndentedJson(out, netjson, 2);
      } else {
        out += core::ToIndentedJson(doc, 2);
      }
    };
    if (auto st = tar_.WriteFileWith("etc/qelvar/netjson.json", kDefaultMode, write); !st) {
      return core::Failf("failed to write netjson header: {}", st.error().What());
    }
    return core::Ok();
  }

  Result<std::string> Finish() {
    if (auto st = tar_.Close(); !st) {
      log_.Error("tar writer關閉失敗", {logger::Err(st.error()), F("device_name", device_name_)});
      return core::Fail(st.error());
    }
    auto gz = archive::GzipCompress(tar_bytes_);
    if (!gz) {
      log_.Error("gzip writer關閉失敗", {logger::Err(gz.error()), F("device_name", device_name_)});
      return core::Fail(gz.error());
    }
    return gz;
  }

 private:
  Status AddUCIFile(UCIFileIndex index) {
    const std::string_view file = kUCIFiles[index].name;
    const std::string& text = uci_files_[index];
    if (text.empty()) {
      if (log_.IsLevelEnabled(logger::Level::kDebug)) {
        log_.Debug(file == "openwisp-monitoring"
                       ? std::string("No monitoring configuration generated from UCI converter")
                       : fmt::format("No {} configuration to add", Short(file)));
      }
      return core::Ok();
    }
    if (auto st = tar_.WriteFile("etc/config/" + std::string(file), text, kDefaultMode); !st) {
      log_.Error(fmt::format("Failed to write {} config", Short(file)), {logger::Err(st.error())});
      return st;
    }
    return core::Ok();
  }

  Status AddSingleFile(const json& element, size_t index) {
    if (!element.is_object()) return core::Ok();
    auto path_it = element.find("path");
    if (path_it == element.end() || !path_it->is_string() || path_it->get_ref<const std::string&>().empty()) {
      log_.Warn("跳過沒有路徑的文件", F("file_data", LoggedFileData(element)));
      return core::Ok();
    }
    const std::string& path = path_it->get_ref<const std::string&>();
    std::string_view name = path;
    if (name.front() == '/') name.remove_prefix(1);
    // An entry outside the archive's tree would be written outside /etc,
    // /usr... on the AP; the rest of the archive still goes out.
    if (auto reason = UnsafePathReason(name); !reason.empty()) {
      log_.Warn("跳過路徑不安全的文件",
                {F("file_path", path), F("index", static_cast<int64_t>(index)), F("reason", reason)});
      return core::Ok();
    }
    std::string_view contents;
    if (auto c = element.find("contents"); c != element.end() && c->is_string()) {
      contents = c->get_ref<const std::string&>();
    }
    int64_t mode = kDefaultMode;
    if (auto m = element.find("mode");
        m != element.end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
      if (auto parsed = ParseOctalMode(m->get_ref<const std::string&>())) mode = *parsed;
    }
    if (auto st = tar_.WriteFile(name, contents, mode); !st) {
      log_.Error("添加自定義文件失敗",
                 {logger::Err(st.error()), F("file_path", path), F("index", static_cast<int64_t>(index))});
      return st;
    }
    return core::Ok();
  }

  static std::string_view Short(std::string_view file) { return file == "openwisp-monitoring" ? "monitoring" : file; }

  // The tar stream is only an input to deflate, so one buffer per thread
  // serves every archive built there: no fresh 64 KB allocation (and heap
  // consolidation when it is freed) per archive.
  static std::string& ThreadTarBuffer() {
    thread_local std::string buffer;
    return buffer;
  }
  // The same for the UCI files' texts, which go into the tar stream.
  static UCIFileTexts& ThreadUCIFiles() {
    thread_local UCIFileTexts texts;
    return texts;
  }

  const logger::Logger& log_;
  const std::string& password_;
  std::string_view device_name_;
  UCIFileTexts& uci_files_;  // in the order of kUCIFiles; the thread's, as tar_bytes_
  std::string& tar_bytes_;   // the thread's buffer; one builder at a time per thread
  archive::TarWriter tar_;
};

}  // namespace

const logger::Logger& ConverterLogger() {
  static const logger::Logger log = logger::NewSimpleLogger("config.converter");
  return log;
}

Result<int64_t> ParseOctalMode(std::string_view text) {
  if (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  int64_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return core::Failf("invalid octal digit: {}", c);
    mode = std::min(mode * 8 + (c - '0'), kMaxMode + 1);
  }
  return std::min(mode, kMaxMode);
}

Result<std::string> ConfigConverter::ConvertToTarGz(std::string_view netjson, std::string_view device_name) const {
  const auto start = std::chrono::steady_clock::now();
  logger_.Debug("開始NetJSON轉換為tar.gz",
                {F("device_name", device_name), F("netjson_size", static_cast<int64_t>(netjson.size()))});
  // The document is read into the thread's previous one: documents of one
  // fleet share their shape, so most of its members, lists and texts are
  // filled in place instead of allocated and freed again.
  thread_local json document;
  bool canonical = false;
  auto read = netjson::ParseDocumentInto(netjson, document, canonical);
  if (!read) return ConvertToTarGz(netjson, nullptr, &read.error(), false, device_name, start);
  auto archive = ConvertToTarGz(netjson, &document, nullptr, canonical, device_name, start);
  // A large document is not kept for the next one.
  if (netjson.size() > kDocumentKept) netjson::ReleaseDocument(document);
  return archive;
}

Result<std::string> ConfigConverter::ConvertToTarGz(std::string_view netjson, const json& doc,
                                                    std::string_view device_name) const {
  const auto start = std::chrono::steady_clock::now();
  logger_.Debug("開始NetJSON轉換為tar.gz",
                {F("device_name", device_name), F("netjson_size", static_cast<int64_t>(netjson.size()))});
  // Whether the text is the writer's own form is not known here; writing the
  // entry from the value gives the same bytes either way.
  return ConvertToTarGz(netjson, &doc, nullptr, /*canonical=*/false, device_name, start);
}

Result<std::string> ConfigConverter::ConvertToTarGz(std::string_view netjson, const json* parsed,
                                                    const core::Error* read_error, bool canonical,
                                                    std::string_view device_name,
                                                    std::chrono::steady_clock::time_point start) const {
  std::optional<core::Error> parse_error;
  if (read_error != nullptr) {
    parse_error = *read_error;
  } else if (!parsed->is_object() && !parsed->is_null()) {
    parse_error = core::Errorf("cannot decode {} as a JSON object", parsed->type_name());
  }
  if (parse_error) {
    logger_.Error("NetJSON解析失敗", {logger::Err(*parse_error), F("device_name", device_name),
                                      F("netjson_preview", MaskedPreview(netjson))});
    return core::Failf("failed to parse netjson: {}", parse_error->What());
  }
  static const json kEmpty = json::object();
  const json& doc = parsed->is_null() ? kEmpty : *parsed;

  ArchiveBuilder builder(logger_, default_system_password_, device_name);
  for (auto step :
       {&ArchiveBuilder::ConvertDocument, &ArchiveBuilder::AddSystemConfig, &ArchiveBuilder::AddNetworkConfig,
        &ArchiveBuilder::AddWirelessConfig, &ArchiveBuilder::AddMonitoringConfig, &ArchiveBuilder::AddFiles}) {
    if (auto st = (builder.*step)(doc); !st) return core::Fail(st.error());
  }
  // The document entry holds the parsed value, so the text null stays null.
  if (auto st = builder.AddNetJSON(netjson, canonical, *parsed); !st) return core::Fail(st.error());
  auto archive = builder.Finish();
  if (!archive) return archive;

  const int64_t duration_ms = MillisSince(start);
  logger_.Debug("NetJSON轉換完成",
                {F("device_name", device_name), F("duration_ms", duration_ms),
                 F("result_size", static_cast<int64_t>(archive->size())),
                 F("compression_ratio", static_cast<double>(netjson.size()) / static_cast<double>(archive->size()))});
  if (duration_ms > 1000) {
    logger_.Warn("NetJSON轉換性能較慢", {F("duration_ms", duration_ms), F("device_name", device_name),
                                         F("netjson_size", static_cast<int64_t>(netjson.size()))});
  }
  return archive;
}

}  // namespace qelvar::pkgconfig
