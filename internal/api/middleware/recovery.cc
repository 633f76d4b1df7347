/*
 * Wraps the rest of the handler chain in a catch-all and turns an escaping exception into an error
 * entry, an audit entry and an aborted request. A chain that returns normally leaves at once,
 * without reading any of the fields logged here. On failure the exception's text is taken first,
 * then the request's details, and the reply is reset only after both entries are written.
 */
#include "internal/api/middleware/recovery.h"

#include "internal/api/middleware/log_fields.h"
#include "internal/utils/client_ip.h"
#include "platform/core/exception_text.h"

namespace qelvar::middleware {

http::HandlerFunc Recovery(const logger::Logger& base) {
  const logger::Logger log = base.WithModule("middleware.recovery");
  return [log](http::Context& c) {
    std::string failure;
    try {
      c.Next();
      return;
    } catch (...) {
      // The exception has to be read inside the catch block, since std::current_exception() gives
      // null once the handler has ended. The text is kept in a string so that the logging can
      // follow outside it.
      failure = core::ExceptionText(std::current_exception());
    }
    const std::string client_ip = utils::ClientIP(c);
    const std::string_view user_agent = c.GetHeader("User-Agent");
    // Read after the failure, so values that earlier handlers stored before the throw, such as the
    // ID set by RequestID, still reach both entries.
    const logger::Value request_id = ContextValue(c, "request_id");
    const logger::Value user_id = ContextValue(c, "user_id");
    const logger::Value username = ContextValue(c, "username");
    log.Error("Panic recovered in HTTP handler", {{"error", failure},
                                                  {"method", c.Method()},
                                                  {"path", c.Path()},
                                                  {"client_ip", client_ip},
                                                  {"user_agent", user_agent},
                                                  {"request_id", request_id},
                                                  {"user_id", user_id},
                                                  {"username", username},
                                                  {"error_code", "PANIC001"}});
    log.Audit("Application panic occurred", {{"client_ip", client_ip},
                                             {"user_agent", user_agent},
                                             {"request_id", request_id},
                                             {"user_id", user_id},
                                             {"username", username},
                                             {"path", c.Path()},
                                             {"method", c.Method()},
                                             {"panic_value", failure}});
    // Nothing has reached the connection yet (replies are buffered): the
    // half-built reply goes, the chain's own headers (CORS, IDs) stay.
    c.SetHeader("Content-Type", "");
    c.SetHeader("Content-Disposition", "");
    c.AbortWithStatus(500);
  };
}

}  // namespace qelvar::middleware
