/*
 * Keeps each agent metric family as a map from label values to a double, each map behind its own
 * mutex, so counting into one family never waits on another. The count and set methods add to or
 * overwrite one entry, and Families copies every map into Prometheus families, adds the build and
 * process families, and sorts them by name. The process-wide set is created on first use and never
 * freed, and the free functions only forward to it. Some families are given zero-valued series up
 * front so that they are on the page before anything is counted.
 */
#include "utils/metriccollector/agent_metrics.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "utils/metriccollector/process_metrics.h"
#include "utils/version/version.h"

namespace ndfs::metriccollector {
namespace {

using LabelValues = std::vector<std::string>;

// Values of one family keyed by their label values; bounded by kMaxSeriesPerFamily.
class SeriesMap {
 public:
  // A label set not seen before is silently dropped once kMaxSeriesPerFamily sets exist: with 1000
  // keys, Add for a new set returns without counting, while Add for an existing key still grows
  // it.
  void Add(LabelValues labels, double delta) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = values_.find(labels);
    if (it == values_.end()) {
      if (values_.size() >= kMaxSeriesPerFamily) return;
      it = values_.emplace(std::move(labels), 0.0).first;
    }
    it->second += delta;
  }

  // The bound works as in Add: a full map still lets existing keys be overwritten, but refuses new
  // ones.
  void Set(LabelValues labels, double value) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = values_.find(labels);
    if (it == values_.end() && values_.size() >= kMaxSeriesPerFamily) return;
    values_[std::move(labels)] = value;
  }

  // Series come out in std::map order, which sorts by label values. Names and values are paired by
  // position, and any extra on either side is dropped.
  Family ToFamily(std::string name, std::string help, std::string type,
                  const std::vector<std::string>& labelNames) const {
    Family family{std::move(name), std::move(help), std::move(type), {}};
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [labels, value] : values_) {
      Series series;
      for (std::size_t i = 0; i < labelNames.size() && i < labels.size(); ++i) {
        series.labels.emplace_back(labelNames[i], labels[i]);
      }
      series.value = value;
      family.series.push_back(std::move(series));
    }
    return family;
  }

 private:
  mutable std::mutex mu_;
  std::map<LabelValues, double> values_;  // guarded by mu_
};

// Unix time as fractional seconds, the unit of the heartbeat gauge.
double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// One map per family; heartbeat, mountHeals and acceptErrors only ever use the empty label vector,
// so each holds at most one series.
struct AgentMetrics::Series {
  SeriesMap commands;
  SeriesMap deliveries;
  SeriesMap mounts;
  SeriesMap heartbeat;
  SeriesMap mountHeals;
  SeriesMap acceptErrors;
};

AgentMetrics::AgentMetrics() : series_(std::make_unique<Series>()) {
  for (std::string_view result : kDeliveryResults) {
    // Adding 0 creates the entry, so every delivery result is on the first scrape at 0.
    series_->deliveries.Add({std::string(result)}, 0);
  }
}
AgentMetrics::~AgentMetrics() = default;

void AgentMetrics::CountCommand(std::string_view command, std::string_view result) {
  series_->commands.Add({std::string(command), std::string(result)}, 1);
}

void AgentMetrics::CountCallbackDelivery(std::string_view result) {
  series_->deliveries.Add({std::string(result)}, 1);
}

void AgentMetrics::SetHeartbeatSuccess() { series_->heartbeat.Set({}, nowSeconds()); }

void AgentMetrics::SetMountHealthy(std::string_view path, bool healthy) {
  // An entry is only overwritten, never removed, so a path keeps its last verdict on the page.
  series_->mounts.Set({std::string(path)}, healthy ? 1 : 0);
}

void AgentMetrics::CountMountHeal() { series_->mountHeals.Add({}, 1); }

void AgentMetrics::CountHttpAcceptError() { series_->acceptErrors.Add({}, 1); }

std::vector<Family> AgentMetrics::Families() const {
  const Series& m = *series_;
  std::vector<Family> families = ProcessFamilies();
  // One series, labelled with version and revision, whose value is always 1.
  families.push_back({"ndfs_build_info",
                      "A metric with a constant '1' value labeled by the version and the source "
                      "revision of ndfs.",
                      "gauge",
                      {{{{"version", ndfs::Version()}, {"revision", ndfs::Revision()}}, 1}}});
  families.push_back(m.commands.ToFamily(
      "ndfs_commands_total", "Commands received, by command path and result.", "counter",
      {"command", "result"}));
  families.push_back(m.deliveries.ToFamily(
      "ndfs_callback_deliveries_total",
      "Callbacks by how their delivery ended: delivered, given_up, dropped, refused or evicted.",
      "counter", {"result"}));
  Family heartbeat = m.heartbeat.ToFamily(
      "ndfs_heartbeat_last_success_timestamp_seconds",
      "Unix time of the last heartbeat file written, 0 before the first.", "gauge", {});
  // Before the first SetHeartbeatSuccess the map is empty; the synthetic 0 series keeps the gauge
  // on the page, as its help text promises.
  if (heartbeat.series.empty()) heartbeat.series.push_back({{}, 0});
  families.push_back(std::move(heartbeat));
  families.push_back(m.mounts.ToFamily(
      "ndfs_mount_healthy", "Whether the mount point passed its last health check (1) or not (0).",
      "gauge", {"path"}));
  // Counters without labels are shown from the start, so that an alert on their rate
  // has a series to compare with.
  for (auto [series, name, help] : {
           std::tuple{&m.mountHeals, "ndfs_mount_heals_total",
                      "Dead mounts of the volume detached and mounted again."},
           std::tuple{&m.acceptErrors, "ndfs_http_accept_errors_total",
                      "Failed accepts of HTTP connections (out of descriptors and the like)."},
       }) {
    Family family = series->ToFamily(name, help, "counter", {});
    if (family.series.empty()) family.series.push_back({{}, 0});
    families.push_back(std::move(family));
  }
  // Sorting by name merges the process_* families with the ndfs_* ones; the series inside each
  // family keep the order ToFamily gave them.
  std::sort(families.begin(), families.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  return families;
}

AgentMetrics& ProcessAgentMetrics() {
  // Never destroyed: threads may still count while the process exits.
  static AgentMetrics* instance = new AgentMetrics;
  return *instance;
}

// Each free function forwards to the process-wide set and so creates it on first use.
void CountCommand(std::string_view command, std::string_view result) {
  ProcessAgentMetrics().CountCommand(command, result);
}

void CountCallbackDelivery(std::string_view result) {
  ProcessAgentMetrics().CountCallbackDelivery(result);
}

void SetHeartbeatSuccess() { ProcessAgentMetrics().SetHeartbeatSuccess(); }

void SetMountHealthy(std::string_view path, bool healthy) {
  ProcessAgentMetrics().SetMountHealthy(path, healthy);
}

void CountMountHeal() { ProcessAgentMetrics().CountMountHeal(); }

void CountHttpAcceptError() { ProcessAgentMetrics().CountHttpAcceptError(); }

std::vector<Family> AgentFamilies() { return ProcessAgentMetrics().Families(); }

}  // namespace ndfs::metriccollector
