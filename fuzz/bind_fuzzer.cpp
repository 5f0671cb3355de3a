// Fuzzes request binding with whole requests. The input is the method, the request
// target and the content type on the first three lines (an empty third line: no
// Content-Type header), then the body. Every request record is bound from it; binding
// must succeed or return its error text, never crash or let an exception escape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "controllers/bind.h"
#include "objects/agent_request.h"
#include "objects/messages.h"

namespace {

// Cuts the text before the next line feed off `rest`.
std::string takeLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string line(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

void bind(const ndfs::objects::AgentRequest& request, ndfs::objects::BindableRecord& record) {
  const ndfs::Error err = ndfs::controllers::ShouldBindReq(request, record);
  if (err && !err.Text().starts_with("bind request body failed: ")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  ndfs::objects::AgentRequest request;
  request.method = takeLine(rest);
  request.url = takeLine(rest);
  const std::string contentType = takeLine(rest);
  if (!contentType.empty()) request.headers = {{"Content-Type", contentType}};
  request.body = std::string(rest);

  ndfs::objects::PingReq ping;
  bind(request, ping);
  ndfs::objects::MountReq mount;
  bind(request, mount);
  ndfs::objects::SetQuotaReq quota;
  bind(request, quota);
  ndfs::objects::CloneReq clone;
  bind(request, clone);
  ndfs::objects::BackupReq backup;
  bind(request, backup);
  return 0;
}
