// Small helpers shared by the record families of this folder: character
// counts, problem lists in the "%v" form, and nested records written in their
// own JSON forms. Internal to internal/models.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/json_writer.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

// Unicode code points in UTF-8 text (a stray continuation byte counts as none).
inline size_t CountRunes(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// "[a b c]": a list of texts as "%v" writes it.
inline std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

// The request binding's error for a broken field rule (`tag` "required",
// "max", "oneof", ...), in the words json_binding.h uses.
inline core::Error BindingError(std::string_view record, std::string_view field, std::string_view tag) {
  return core::Error("Key: '" + std::string(record) + "." + std::string(field) + "' Error:Field validation for '" +
                     std::string(field) + "' failed on the '" + std::string(tag) + "' tag");
}

// Writes `key` and the list in its records' JSON form; nothing when the list
// is empty and `omit_empty`.
template <typename R>
void WriteRecords(core::JsonWriter& w, std::string_view key, const std::vector<R>& list, bool omit_empty = true) {
  if (omit_empty && list.empty()) return;
  w.Key(key).BeginArray();
  for (const R& r : list) orm::WriteJson(w, r);
  w.EndArray();
}

// Writes `key` and the record; nothing when it is absent.
template <typename R>
void WriteRecordIfPresent(core::JsonWriter& w, std::string_view key, const std::optional<R>& record) {
  if (!record) return;
  w.Key(key);
  orm::WriteJson(w, *record);
}

}  // namespace qelvar::models
