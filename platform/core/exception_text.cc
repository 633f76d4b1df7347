/*
 * Rethrows the held exception to find its type, because an exception_ptr offers no direct way to
 * look inside.
 */
#include "platform/core/exception_text.h"

namespace qelvar::core {

std::string ExceptionText(const std::exception_ptr& e, std::string_view unknown) {
  if (!e) return "<nil>";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return std::string(unknown);
  }
}

}  // namespace qelvar::core
