// Sends one command to the agent's command API and checks the immediate reply. Each call
// uses the connection it is given; calls may run on several threads at once once curl's
// global set-up has run (main does it).
#pragma once

#include <chrono>
#include <string>

#include "ndfsctl/endpoint.h"
#include "utils/errors/error.h"

namespace ndfs::ctl {

struct TlsFiles {
  std::string caFile;    // trusted CAs for the agent's certificate; system store when empty
  std::string certFile;  // client certificate, when the agent asks for one
  std::string keyFile;   // its private key (curl reads it from certFile when empty)
};

struct CommandRequest {
  Endpoint agent;
  int socket = -1;           // a connected socket to the agent; SendCommand closes it
  std::string agentAddress;  // the numeric address `socket` is connected to
  std::string path;          // "/ping"; sent as "/api/v1" + path
  std::string body;          // JSON text
  std::string callbackUrl;
  std::string taskuuid;
  std::string token;  // sent as "Authorization: Bearer <token>" when not empty
  TlsFiles tls;
  std::chrono::milliseconds timeout{60'000};  // for the whole exchange
};

// POSTs the command over `request.socket`. Success: the agent answered 200 (it accepted
// the command and will call back). Errors: the transport failure, or "the agent answered
// <status>..." with a hint for 400, 401 and 404 and the start of the answer's body.
ndfs::Error SendCommand(const CommandRequest& request);

}  // namespace ndfs::ctl
