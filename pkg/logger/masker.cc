// Masker: name test, free-text patterns and the shortening helpers.
#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/logger.h"
#include "platform/core/json_writer.h"
#include "platform/crypto/crypto.h"

namespace qelvar::logger {
namespace {

// The five free-text patterns, in the order they are applied. Latin-1 mode
// makes each byte one character, so invalid UTF-8 inside a secret cannot end
// a match early and leave the rest of the secret in clear.
constexpr std::array<std::string_view, 5> kPatterns = {
    R"((?i)(password|passwd|pwd)\s*[:=]\s*[^\s]+)",
    R"((?i)(token|auth|key|secret)\s*[:=]\s*[^\s]+)",
    R"([a-fA-F0-9]{64})",
    R"([a-fA-F0-9]{32})",
    R"(Bearer\s+[A-Za-z0-9\-._~+/]+)",
};

// Built-in name fragments, tested in IsSensitiveField: "password", "passwd",
// "pwd", "secret", "key", "token", "auth", "credential", "private" ("api_key",
// "access_token" and "refresh_token" are covered by "key" and "token").

constexpr std::string_view kRedacted = "[REDACTED]";

// Folds only A-Z, independent of locale, so the length stays the same and bytes above 127 pass
// through. IsSensitiveField repeats this folding in its stack buffer; the two must agree, or
// configured names would stop matching.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Byte classes for the prefilter: 1 hex digit, 2 separator, 4 'B'.
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> a{};
  for (int c = '0'; c <= '9'; ++c) a[c] |= 1;
  for (int c = 'a'; c <= 'f'; ++c) a[c] |= 1;
  for (int c = 'A'; c <= 'F'; ++c) a[c] |= 1;
  a[':'] |= 2;
  a['='] |= 2;
  // 'B' is also a hex digit, so its class is 5 (1 | 4). Scan therefore tests the bits separately
  // instead of comparing whole values.
  a['B'] |= 4;
  return a;
}();

// True when the lower-case `lit` stands in `s` at `i`, ASCII letters of `s`
// taken in either case.
template <size_t N>
bool AtFolded(std::string_view s, size_t i, const char (&lit)[N]) {
  // N counts the literal's terminating NUL, hence N - 1. Callers must keep i <= s.size(), as the
  // unsigned subtraction would otherwise wrap and let the loop read past the end.
  if (s.size() - i < N - 1) return false;
  for (size_t k = 0; k < N - 1; ++k) {
    const char c = s[i + k];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c) != lit[k]) return false;
  }
  return true;
}

// True when `lit` stands in `s` at `i`; short literals compare inline.
template <size_t N>
bool At(std::string_view s, size_t i, const char (&lit)[N]) {
  if (s.size() - i < N - 1) return false;
  for (size_t k = 0; k < N - 1; ++k) {
    if (s[i + k] != lit[k]) return false;
  }
  return true;
}

// What one pass over a text tells about which patterns can match it, so RE2
// runs only on texts that may hold a secret.
struct Prefilter {
  bool separator = false;  // ':' or '=' (patterns 1 and 2)
  size_t hex_run = 0;      // longest run of hex digits (patterns 3 and 4)
  bool bearer = false;     // "Bearer" (pattern 5)

  // Patterns 1 and 2 also need their keyword (ASCII case folded: in Latin-1
  // no other letter folds to an ASCII one); looked for only past a separator.
  bool password = false;  // "passw" or "pwd"
  bool keyword = false;   // "token", "auth", "key" or "secret"

  // A flag may be set for text that no pattern matches, but it must never stay clear for text that
  // one does, since MaskString then skips that pattern. A keyword is accepted on either side of
  // the separator; RE2 settles the exact order.
  explicit Prefilter(std::string_view s) {
    Scan(s);
    if (!separator) return;
    for (size_t i = 0; i < s.size() && !(password && keyword); ++i) {
      // OR-ing 0x20 folds an upper-case letter onto its lower-case form. For the five letters
      // tested here no other byte lands on them, so the switch picks exactly the upper and lower
      // case of each.
      switch (s[i] | 0x20) {
        case 'p':
          password = password || AtFolded(s, i, "passw") || AtFolded(s, i, "pwd");
          break;
        case 't':
          keyword = keyword || AtFolded(s, i, "token");
          break;
        case 'a':
          keyword = keyword || AtFolded(s, i, "auth");
          break;
        case 'k':
          keyword = keyword || AtFolded(s, i, "key");
          break;
        case 's':
          keyword = keyword || AtFolded(s, i, "secret");
          break;
        default:
          break;
      }
    }
  }

