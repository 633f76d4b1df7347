// tests: the server's route table, in registration order, as the end-to-end
// walks over every route share it: each row's method, path and guard, the
// answer it gives without credentials, and the status of a read-only call
// as the operator. Paths keep their ":name" parameters; Concrete fills them.
#pragma once

#include <string>
#include <vector>

namespace qelvar::tests {

inline constexpr char kUnknownUUID[] = "0b8e7a7e-0000-4000-8000-00000000dead";

enum class G {
  kPublic,
  kOperator,
  kSetup,         // operator (setup)
  kQuery,         // operator, query token
  kHandlerToken,  // the WebSocket handler checks the query token
  kDeviceKey,
  kKeyOrOperator,  // device key or operator
  kSecret,         // registration secret
};

struct Answer {
  Answer(int status, std::string body, std::string header = "")
      : status(status), body(std::move(body)), header(std::move(header)) {}
  int status;
  std::string body;    // a text the body holds
  std::string header;  // a header the reply carries (lower case), when given
};

struct Row {
  int n;
  const char* method;
  const char* path;
  G guard;
  Answer anonymous;     // without credentials (operator rows: the guard's answer)
  int as_operator = 0;  // the status of the operator's call; 0: not called as the operator
};

// The route table in registration order (187 rows).
const std::vector<Row>& RouteTable();

// The ids a walk puts into paths: seeded where a record stands behind them.
struct Ids {
  std::string device = kUnknownUUID;
  std::string group = kUnknownUUID;
  std::string tmpl = kUnknownUUID;
};

std::string Replace(std::string s, const std::string& from, const std::string& to);

// The row's path with its parameters filled from `ids` (credentials always
// unknown, numeric ids 1, a fixed MAC and log file name).
std::string Concrete(const Row& r, const Ids& ids);

}  // namespace qelvar::tests
