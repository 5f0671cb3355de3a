// Reads one HTTP/1.x request into a Request: the request line, the header fields in
// arrival order, and the body up to kMaxRequestBodyBytes. Beyond that limit the body is
// still consumed, so the connection stays in step, but dropped. Trailer fields of a
// chunked body are dropped as they arrive, whatever their size. Any method token is
// taken. Nothing here throws except when memory runs out. One parser per request; not
// shared between threads.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>

#include "routes/engine.h"

namespace ndfs::routes {

// The largest request line plus header block read.
inline constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Fills `request`, which must outlive the parser.
  explicit RequestParser(Request& request);

  // The HTTP version as 10 or 11 (other values are not served).
  int Version() const { return version_; }
  // The body went over kMaxRequestBodyBytes; `request.body` is then empty.
  bool BodyTooLarge() const { return tooLarge_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText,
                       string_view target, int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  void append(string_view piece);

  Request& request_;
  int version_ = 0;
  bool headerDone_ = false;
  bool tooLarge_ = false;
};

}  // namespace ndfs::routes
