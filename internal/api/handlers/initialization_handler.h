// InitializationHandler: the setup wizard's three routes. "check" tells
// whether the installation is initialized; "initialize" is a WebSocket over
// which the browser sends its region and watches one wizard run; the
// custom-step route adds a step to later runs. The WebSocket route is open
// while the installation is uninitialized and wants an active operator's
// token afterwards, and a run on an initialized installation is refused. One
// run at a time: a second connection waits for its turn, at most `run_wait`,
// then is told so; a connection whose client left gives up its place at once,
// and at most `max_sessions` connections are admitted at a time (503 beyond).
//
// Each admitted WebSocket session runs on a thread of its own that holds a
// reference to the handler's shared state; the handler joins them when it goes.
#pragma once

#include <chrono>
#include <memory>

#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::services {
class AuthService;
class InitializationService;
}  // namespace qelvar::services

namespace qelvar::handlers {

struct InitializationHandlerOptions {
  std::chrono::milliseconds region_wait{30000};   // for the client's region message
  std::chrono::milliseconds run_wait{5 * 60000};  // for another connection's run to end
  std::chrono::milliseconds start_pause{500};     // between "config_received" and the run
  size_t max_sessions = 4;                        // connections waiting or running at once
};

class InitializationHandler {
 public:
  struct Shared;
  InitializationHandler(std::shared_ptr<services::InitializationService> init,
                        std::shared_ptr<services::AuthService> auth, const logger::Logger& log,
                        InitializationHandlerOptions options = {});
  ~InitializationHandler();

  void CheckInitialization(http::Context& c);
  void Initialize(http::Context& c);
  void AddCustomStep(http::Context& c);

 private:
  std::shared_ptr<Shared> shared_;
};

std::unique_ptr<InitializationHandler> NewInitializationHandler(std::shared_ptr<services::InitializationService> init,
                                                                std::shared_ptr<services::AuthService> auth,
                                                                const logger::Logger& log,
                                                                InitializationHandlerOptions options = {});

}  // namespace qelvar::handlers
