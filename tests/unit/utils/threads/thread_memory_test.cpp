#include "utils/threads/thread_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ndfs::threads {
namespace {

// Each case reports items ending ('b': others still in flight, 'i': none left) and
// gives the trims expected after each report.
TEST(TrimAfterBurst, TrimsAtTheFirstIdleMomentAfterABurst) {
  struct Case {
    const char* name;
    std::size_t burst;
    std::string ends;
    std::string trims;  // trims counted after each report
  };
  const Case cases[] = {
      {"busy without a pause: never", 3, "bbbbbb", "000000"},
      {"idle before the burst is complete: not yet", 3, "ib", "00"},
      {"idle at the burst's last item", 3, "bbi", "001"},
      {"idle only well after the burst", 3, "bbbbbi", "000001"},
      {"counting starts again after a trim", 2, "bibi", "0112"},
      {"light work: one trim per burst of items", 2, "iiii", "0112"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int trims = 0;
    TrimAfterBurst trim(c.burst, [&] { ++trims; });
    std::string seen;
    for (char e : c.ends) {
      trim.Finished(e == 'i');
      seen += static_cast<char>('0' + trims);
    }
    EXPECT_EQ(seen, c.trims);
  }
}

}  // namespace
}  // namespace ndfs::threads
