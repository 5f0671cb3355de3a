/*
 * Serialises any record through a fresh Writer and returns the Writer's text.
 */
#include "objects/record.h"

namespace ndfs::objects {

std::string ToJson(const Record& record) {
  ndfs::json::Writer w;
  record.WriteJson(w);
  return w.Take();
}

}  // namespace ndfs::objects
