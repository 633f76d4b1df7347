// Text forms of the wire that the router, the context and the binders share:
// percent-encoding, query strings, media types, multipart bodies and the
// Content-Disposition of downloads. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/http/binding.h"
#include "platform/http/headers.h"

namespace qelvar::http {

// Decodes %XX escapes (and "+" as a blank when `plus_as_space`). False on a
// malformed escape.
bool PercentDecode(std::string_view in, bool plus_as_space, std::string& out);

// Parses "a=1&b=2&a=3" into `out`, decoding names and values. Pairs with a bad
// escape or a ";" are skipped, as browsers' servers commonly do.
void ParseQueryString(std::string_view raw, ValueMap& out);
// The pairs ParseQueryString looks at (the non-empty "&"-separated parts of
// `raw`), counted up to `stop_after` + 1 at most: a cheap test of a bound
// before anything is decoded.
size_t CountQueryFields(std::string_view raw, size_t stop_after);

// "type/subtype; k=v; k2=\"v 2\"": the lower-cased type and its parameters
// (names lower-cased, quoted values unescaped). False when there is no type.
using MediaParams = std::vector<std::pair<std::string, std::string>>;
bool ParseMediaType(std::string_view value, std::string& type, MediaParams& params);
std::string_view MediaParam(const MediaParams& params, std::string_view name);

// One part of a multipart/form-data body; `data` points into the parsed body.
struct MultipartPart {
  std::string name;
  std::string filename;  // without any directory part; empty for a plain field
  Headers headers;
  std::string_view data;
};

// The fields (query parameters, form fields, multipart parts, header fields)
// a request may carry by default, each kind counted on its own.
inline constexpr size_t kDefaultMaxFields = 1000;

// ParseMultipart's error for a body of more than `max_parts` parts.
inline constexpr core::ErrorKind kTooManyParts{"multipart: too many parts"};

// Splits a multipart body by its boundary. At most `max_parts` parts.
core::Result<std::vector<MultipartPart>> ParseMultipart(std::string_view body, std::string_view boundary,
                                                        size_t max_parts = kDefaultMaxFields);

// `attachment; filename="<name>"`: the name as one quoted string, control
// characters left out and `"` and `\` escaped, so any name (stored, chosen by
// an agent or a client) gives one well-formed header that carries the whole
// name and cannot inject parameters or header lines. Every file name the
// server puts into a header goes through here.
std::string AttachmentDisposition(std::string_view filename);

}  // namespace qelvar::http

namespace qelvar::http {

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHttpDate(int64_t unix_seconds);
// The three date forms of HTTP/1.1; false when `text` is none of them.
bool ParseHttpDate(std::string_view text, int64_t& unix_seconds);

}  // namespace qelvar::http
