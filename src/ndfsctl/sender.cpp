/*
 * POSTs one command to the agent through libcurl's easy interface over a socket that is already
 * connected. The socket callbacks make libcurl take that descriptor instead of opening its own,
 * and a resolve entry pins the agent's host name to the connected address. The reply body is kept
 * only up to 64 KiB, for error messages; success means HTTP 200.
 */
#include "ndfsctl/sender.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "ndfsctl/terminal.h"
#include "utils/os/fd.h"

namespace ndfs::ctl {
namespace {

// Enough for any immediate reply and for an error page's first lines.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Owns a curl_slist, freed when the list goes out of scope; Add appends one line.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
};

// Hands libcurl the connection that is already open, once; libcurl closes what it took,
// and an untaken socket closes with its owner.
curl_socket_t openGiven(void* user, curlsocktype, curl_sockaddr*) {
  auto* given = static_cast<ndfs::os::UniqueFd*>(user);
  if (!given->Valid()) return CURL_SOCKET_BAD;
  return given->Release();
}

// Tells libcurl the socket is already connected, so it skips connecting.
int alreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  // Appends only what still fits under kMaxReplyBytes; the inner min keeps the subtraction from
  // wrapping. Returning n keeps libcurl going, as a shorter count aborts the transfer.
  reply->append(data, std::min(n, kMaxReplyBytes - std::min(kMaxReplyBytes, reply->size())));
  return n;  // the rest is dropped, not an error
}

std::string hint(long status) {
  switch (status) {
    case 400: return " (a required header was refused)";
    case 401: return " (missing or wrong token: see -token-file)";
    case 404: return " (the agent does not know this command)";
    default: return "";
  }
}

}  // namespace

ndfs::Error SendCommand(const CommandRequest& request) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return ndfs::NewError("cannot start the HTTP client");
  CURL* h = curl.get();
  const std::string url = request.agent.BaseUrl() + "/api/v1" + request.path;

  HeaderList headers;
  headers.Add("Content-Type: application/json");
  headers.Add("Callbackurl: " + request.callbackUrl);
  headers.Add("Taskuuid: " + request.taskuuid);
  if (!request.token.empty()) headers.Add("Authorization: Bearer " + request.token);
  // An empty "Expect:" removes libcurl's default Expect header, so the body is sent without
  // waiting for 100 Continue.
  headers.Add("Expect:");

  // The request goes over the connection whose local address the callback listener took;
  // the name is pinned to its address so that libcurl asks for no other.
  ndfs::os::UniqueFd given(request.socket);
  // given owns the socket until openGiven releases it; if libcurl never asks, the UniqueFd closes
  // it on return.
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openGiven);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &given);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, alreadyConnected);
  HeaderList resolve;
  // A resolve entry is added only when the host is not already that numeric address; its form is
  // "host:port:address".
  if (!request.agentAddress.empty() && request.agentAddress != request.agent.host) {
    resolve.Add(fmt::format("{}:{}:{}", request.agent.host, request.agent.port,
                            UrlHost(request.agentAddress)));
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.list);
  }

  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Only HTTP and HTTPS may be used, redirects included.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy POSTFIELDS, so request.body must live until perform returns, which it
  // does as the caller holds request.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // the agent is reached directly, as it calls back
  // Bounds the whole transfer, connection set-up and reply included, by the time left in the run.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  if (!request.tls.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.tls.caFile.c_str());
  if (!request.tls.certFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, request.tls.certFile.c_str());
  }
  if (!request.tls.keyFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLKEY, request.tls.keyFile.c_str());
  }

  char curlError[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The error buffer's text is more specific than the generic text for the code, so it is
    // preferred when set.
    const std::string detail = curlError[0] != '\0' ? curlError : curl_easy_strerror(rc);
    return ndfs::NewError(fmt::format("cannot send {} to {}: {}", request.path,
                                      request.agent.BaseUrl(), TerminalSafe(detail)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    std::string_view shown(reply);
    // At most the first 200 bytes of the agent's answer are shown.
    if (shown.size() > 200) shown = shown.substr(0, 200);
    return ndfs::NewError(fmt::format("the agent answered {}{} to {}: {}", status, hint(status),
                                      request.path, TerminalSafe(std::string(shown))));
  }
  return {};
}

}  // namespace ndfs::ctl
