// The state behind a Context, shared by the engine, the context and the
// server inside this folder only. Holds no Beast type.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/codec.h"
#include "platform/http/context.h"

namespace qelvar::http {

struct Context::Impl {
  explicit Impl(Request r) : req(std::move(r)) {}
  ~Impl();

  Request req;
  std::string path;
  std::string raw_path;
  std::string raw_query;
  std::string full_path;
  std::string_view body;  // req.body, or a mapped spool file
  int64_t content_length = -1;

  // The chain being run and the position in it.
  const std::vector<HandlerFunc>* handlers = nullptr;
  int64_t index = -1;
  const std::vector<std::string>* param_names = nullptr;
  std::vector<std::string> param_values;

  mutable std::optional<ValueMap> query;
  bool form_parsed = false;
  ValueMap form;
  std::vector<MultipartPart> parts;
  std::string form_error;
  bool form_too_many = false;  // the multipart body has more than max_fields parts
  size_t max_fields = kDefaultMaxFields;

  std::vector<std::pair<std::string, std::any>> store;
  std::vector<std::string> errors;

  // The reply.
  int status = 0;
  bool written = false;
  Headers headers;
  std::string out;
  int file_fd = -1;
  std::string file_path;
  uint64_t file_offset = 0;
  uint64_t file_length = 0;
  std::shared_ptr<WebSocket> websocket;

  // Set by the network session: the connection can be upgraded, and the body
  // lives in this mapped spool file (unmapped and closed with the context).
  bool upgradable = false;
  void* spool_map = nullptr;
  size_t spool_size = 0;
  int spool_fd = -1;
};

// The text of the 400 for a request whose form carries more than
// `max_fields` fields (url-encoded pairs or multipart parts); empty when it
// carries no more. A multipart form is parsed here, once, as a handler would.
std::string FormFieldsOverLimit(Context& ctx);

// Tells the owner of a WebSocket that never started that it has ended (once).
void AbandonWebSocket(WebSocket& ws, const std::string& why);

// Splits a request target into its raw path, raw query and decoded path.
// False for a target that is neither "*", an origin form nor an absolute URI,
// or whose path holds a malformed escape.
bool SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query, std::string& path);

}  // namespace qelvar::http
