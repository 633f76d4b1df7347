// The text of a caught exception, for log lines and replies.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace qelvar::core {

// The exception's what(); `unknown` for anything thrown that is no
// std::exception; "<nil>" for no exception at all.
std::string ExceptionText(const std::exception_ptr& e, std::string_view unknown = "unknown exception");

}  // namespace qelvar::core