  // The case numbers are indexes into kPatterns, so reordering or adding patterns means changing
  // this switch too; an index without its own case is treated as the "Bearer" pattern.
  bool MayMatch(size_t pattern) const {
    switch (pattern) {
      case 0:
        return password;
      case 1:
        return keyword;
      case 2:
        return hex_run >= 64;
      case 3:
        return hex_run >= 32;
      default:
        return bearer;
    }
  }

 private:
  void Scan(std::string_view s) {
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
      uint8_t cls = kClass[static_cast<unsigned char>(s[i])];
      if (cls == 0) {
        run = 0;
        continue;
      }
      if (cls & 4) bearer = bearer || At(s, i, "Bearer");
      if (cls & 1) {
        if (++run > hex_run) hex_run = run;
      } else {
        run = 0;
        // What remains here has bit 2 set: class 0 was skipped above, and 'B' took the hex branch.
        // A separator also ends the hex run, so "ab:12" gives a longest run of 2, not 4.
        separator = true;
      }
    }
  }
};

// Replaces every match of `re` in `in`, left to right, into `out`; false (and
// `out` untouched) when nothing matches.
bool ReplaceAll(const re2::RE2& re, bool keeps_keyword, std::string_view in, std::string& out) {
  // `in` must not view `out`, because `out` is cleared at the first match while `in` is still
  // being read.
  size_t pos = 0;
  re2::StringPiece text(in.data(), in.size());
  re2::StringPiece m;
  bool any = false;
  while (pos < in.size() && re.Match(text, pos, in.size(), re2::RE2::UNANCHORED, &m, 1)) {
    if (!any) out.clear();
    any = true;
    size_t start = static_cast<size_t>(m.data() - in.data());
    out.append(in.substr(pos, start - pos));
    std::string_view match(m.data(), m.size());
    // Neither the keywords nor the blanks after them contain ':' or '=', so the first one found is
    // the pattern's own separator. "pwd = x" becomes "pwd =[REDACTED]": text before the separator
    // is kept, blanks after it go with the value.
    size_t sep = keeps_keyword ? match.find_first_of(":=") : std::string_view::npos;
    if (sep != std::string_view::npos) {
      out.append(match.substr(0, sep));
      out.append(match[sep] == ':' ? ": [REDACTED]" : "=[REDACTED]");
    } else {
      out.append(kRedacted);
    }
    // Advancing by at least one byte guarantees progress even if a pattern were to match the empty
    // string.
    pos = start + std::max<size_t>(m.size(), 1);
  }
  if (any && pos < in.size()) out.append(in.substr(pos));
  return any;
}

// Uses Go's spelling of types. All JSON numbers report "float64", integers included, as Go's
// decoder would; null and the remaining kinds fall to "<nil>".
std::string_view JsonTypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "float64";
    default:
      return "<nil>";
  }
}

}  // namespace

std::string_view Value::TypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kString:
      return "string";
    case Kind::kInt:
      return "int";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint:
      return "uint64";
    case Kind::kDouble:
      return "float64";
    case Kind::kBool:
      return "bool";
    case Kind::kError:
      return "error";
    case Kind::kTime:
      return "time.Time";
    case Kind::kDuration:
      return "time.Duration";
    case Kind::kJson:
      // A JSON value reports the type of the document it holds, so a JSON string and a plain
      // string both give "string".
      return JsonTypeName(*u_.json);
    case Kind::kBytes:
      return "[]uint8";
  }
  return "<nil>";
}

MaskedField::MaskedField(std::string_view key, Value value) : key_(key), value_(value) {
  // A kept text value is copied too, so the field stands on its own.
  if (value.kind() == Value::Kind::kString) {
    text_ = std::string(value.AsString());
    owns_text_ = true;
  }
}

// Used for replaced values. owns_text_ is set even when the text is empty, so a masked empty
// string still counts as text.
MaskedField::MaskedField(std::string_view key, std::string text)
    : key_(key), text_(std::move(text)), owns_text_(true) {}

