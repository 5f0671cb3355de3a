// A metrics registry: collectors of one-label gauge families registered by the agent
// itself, gathered into one exposition text. Register before serving; Gather and the
// gauge are safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/errors/error.h"
#include "utils/metriccollector/exposition.h"

namespace ndfs::metriccollector {

// Something the registry asks for one family's descriptor and current samples.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual Desc Describe() const = 0;
  virtual std::vector<Sample> Collect() const = 0;
};

// A gauge family with one label: one sample per distinct label value, kept for the
// life of the family. Set and Samples are safe to call concurrently.
class GaugeVec {
 public:
  explicit GaugeVec(Desc desc) : desc_(std::move(desc)) {}
  const Desc& desc() const { return desc_; }
  void Set(const std::string& labelValue, double value);
  // The samples ordered by label value.
  std::vector<Sample> Samples() const;

 private:
  const Desc desc_;
  mutable std::mutex mu_;
  std::map<std::string, double> values_;  // guarded by mu_
};

class Registry {
 public:
  // Fails when the family name or label name is not a valid metric name, or when a
  // family of that name is registered already.
  ndfs::Error Register(std::shared_ptr<const Collector> collector);
  // The exposition text of every registered family that has samples, by family name.
  std::string Gather() const;
  // The registered families with their current samples, by family name.
  std::vector<Family> Families() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Collector>> collectors_;  // guarded by mu_
};

}  // namespace ndfs::metriccollector
