/*
 * Runs the first-time system set-up over a WebSocket and reports its steps to the client.
 * Initialize checks the right to run, admits a bounded number of sessions, upgrades the connection
 * and starts a thread for it. That thread, RunSession, takes the region settings, waits for its
 * turn, and forwards progress from a second thread that does the work. The sessions meet in
 * Shared, whose mutex guards the run flag, the session count and the thread list; only one run
 * happens at a time.
 */
#include "internal/api/handlers/initialization_handler.h"

#include <pthread.h>
#include <atomic>
#include <condition_variable>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/api/middleware/auth.h"
#include "internal/services/admin/admin.h"
#include "internal/services/common/common.h"
#include "internal/utils/client_ip.h"
#include "platform/core/bounded_queue.h"
#include "platform/core/json_parse.h"
#include "platform/http/websocket.h"

namespace qelvar::handlers {

using logger::Err;
using logger::F;

// State held jointly by the handler and its session threads. A session thread owns a reference to
// Shared while Shared owns the thread, a cycle that ends when the thread finishes; the handler's
// destructor takes the list out first, so a thread is never left to destroy its own handle.
struct InitializationHandler::Shared {
  std::shared_ptr<services::InitializationService> init;
  std::shared_ptr<services::AuthService> auth;
  logger::Logger log;  // module "initialization_handler"
  InitializationHandlerOptions options;

