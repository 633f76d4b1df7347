// pkg/netjson: the NetJSON configuration document of an access point: parsing
// it, its plain value texts, its conversion to OpenWrt UCI text, and its typed
// records (and the monitoring documents that access points post).
//
// This header holds the document-level helpers that every consumer of a
// configuration document shares. Pure functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/json_parse.h"
#include "platform/core/result.h"

namespace qelvar::netjson {

// Documents nested deeper than this are refused at parse time, so that no
// recursive walk over a parsed document can run out of stack.
inline constexpr int kMaxDocumentDepth = core::kMaxJsonDepth;

// Parses JSON text into a value whose numbers are all doubles (2000000 and
// 1.0 alike), as every configuration document is read. Any top-level value is
// accepted; the caller checks its kind. Fails with the parser's message on
// malformed text and on nesting deeper than kMaxDocumentDepth.
core::Result<nlohmann::json> ParseDocument(std::string_view text);
// The same, telling in `canonical` whether `text` is byte for byte what
// core::ToJson writes for the value (false whenever that is not known).
core::Result<nlohmann::json> ParseDocument(std::string_view text, bool& canonical);
// The same into `document`, whose storage is reused where the value read has
// the same shape (objects with the same keys, arrays, texts): what `document`
// holds afterwards equals what ParseDocument(text, canonical) gives, and null
// after a failure. For readers of many like documents in turn.
core::Status ParseDocumentInto(std::string_view text, nlohmann::json& document, bool& canonical);
// The same, keeping object members in document order (for walks that must
// follow the order in which a document was written).
core::Result<nlohmann::ordered_json> ParseOrderedDocument(std::string_view text);

// A change made to text values on their way through RewriteDocument:
// `apply` runs on every text for which `may_change` holds; `may_change` sees
// the text as decoded and must be false only where `apply` changes nothing.
// Both depend on the text alone: a text may be passed through them twice.
struct TextEdit {
  std::function<bool(std::string_view)> may_change;
  std::function<void(std::string&)> apply;
};

// The text that core::JsonWriter with `indent` (": " between key and value
// when indented, as core::ToIndentedJson writes) gives for ParseDocument(text),
// with every text value (never a key) first passed through `edit` when it has
// an `apply`; written straight from the text, without building the value.
// nullopt for text beyond this fast path: what does not parse, and besides
// that keys out of byte order or repeated, surrogate escapes, a byte-order
// mark and nesting at the limit. The caller then parses and writes the value.
std::optional<std::string> RewriteDocument(std::string_view text, int indent = 0, const TextEdit& edit = {});

// RewriteDocument(text, 0, edit) in two steps, for one text written with
// many edits that share their `may_change`: Prepare reads the text once, and
// Fill gives RewriteDocument's text for the edit of that `may_change` and the
// given `apply`. Prepare gives nullopt where RewriteDocument(text, 0) goes
// beyond copying the text (blanks) or gives up. Read-only once prepared.
class PreparedRewrite {
 public:
  static std::optional<PreparedRewrite> Prepare(std::string_view text,
                                                const std::function<bool(std::string_view)>& may_change);
  std::string Fill(const std::function<void(std::string&)>& apply) const;

 private:
  std::string copy_;  // the text as written, without the texts that may change
  // Each text that may change, decoded, with its place in copy_, in order.
  std::vector<std::pair<size_t, std::string>> holes_;
};

// How a number is written in the plain value form.
enum class NumberForm {
  kDouble,         // every number through the double path: 2000000 gives 2e+06
  kTypedIntegers,  // integer-typed values as digits, doubles through the double path
};

// The plain value form "%v": a text unchanged; a number in core::FormatV form;
// true or false; null as "<nil>"; a list as "[" elements joined by blanks "]";
// an object as "map[" key:value pairs in key order joined by blanks "]".
std::string FormatValue(const nlohmann::json& value, NumberForm form = NumberForm::kDouble);
void AppendValue(std::string& out, const nlohmann::json& value, NumberForm form = NumberForm::kDouble);

// True when `text` holds NUL, CR or LF, none of which a UCI value can carry.
bool HasUCIBreakingChar(std::string_view text);

// Empties a document, deepest values first, leaving null. The library's own
// destructor first moves every value of a tree onto a heap-allocated stack,
// which costs about as much again as freeing them; this frees in place.
// Depth is bounded by the parse (kMaxDocumentDepth).
void ReleaseDocument(nlohmann::json& document);

// The path ("general.hostname", "interfaces[1].wireless.ssid") of the first
// text in `document`, in key order, that holds NUL, CR or LF, or nullopt when
// there is none. The top-level "files" list is skipped: file contents are
// multi-line by nature and never become UCI values.
std::optional<std::string> CheckUCIValues(const nlohmann::json& document);

}  // namespace qelvar::netjson
