// Open connections counted per client address, so that one client cannot hold every
// descriptor the process may open and lock every other caller out. The accepting loop
// takes a slot for each connection and the connection gives it back when it ends. Safe
// from any thread; the table must outlive its slots.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "utils/errors/result.h"

namespace ndfs::routes {

// Generous: far above what a management service opens at once (a burst of ten thousand
// commands fits), far below the descriptor limit the agent raises itself to.
inline constexpr std::size_t kDefaultMaxConnsPerClient = 16384;

// The http.maxConnsPerClient setting: a positive decimal integer, or
// kDefaultMaxConnsPerClient when empty. Fails with
// `invalid http.maxConnsPerClient "<text>": not a positive integer`.
ndfs::Result<std::size_t> ParseMaxConnsPerClient(const std::string& text);

class ClientConnections {
 public:
  // One open connection of one client. Move-only; gives its place back when destroyed.
  // An empty slot (false) stands for a refusal.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ClientConnections;
    Slot(ClientConnections* owner, std::string client)
        : owner_(owner), client_(std::move(client)) {}
    void release();

    ClientConnections* owner_ = nullptr;
    std::string client_;
  };

  // At most `max` connections per client from now on; 0 (the start) means no bound.
  void SetMax(std::size_t max);
  std::size_t Max() const;

  // A slot for one more connection of `client` (its address as text), or an empty one
  // when the client holds Max() already.
  Slot TryTake(const std::string& client);

  // The connections `client` holds now.
  std::size_t Held(const std::string& client) const;

 private:
  void giveBack(const std::string& client);

  mutable std::mutex mu_;
  std::size_t max_ = 0;                                // guarded by mu_
  std::unordered_map<std::string, std::size_t> held_;  // guarded by mu_; no zero entries
};

}  // namespace ndfs::routes
