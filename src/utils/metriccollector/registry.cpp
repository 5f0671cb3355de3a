/*
 * Validates collectors and stores them by family name, then turns each into a gauge family whose
 * series each carry the collector's single label. GaugeVec keeps the latest value per label value
 * under its own mutex.
 */
#include "utils/metriccollector/registry.h"

namespace ndfs::metriccollector {
namespace {

bool validName(const std::string& name, bool allowColon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Digits count only after the first character and colons only in metric names, so "a:b" passes
    // as a metric name but not as a label name.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (allowColon && c == ':') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void GaugeVec::Set(const std::string& labelValue, double value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[labelValue] = value;
}

std::vector<Sample> GaugeVec::Samples() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Sample> out;
  out.reserve(values_.size());
  for (const auto& [label, value] : values_) out.push_back({label, value});
  return out;
}

ndfs::Error Registry::Register(std::shared_ptr<const Collector> collector) {
  Desc desc = collector->Describe();
  if (!validName(desc.name, true)) {
    return ndfs::NewError("\"" + desc.name + "\" is not a valid metric name");
  }
  if (!validName(desc.labelName, false) || desc.labelName.rfind("__", 0) == 0) {
    return ndfs::NewError("\"" + desc.labelName + "\" is not a valid label name");
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Validation runs before locking; emplace leaves an existing entry untouched, so a duplicate
  // name keeps the first collector.
  if (!collectors_.emplace(desc.name, std::move(collector)).second) {
    return ndfs::NewError("duplicate metrics collector registration attempted: " + desc.name);
  }
  return {};
}

std::string Registry::Gather() const {
  std::string out;
  for (const auto& family : Families()) out += EncodeFamily(family);
  return out;
}

std::vector<Family> Registry::Families() const {
  // The registry lock is held while each collector's Describe and Collect run, so a collector must
  // not call back into this registry.
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Family> out;
  for (const auto& [name, collector] : collectors_) {
    const Desc desc = collector->Describe();
    Family family{desc.name, desc.help, "gauge", {}};
    for (const auto& sample : collector->Collect()) {
      family.series.push_back({{{desc.labelName, sample.labelValue}}, sample.value});
    }
    out.push_back(std::move(family));
  }
  return out;
}

}  // namespace ndfs::metriccollector
