// Which request to ndfsctl's callback listener is the result it waits for. The callback
// URL that ndfsctl hands out carries a random 128-bit token in its path, so only the
// agent the command went to can reach the listener: other local users may find its port
// and even the task id, but cannot guess the path. Immutable once made; safe from any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/errors/result.h"

namespace ndfs::ctl {

class CallbackRoute {
 public:
  // The route of task `taskuuid`'s result, at a fresh path. Fails only when the kernel's
  // random source cannot be read.
  static ndfs::Result<CallbackRoute> New(std::string taskuuid);

  // "/callback/<32 lower-case hex digits>".
  const std::string& Path() const { return path_; }

  // How to answer a request: 0 when it is the awaited result (a POST to Path() whose
  // Taskuuid header, `taskuuid`, is this task's); 404 for any other target and for
  // another task or none (404 also tells an agent to stop delivering a result that is
  // not ours); 405 for another method on this route.
  int Judge(std::string_view method, std::string_view target,
            std::optional<std::string_view> taskuuid) const;

 private:
  CallbackRoute(std::string path, std::string taskuuid)
      : path_(std::move(path)), taskuuid_(std::move(taskuuid)) {}

  std::string path_;
  std::string taskuuid_;
};

}  // namespace ndfs::ctl
