/*
 * Feeds the text to libyaml and pulls its events one at a time until the stream ends, the parser
 * fails or collections nest too deep. The events serve only to track the depth; no document is
 * built from them.
 */
#include "platform/core/yaml_syntax.h"

#include <yaml.h>

#include <fmt/format.h>

namespace qelvar::core {

namespace {

// Far deeper than any file of the system; libyaml's scanner slows down with
// the square of the depth, so a hostile file stops here, not minutes later.
constexpr int kMaxDepth = 200;

}  // namespace

Status CheckYamlSyntax(std::string_view text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return Fail("cannot start the YAML parser");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  Status result = Ok();
  int depth = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      const char* problem = parser.problem != nullptr ? parser.problem : "malformed YAML";
      std::string message =
          fmt::format("line {}, column {}: {}", parser.problem_mark.line + 1, parser.problem_mark.column + 1, problem);
      if (parser.context != nullptr) {
        message += fmt::format(" ({} that starts at line {}, column {})", parser.context, parser.context_mark.line + 1,
                               parser.context_mark.column + 1);
      }
      result = Fail(message);
      break;
    }
    // Copied out first, because yaml_event_delete frees what the event owns and zeroes the struct.
    const yaml_event_type_t type = event.type;
    const yaml_mark_t at = event.start_mark;
    yaml_event_delete(&event);
    if (type == YAML_STREAM_END_EVENT) break;
    if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
      // Sequences and mappings share one count: the 200th open level still passes, the 201st
      // fails.
      if (++depth > kMaxDepth) {
        result = Failf("line {}, column {}: nested deeper than {} levels", at.line + 1, at.column + 1, kMaxDepth);
        break;
      }
    } else if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
      --depth;
    }
  }
  yaml_parser_delete(&parser);
  return result;
}

}  // namespace qelvar::core
