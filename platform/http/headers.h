// Header fields of a request or a reply: an ordered list with names compared
// case-insensitively, as on the wire. Not thread-safe; owned by one request.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qelvar::http {

// ASCII case-insensitive equality (header names, tokens, hosts).
bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  size_t Size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace qelvar::http
