// Records with a JSON form: every reply that the command API writes (synchronous
// replies and callback bodies) is one. Records are plain values; writing one is safe
// from any thread as long as the record itself is not changed meanwhile.
#pragma once

#include <string>

#include "utils/json/json_writer.h"

namespace ndfs::objects {

class Record {
 public:
  virtual ~Record() = default;
  // Writes the record as one JSON object, keys in declaration order.
  virtual void WriteJson(ndfs::json::Writer& w) const = 0;
};

// The compact JSON text of a record.
std::string ToJson(const Record& record);

}  // namespace ndfs::objects