Masker::Masker(const std::vector<std::string>& sensitive_fields) {
  // Stored in lower case because IsSensitiveField compares them with a lowered field name.
  for (const auto& name : sensitive_fields) sensitive_fields_.push_back(Lower(name));
  re2::RE2::Options opts;
  opts.set_encoding(re2::RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  for (size_t i = 0; i < kPatterns.size(); ++i) {
    // Slot i holds pattern i; MaskString relies on that when it passes the same index to MayMatch.
    // Compiling here once spares each call the cost.
    patterns_[i] = std::make_unique<re2::RE2>(re2::StringPiece(kPatterns[i].data(), kPatterns[i].size()), opts);
  }
}

Masker::~Masker() = default;

bool Masker::IsSensitiveField(std::string_view name) const {
  char buf[64];
  // Declared outside the branch because `lower` may view it until the end of the function. Names
  // of up to 64 bytes use `buf` and need no allocation.
  std::string heap;
  std::string_view lower;
  if (name.size() <= sizeof(buf)) {
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    lower = std::string_view(buf, name.size());
  } else {
    heap = Lower(name);
    lower = heap;
  }
  // Configured names must equal the whole field name, while the built-in fragments below match
  // anywhere in it. A configured "pin" matches "PIN" but not "pin_code", whereas "key" is found in
  // "api_key_id".
  for (const std::string& f : sensitive_fields_) {
    if (f.size() == lower.size() && f[0] == lower[0] && std::memcmp(f.data(), lower.data(), f.size()) == 0) {
      return true;
    }
  }
  // One pass: at each byte only the fragments beginning with it are tried.
  for (size_t i = 0; i < lower.size(); ++i) {
    switch (lower[i]) {
      case 'p':
        if (At(lower, i, "password") || At(lower, i, "passwd") || At(lower, i, "pwd") || At(lower, i, "private")) {
          return true;
        }
        break;
      case 's':
        if (At(lower, i, "secret")) return true;
        break;
      case 'k':
        if (At(lower, i, "key")) return true;
        break;
      case 't':
        if (At(lower, i, "token")) return true;
        break;
      case 'a':
        if (At(lower, i, "auth")) return true;
        break;
      case 'c':
        if (At(lower, i, "credential")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// Returns `text` itself when nothing matched, otherwise a view of `scratch`, so the result is
// valid only while both live and `scratch` is unchanged. Patterns run in sequence, each on the
// previous one's output.
std::string_view Masker::MaskString(std::string_view text, std::string& scratch) const {
  std::string_view cur = text;
  Prefilter filter(cur);
  std::string next;
  bool in_scratch = false;
  for (size_t i = 0; i < kPatterns.size(); ++i) {
    // The first two patterns keep their keyword; the others replace the whole match. The 64-digit
    // pattern runs before the 32-digit one, so a 64-digit value yields one marker rather than two.
    if (!filter.MayMatch(i) || !ReplaceAll(*patterns_[i], i < 2, cur, next)) continue;
    // The result moves into `scratch` and the old buffer becomes the next output, so `cur` must be
    // pointed at `scratch` again before it is read.
    scratch.swap(next);
    cur = scratch;
    in_scratch = true;
    // Rescanning drops patterns whose matches are already gone. "token=" followed by 64 hex digits
    // becomes "token=[REDACTED]", whose longest hex run is 4 ("EDAC"), so both hex patterns are
    // skipped.
    filter = Prefilter(cur);
  }
  return in_scratch ? std::string_view(scratch) : text;
}

std::string Masker::MaskString(std::string_view text) const {
  std::string scratch;
  return std::string(MaskString(text, scratch));
}

void Masker::AppendMasked(std::string& out, std::string_view text) const {
  std::string scratch;
  out.append(MaskString(text, scratch));
}

// Builds a masked copy by recursion, one call level per nesting level. Numbers, booleans and null
// outside a sensitive key are copied unchanged.
nlohmann::json Masker::MaskJson(const nlohmann::json& value) const {
  if (value.is_string()) return MaskString(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& el : value) out.push_back(MaskJson(el));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) {
      // A sensitive key hides its whole value, nested objects and null included:
      // {"api_key":null,"note":"pwd=x"} becomes {"api_key":"[REDACTED]","note":"pwd=[REDACTED]"}.
      out[k] = IsSensitiveField(k) ? nlohmann::json(std::string(kRedacted)) : MaskJson(v);
    }
    return out;
  }
  return value;
}

// The name is tested first. Under a sensitive name the content is replaced by a marker showing at
// most its type or size; under another name only strings are searched with the patterns.
MaskedField Masker::MaskField(std::string_view key, Value value) const {
  using K = Value::Kind;
  if (IsSensitiveField(key)) {
    switch (value.kind()) {
      case K::kNull:
        return MaskedField(key, value);
      case K::kString:
        // An empty string stays empty, so the log still tells an unset secret from a set one.
        return MaskedField(key, std::string(value.AsString().empty() ? "" : kRedacted));
      case K::kBytes:
        return MaskedField(key, fmt::format("[BINARY DATA: {} bytes]", value.AsBytes().size()));
      case K::kJson:
        // JSON null is kept like a plain null; other JSON falls through to the type marker, for
        // example "[map[string]interface {}]" for an object.
        if (value.AsJson().is_null()) return MaskedField(key, value);
        [[fallthrough]];
      default:
        return MaskedField(key, fmt::format("[{}]", value.TypeName()));
    }
  }
  if (value.kind() == K::kString) return MaskedField(key, MaskString(value.AsString()));
  return MaskedField(key, value);
}

// Gives equal texts equal tags, so entries can be correlated without showing the text. Only the
// first 4 digest bytes are used, so different texts can share a tag.
std::string Masker::HashSensitive(std::string_view text) {
  if (text.empty()) return "";
  const std::string digest = crypto::Sha256(text);
  if (digest.size() < 4) return std::string(kRedacted);  // never the text itself
  return "sha256:" + crypto::HexEncode(std::string_view(digest).substr(0, 4));
}

namespace {
// Returns one part more than there are separators, keeping empty ones: "a::b" gives "a", "" and
// "b", and empty input gives one empty part. The parts view `s` and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}
}  // namespace

// Keeps the first three groups: "aa:bb:cc:dd:ee:ff" becomes "aa:bb:cc:XX:XX:XX". With dashes the
// split yields one part, so the first 8 characters, the same three groups, are kept before the
// marker.
std::string Masker::MaskMAC(std::string_view mac) {
  if (mac.size() < 8) return std::string(kRedacted);
  auto parts = Split(mac, ':');
  if (parts.size() != 6) return fmt::format("{}{}", mac.substr(0, 8), kRedacted);
  return fmt::format("{}:{}:{}:XX:XX:XX", parts[0], parts[1], parts[2]);
}

std::string Masker::MaskIP(std::string_view ip) {
  auto dots = Split(ip, '.');
  // Tested before the colon form, so an IPv6 text ending in dotted IPv4 is handled here. The parts
  // are not checked to be numbers.
  if (dots.size() == 4) return fmt::format("{}.{}.XXX.XXX", dots[0], dots[1]);
  if (ip.find(':') != std::string_view::npos) {
    auto groups = Split(ip, ':');
    // "a:b::c" splits into four groups, counting the empty one, and keeps "a:b"; "a::b" gives only
    // three and gets the general marker.
    if (groups.size() > 3) return fmt::format("{}:{}:XXXX:XXXX:...", groups[0], groups[1]);
  }
  return "[REDACTED IP]";
}

std::string Masker::MaskEmail(std::string_view email) {
  auto parts = Split(email, '@');
  if (parts.size() != 2) return std::string(kRedacted);
  std::string_view local = parts[0];
  // A local part of one or two characters would be fully revealed by its first and last, so it
  // becomes "***". "abc@host" turns into "a***c@host".
  std::string masked = local.size() > 2 ? fmt::format("{}***{}", local.front(), local.back()) : "***";
  return fmt::format("{}@{}", masked, parts[1]);
}

// Summarises a value without its content. Anything but a JSON object yields just the type.
nlohmann::json Masker::MaskConfig(Value value) const {
  nlohmann::json out = nlohmann::json::object();
  out["type"] = std::string(value.TypeName());
  if (value.kind() == Value::Kind::kJson && value.AsJson().is_object()) {
    std::string text = value.Text();
    bool sensitive = false;
    for (const auto& re : patterns_) {
      if (re2::RE2::PartialMatch(text, *re)) sensitive = true;
    }
    // Counts top-level keys only.
    out["keys_count"] = value.AsJson().size();
    out["has_sensitive"] = sensitive;
    // Skips the 7 characters of "sha256:" and keeps the 8 hex digits after it, so this offset
    // depends on HashSensitive's format.
    out["checksum"] = HashSensitive(text).substr(7, 8);
  }
  return out;
}

std::shared_ptr<const Masker> NewMasker(const std::vector<std::string>& sensitive_fields) {
  return std::make_shared<const Masker>(sensitive_fields);
}

const std::shared_ptr<const Masker>& ServiceMasker() {
  // Built on the first call and shared from then on; C++ makes this initialisation happen once
  // even when threads race. The returned reference stays valid until static destruction at exit.
  static const std::shared_ptr<const Masker> masker = NewMasker({"key", "secret", "password", "token"});
  return masker;
}

}  // namespace qelvar::logger
