/*
 * Parses the per-client connection limit and keeps a mutex-guarded count for each client address.
 * TryTake counts one more connection and returns a Slot that remembers its table and address. When
 * the Slot is destroyed or move-assigned over, it calls giveBack, which decrements the count and
 * drops entries that reach zero.
 */
#include "routes/client_limit.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "utils/strings/escape.h"

namespace ndfs::routes {

ndfs::Result<std::size_t> ParseMaxConnsPerClient(const std::string& text) {
  if (text.empty()) return kDefaultMaxConnsPerClient;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading space, so "+5", " 5", "5x", an overflowing value and 0 all
  // fail here.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return ndfs::NewError(fmt::format("invalid http.maxConnsPerClient {}: not a positive integer",
                                      ndfs::strings::Quoted(text)));
  }
  return value;
}

ClientConnections::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), client_(std::move(other.client_)) {}

ClientConnections::Slot& ClientConnections::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The slot held before is given back before the other's is taken over; otherwise a reassigned
    // slot would leave its count raised forever.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    client_ = std::move(other.client_);
  }
  return *this;
}

ClientConnections::Slot::~Slot() { release(); }

void ClientConnections::Slot::release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->giveBack(client_);
}

void ClientConnections::SetMax(std::size_t max) {
  std::lock_guard<std::mutex> lock(mu_);
  max_ = max;
}

std::size_t ClientConnections::Max() const {
  std::lock_guard<std::mutex> lock(mu_);
  return max_;
}

ClientConnections::Slot ClientConnections::TryTake(const std::string& client) {
  std::lock_guard<std::mutex> lock(mu_);
  // A new client's entry is incremented at once: while max_ is at least 1, a count of 0 is never
  // refused, so no zero entry stays behind.
  std::size_t& held = held_[client];
  if (max_ > 0 && held >= max_) return {};
  ++held;
  return Slot(this, client);
}

std::size_t ClientConnections::Held(const std::string& client) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = held_.find(client);
  return found == held_.end() ? 0 : found->second;
}

void ClientConnections::giveBack(const std::string& client) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = held_.find(client);
  if (found == held_.end()) return;
  if (--found->second == 0) held_.erase(found);
}

}  // namespace ndfs::routes
