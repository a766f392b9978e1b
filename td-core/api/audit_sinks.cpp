#include "td-core/api/audit_sinks.hpp"

#include <limits>

namespace td::api {

std::int64_t audit_sink_lag(std::int64_t head_seq, std::int64_t cursor_seq) {
  if (head_seq <= cursor_seq) return 0;
  // A difference beyond the range cannot come from real sequences; saturate.
  if (cursor_seq < 0 && head_seq > std::numeric_limits<std::int64_t>::max() + cursor_seq) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return head_seq - cursor_seq;
}

}  // namespace td::api