  // done becomes true after RunSession has returned, so a join on such a session is short.
  // Destroying a Session whose thread is still working blocks until it ends.
  struct Session {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu;                 // guards running, sessions, threads
  std::condition_variable turn;  // the run ended, or a waiting client left
  bool running = false;          // one run at a time, from SetRegionConfig to its result
  size_t sessions = 0;           // admitted connections whose thread has not ended
  std::vector<Session> threads;  // joined once done, or when the handler goes
};

namespace {

// Filled by position in RunSession, so the order of the members matters.
struct RegionMessage {
  std::string region, country_code, timezone;
  std::vector<std::string> ntp_servers;
};

// Items separated by single spaces inside square brackets.
std::string Listed(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

// Flushes at once, so the line shows even when stdout is a pipe or file and thus fully buffered.
void Console(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

std::string ElapsedMs(std::chrono::steady_clock::time_point since) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

constexpr const char* kAlreadyInitialized = "system already initialized";

// One connection's run, on its own thread.
void RunSession(std::shared_ptr<InitializationHandler::Shared> s, std::shared_ptr<http::WebSocket> ws,
                std::shared_ptr<core::BoundedQueue<std::string>> inbox, std::string region_param, std::string client) {
  auto& log = s->log;
  // Gives the session's place back on every return. It is declared before Release, so it is
  // destroyed after it: the run is freed first, then the place.
  struct Leave {
    InitializationHandler::Shared& s;
    ~Leave() {
      std::lock_guard lock(s.mu);
      --s.sessions;
    }
  } leave{*s};
  if (!ws->SendWait(R"({"type":"ready","message":"Server is ready to receive configuration"})")) {
    log.Error("Failed to send ready signal", {F("client", client)});
    ws->Drop();
    return;
  }

  // The defaults for a client that sends nothing usable; a region in the query replaces only the
  // name, not the country, time zone or servers.
  RegionMessage rc{
      region_param.empty() ? "taiwan" : region_param, "TW", "Asia/Taipei", {"pool.ntp.org", "tw.pool.ntp.org"}};
  auto message = inbox->PopFor(s->options.region_wait);
  nlohmann::json doc = message ? core::ParseJsonOrDiscarded(*message) : nlohmann::json();
  // Gives "" for a member that is absent or not a string, so bad fields do not throw.
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Neither a missing nor an unusable message ends the session: this branch and the next only log,
  // and the run goes on with the defaults.
  if (!message || !doc.is_object()) {
    const std::string why = message ? "message is not a JSON object" : "no region message within the time limit";
    log.Warn("讀取地區配置失敗", {F("client", client), F("error", why)});
    Console(fmt::format("[INIT-HANDLER] Failed to read region config: {}\n", why));
  } else if (text("type") != "config") {
    log.Warn("收到非配置消息", {F("client", client), F("type", text("type"))});
    Console(fmt::format("[INIT-HANDLER] Received non-config message: type={}\n", text("type")));
  } else {
    // A config message replaces the defaults as a whole. {"type":"config","region":"japan"} leaves
    // country code and time zone empty and the server list too, rather than keeping the Taiwan
    // values.
    rc = {text("region"), text("countryCode"), text("timezone"), {}};
    if (auto it = doc.find("ntpServers"); it != doc.end() && it->is_array())
      for (const auto& v : *it)
        if (v.is_string()) rc.ntp_servers.push_back(v.get<std::string>());
    log.Info("成功收到地區配置", {F("client", client), F("region", rc.region), F("timezone", rc.timezone)});
    Console(fmt::format("[INIT-HANDLER] Successfully received region config: region={}, timezone={}, ntp_servers={}\n",
                        rc.region, rc.timezone, Listed(rc.ntp_servers)));
  }

  // A client that left gives up its place, waiting or not.
  if (ws->IsClosed()) {
    log.Info("Initialization client left before its run", {F("client", client)});
    return;
  }
  {
    std::unique_lock lock(s->mu);
    // Waits for the end of the current run, the client's leaving or the time limit. Release and
    // the socket's close callback do the waking; the result is false only if the limit passes
    // while another run is active and this client is still there.
    const bool turn = s->turn.wait_for(lock, s->options.run_wait, [&] { return !s->running || ws->IsClosed(); });
    // A closed socket also satisfies the wait, even with a run in progress, so it must be ruled
    // out before the run is claimed.
    if (ws->IsClosed()) {
      lock.unlock();
      log.Info("Initialization client left before its run", {F("client", client)});
      return;
    }
    if (!turn) {
      // Unlocked before sending, so a slow client cannot hold up the other sessions, and before
      // Drop, because the close callback takes the same mutex.
      lock.unlock();
      log.Warn("Another initialization run is still in progress", {F("client", client)});
      ws->SendWait(R"({"status":"failed","error":"another initialization run is still in progress"})");
      ws->Drop();
      return;
    }
    // Set under the same lock as the check, so two waiting sessions cannot both claim the run.
    s->running = true;
  }
  // Created only after the claim, so the early returns above cannot clear a flag that belongs to
  // another session. All waiters are woken; one takes the run and the others go back to waiting
  // for their remaining time.
  struct Release {
    InitializationHandler::Shared& s;
    ~Release() {
      std::lock_guard lock(s.mu);
      s.running = false;
      s.turn.notify_all();
    }
  } release{*s};
  // The run before this one may have finished the installation.
  if (auto initialized = s->init->IsInitialized(); initialized && *initialized) {
    log.Warn("Initialization refused: the system is already initialized", {F("client", client)});
    ws->SendWait(nlohmann::json({{"status", "failed"}, {"error", kAlreadyInitialized}}).dump());
    ws->Drop();
    return;
  }
  // The settings are stored in the service that all sessions share, not handed to Initialize, so
  // they may be set only while this session holds the run.
  s->init->SetRegionConfig(rc.region, rc.country_code, rc.timezone, rc.ntp_servers);
  log.Info("地區配置設置成功", {F("client", client), F("region", rc.region)});
  Console(fmt::format("[INIT-HANDLER] Region config set successfully: region={}, timezone={}, ntp_servers={}\n",
                      rc.region, rc.timezone, Listed(rc.ntp_servers)));
  nlohmann::ordered_json received = {
      {"type", "config_received"}, {"message", "Configuration received successfully"}, {"region", rc.region}};
  // A failed confirmation is only logged; the run starts all the same.
  if (!ws->SendWait(received.dump())) log.Warn("Failed to send config confirmation", {F("client", client)});

  std::this_thread::sleep_for(s->options.start_pause);
  const auto started = std::chrono::steady_clock::now();
  // Both queues live on this stack frame and the run thread uses them by reference, so the thread
  // must be joined before the function returns. One slot is enough for result, as a single status
  // is pushed.
  core::BoundedQueue<services::InitializationStep> progress(10);
  core::BoundedQueue<core::Status> result(1);
  // The work gets its own thread so that this one can send each step while the next is being done.
  std::thread run([&] {
    ::pthread_setname_np(::pthread_self(), "init-run");
    core::Status st = s->init->Initialize(&progress);
    // Ends the Pop loop below; without it this session would wait for ever and never reach the
    // join.
    progress.Close();
    result.Push(std::move(st));
  });
  bool connected = true;
  while (auto step = progress.Pop()) {
    if (!connected) continue;  // keep draining so the run never waits on a full queue
    log.Info("Initialization step progress update",
             {F("client", client), F("step", step->Name), F("status", step->Status), F("progress", step->Progress)});
    // A lost client stops the sending, not the installation: the run carries on to its end with
    // nobody watching, and the final message is skipped.
    if (!ws->SendWait(services::InitializationStepJSON(*step))) {
      log.Warn("The client connection is disconnected, and the initialization progress is stopped.",
               {F("client", client)});
      ws->Drop();
      connected = false;
    }
  }
  run.join();
  // After the join the status has already been pushed, so this does not wait; the fallback turns
  // an empty queue into a failure instead of a success.
  core::Status st = result.Pop().value_or(core::Status(core::Fail("initialization ended without a result")));
  if (connected) {
    if (!st) {
      log.Error("System initialization failed", {Err(st.error()), F("duration_ms", ElapsedMs(started))});
      nlohmann::ordered_json failed = {{"status", "failed"}, {"error", st.error().What()}};
      ws->SendWait(failed.dump());
    } else {
      log.Info("系統初始化完成", {F("duration_ms", ElapsedMs(started))});
      ws->SendWait(R"({"status":"completed","message":"System initialization completed successfully"})");
    }
  }
  ws->Drop();
}

}  // namespace

// init is used without a check and must not be null. auth may be null: Initialize then refuses
// every request that needs a token.
InitializationHandler::InitializationHandler(std::shared_ptr<services::InitializationService> init,
                                             std::shared_ptr<services::AuthService> auth, const logger::Logger& log,
                                             InitializationHandlerOptions options)
    : shared_(std::make_shared<Shared>()) {
  shared_->init = std::move(init);
  shared_->auth = std::move(auth);
  shared_->log = log.WithModule("initialization_handler");
  shared_->options = options;
}

// Blocks until the remaining sessions have ended. They take no stop token, so that can last
// through the region wait, the wait for a turn and a whole installation run.
InitializationHandler::~InitializationHandler() {
  std::vector<Shared::Session> threads;
  {
    std::lock_guard lock(shared_->mu);
    // Taken out under the lock but joined outside it: an ending session locks the same mutex to
    // give its place back, so joining while holding it would deadlock.
    threads.swap(shared_->threads);
  }
  threads.clear();  // joins
}

void InitializationHandler::CheckInitialization(http::Context& c) {
  auto initialized = shared_->init->IsInitialized();
  if (!initialized) {
    shared_->log.Error("Checking system initialization status failed", {Err(initialized.error())});
    return c.JSON(500, {{"error", "Failed to check initialization status"}});
  }
  c.JSON(200, {{"initialized", *initialized}});
}

// Decides in a fixed order: the token where one is needed, then the 409 for a finished
// installation, then a free place, and last the upgrade. Refusals are therefore still plain HTTP
// replies. After the upgrade the session belongs to its own thread and this method returns at
// once.
void InitializationHandler::Initialize(http::Context& c) {
  auto& log = shared_->log;
  const std::string client = utils::ClientIP(c);
  const std::string region = c.Query("region");
  log.Info("Start the system initialization process", {F("client", client), F("region", region)});

  // Open while uninitialized; afterwards (or when that cannot be told) an active operator's token.
  auto initialized = shared_->init->IsInitialized();
  // Two cases need a token: the system is initialized, or the check itself failed. A good token
  // then gives 409 in the first case and lets the set-up go on in the second.
  if (!initialized || *initialized) {
    // The query comes first because browser scripts cannot set an Authorization header on a
    // WebSocket; the header is read only if the query has no token.
    std::string token = c.Query("token");
    if (token.empty()) {
      const std::string_view header = c.GetHeader("Authorization");
      // "Bearer " has 7 characters, so at least one more must follow: "Bearer a" gives "a", while
      // a bare "Bearer " leaves the token empty and ends in 401. The match is case-sensitive.
      if (header.size() > 7 && header.substr(0, 7) == "Bearer ") token = std::string(header.substr(7));
    }
    if (token.empty()) return c.JSON(401, {{"error", "authorization required"}});
    if (!shared_->auth) return c.JSON(401, {{"error", "invalid or expired token"}});
    const middleware::TokenCheck check = middleware::CheckQueryToken(*shared_->auth, token);
    if (!check.ok()) {
      log.Warn("Initialization token refused", {F("client", client), Err(check.cause)});
      return c.JSON(401, {{"error", std::string(check.RefusalText())}});
    }
    // The wizard runs once per installation.
    if (initialized && *initialized) return c.JSON(409, {{"error", kAlreadyInitialized}});
  }

  // Admission: a bounded number of sessions; finished threads are joined here.
  std::vector<Shared::Session> finished;
  {
    std::lock_guard lock(shared_->mu);
    // Moves the finished sessions out of the list; erase returns the next position, so only the
    // other branch advances the iterator.
    for (auto it = shared_->threads.begin(); it != shared_->threads.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = shared_->threads.erase(it);
      } else {
        ++it;
      }
    }
    // Compares the count of places, not the length of the thread list, because a thread may have
    // given its place back and not yet be marked done. With max_sessions 2, a third client gets
    // 503 while two sessions are active.
    if (shared_->sessions >= shared_->options.max_sessions) {
      log.Warn("Too many initialization sessions", {F("client", client), F("sessions", shared_->sessions)});
      return c.JSON(503, {{"error", "too many initialization sessions"}});
    }
    ++shared_->sessions;
  }
  // Joins the finished threads here, without the mutex, so other requests need not wait for it.
  finished.clear();
  // Until its thread has started, the place is given back on every way out.
  bool admitted = false;
  // Holds admitted by reference and looks at it only on destruction, so setting it true later
  // hands the place over to the session thread. It covers a failed upgrade as well as an exception
  // before the thread starts.
  struct Admission {
    Shared& s;
    const bool& kept;
    ~Admission() {
      if (kept) return;
      std::lock_guard lock(s.mu);
      --s.sessions;
    }
  } admission{*shared_, admitted};

  http::WebSocketOptions o;
  // The region message is one small JSON object: a browser message of the
  // hub's size at most, so an open route cannot make the process hold more.
  o.read_limit = services::kWebSocketReadLimit;
  o.check_origin = [](const http::Context&) { return true; };
  auto ws = c.UpgradeWebSocket(o);
  if (!ws) {
    log.Error("系統初始化WebSocket升級失敗", {Err(ws.error())});
    return c.JSON(400, {{"error", "Failed to upgrade to WebSocket"}});
  }
  // Only the first message counts; later ones go unanswered.
  auto inbox = std::make_shared<core::BoundedQueue<std::string>>(1);
  (*ws)->OnMessage([inbox](std::string_view message, bool) { inbox->TryPush(std::string(message)); });
  // Held weakly so that a socket does not keep the shared state alive; once that is gone, lock()
  // gives null and the callback only closes the inbox.
  std::weak_ptr<Shared> weak = shared_;
  (*ws)->OnClose([inbox, weak](const http::WebSocketCloseInfo&) {
    inbox->Close();
    // A waiting session looks again and gives up its place.
    if (auto s = weak.lock()) {
      // The lock is needed although no guarded member changes: without it the notice could fall
      // between a session's look at IsClosed and its sleep, and be lost.
      std::lock_guard lock(s->mu);
      s->turn.notify_all();
    }
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Captures everything by value or shared pointer, because the thread goes on after this
  // request's context and locals are gone.
  std::jthread thread([s = shared_, ws = *ws, inbox, region, client, done] {
    ::pthread_setname_np(::pthread_self(), "init-session");
    RunSession(s, ws, inbox, region, client);
    done->store(true);
  });
  admitted = true;  // the thread gives the place back when it ends
  std::lock_guard lock(shared_->mu);
  // The thread may already have finished by now; its done flag then lets a later request join it,
  // or the destructor does.
  shared_->threads.push_back({std::move(done), std::move(thread)});
}

// Registers an extra set-up step by name and description key. A body that is not a JSON object
// yields two empty fields, so it gets the same 400 as a missing, empty or non-string one.
void InitializationHandler::AddCustomStep(http::Context& c) {
  const nlohmann::json body = core::ParseJsonOrDiscarded(c.Body());
  auto field = [&](const char* key) {
    auto it = body.is_object() ? body.find(key) : body.end();
    return body.is_object() && it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string name = field("name");
  const std::string key = field("description_key");
  if (name.empty() || key.empty()) {
    shared_->log.Warn("Invalid request to add custom initialization step");
    return c.JSON(400, {{"error", "Invalid request data"}});
  }
  // The step's action does nothing and returns Ok: the request can add an entry to the sequence
  // but no work of its own.
  if (auto st = shared_->init->AddCustomInitStep(name, key, [] { return core::Ok(); }); !st) {
    shared_->log.Error("Adding custom initialization step failed", {Err(st.error())});
    return c.JSON(500, {{"error", "Failed to add custom step"}});
  }
  c.JSON(200, {{"message", "Custom step added successfully"}});
}

std::unique_ptr<InitializationHandler> NewInitializationHandler(std::shared_ptr<services::InitializationService> init,
                                                                std::shared_ptr<services::AuthService> auth,
                                                                const logger::Logger& log,
                                                                InitializationHandlerOptions options) {
  return std::make_unique<InitializationHandler>(std::move(init), std::move(auth), log, options);
}

}  // namespace qelvar::handlers
