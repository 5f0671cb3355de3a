#include "routes/request_parser.h"

#include <algorithm>
#include <limits>
#include <string>

namespace ndfs::routes {

namespace http = boost::beast::http;

RequestParser::RequestParser(Request& request) : request_(request) {
  header_limit(kMaxHeaderBytes);
  // The limit is kept by append(), which drops an oversized body instead of failing the
  // read, so that the refusal can still be written on a connection in step.
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_request_impl(http::verb, string_view methodText, string_view target,
                                    int version, error_code& ec) {
  ec = {};
  request_.method.assign(methodText.data(), methodText.size());
  request_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // never called for a request parser
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value,
                                  error_code& ec) {
  ec = {};
  // Fields after the header block are trailers: nobody reads them, so none is kept.
  if (headerDone_) return;
  request_.headers.emplace_back(std::string(name.data(), name.size()),
                                std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code& ec) {
  ec = {};
  headerDone_ = true;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  ec = {};
  if (length && *length > kMaxRequestBodyBytes) {
    tooLarge_ = true;
  } else if (length) {
    // Room for what is announced, up to a point: a client that announces a megabyte
    // and sends nothing holds no megabyte.
    request_.body.reserve(std::min<std::size_t>(static_cast<std::size_t>(*length), 64 * 1024));
  }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  ec = {};
  append(body);
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) { ec = {}; }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  ec = {};
  append(body);
  return body.size();
}

void RequestParser::on_finish_impl(error_code& ec) { ec = {}; }

void RequestParser::append(string_view piece) {
  if (tooLarge_) return;
  if (request_.body.size() + piece.size() > kMaxRequestBodyBytes) {
    tooLarge_ = true;
    std::string().swap(request_.body);
    return;
  }
  request_.body.append(piece.data(), piece.size());
}

}  // namespace ndfs::routes
