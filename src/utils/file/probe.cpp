/*
 * Holds the process-wide registry behind AwaitProbe. The map running ties each key to the mailbox
 * of its probe, and count tracks probe threads that have not finished. Join and Leave change both
 * while holding mu; ProbesInFlight reads count without taking it.
 */
#include "utils/file/probe.h"

#include <atomic>
#include <map>

namespace ndfs::file::probe_internal {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<void>> running;  // guarded by mu
  std::atomic<int> count{0};
};

// Never destroyed: an abandoned probe may still finish while the process exits.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

std::shared_ptr<void> Join(const std::string& key,
                           const std::function<std::shared_ptr<void>()>& make, bool& created) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  auto it = reg.running.find(key);
  if (it != reg.running.end()) {
    created = false;
    return it->second;
  }
  created = false;
  // The bound applies only to a new probe, because joining a running one adds no thread.
  if (reg.count.load() >= kMaxProbesInFlight) return nullptr;
  created = true;
  reg.count.fetch_add(1);
  return reg.running.emplace(key, make()).first->second;
}

void Leave(const std::string& key, const std::shared_ptr<void>& box) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mu);
  auto found = reg.running.find(key);
  // The box is compared so that only this probe's own entry is erased.
  if (found != reg.running.end() && found->second == box) reg.running.erase(found);
  reg.count.fetch_sub(1);
}

}  // namespace ndfs::file::probe_internal

namespace ndfs::file {

int ProbesInFlight() { return probe_internal::registry().count.load(); }

}  // namespace ndfs::file
