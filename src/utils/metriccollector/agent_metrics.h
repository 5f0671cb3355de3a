// The agent's own metrics: counters of commands and callback deliveries, the time of the
// last heartbeat written, the health of each mount point at its last check, counters of
// healed mounts and of failed accepts, the build, and the standard process metrics. The
// free functions count into the process's one set; tests count into a set of their own.
// Every call is safe from any thread and cheap enough for every command.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/metriccollector/exposition.h"

namespace ndfs::metriccollector {

inline constexpr std::size_t kMaxSeriesPerFamily = 1000;

// One set of the counters and gauges below, empty when made.
class AgentMetrics {
 public:
  AgentMetrics();
  ~AgentMetrics();
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

  void CountCommand(std::string_view command, std::string_view result);
  void CountCallbackDelivery(std::string_view result);
  void SetHeartbeatSuccess();
  void SetMountHealthy(std::string_view path, bool healthy);
  void CountMountHeal();
  void CountHttpAcceptError();

  // The set's families with the build's and the process's (ndfs_* and process_*),
  // ordered by name.
  std::vector<Family> Families() const;

 private:
  struct Series;
  std::unique_ptr<Series> series_;
};

// The process's set, which the functions below and the metrics endpoint use.
AgentMetrics& ProcessAgentMetrics();

// Counts one command by its registered path and result ("success" or "failure" as its
// reply record says, "rejected" when it never ran). Label values come from the agent's
// own tables, never from a request; still, at most kMaxSeriesPerFamily distinct label
// sets are kept per family, so that no caller can grow the page without bound.
void CountCommand(std::string_view command, std::string_view result);

// How a callback's delivery can end; each is on the page from the start, at 0 until it
// happens, so that an alert on any of them works before the first one.
inline constexpr std::string_view kDeliveryResults[] = {
    "delivered",  // answered 2xx, 3xx or 404
    "given_up",   // every try failed
    "dropped",    // pushed out at the pending bound (its peer held more than its share)
    "refused",    // host not allowed by security.callbackHosts
    "evicted",    // pushed out of a full spool (delivery.spoolMax)
};

// Counts one callback by how its delivery ended (one of kDeliveryResults).
void CountCallbackDelivery(std::string_view result);

// Records that the heartbeat file was just written.
void SetHeartbeatSuccess();

// Records the verdict of the last health check of the mount point `path`.
void SetMountHealthy(std::string_view path, bool healthy);

// Counts one dead mount of the volume detached and mounted again.
void CountMountHeal();

// Counts one failed accept of an HTTP connection (out of descriptors and the like).
void CountHttpAcceptError();

// The process set's families (ProcessAgentMetrics().Families()).
std::vector<Family> AgentFamilies();

}  // namespace ndfs::metriccollector
