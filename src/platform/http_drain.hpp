#pragma once
// Ending a connection after a refusal that leaves a request body unread: the
// reply is out, the sending side is shut, and what the peer still sends is
// read and dropped (for a moment, up to a bound) before the socket closes. A
// socket closed with unread bytes resets the connection, and the peer would
// read the reset instead of the refusal. Shared by the program's listeners.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>

namespace qv::platform {

inline boost::asio::awaitable<void> drain_then_close(boost::beast::tcp_stream& stream) {
  namespace asio = boost::asio;
  boost::beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 64 * 1024> sink;
  std::size_t dropped = 0;
  while (!ec && dropped < 64u * 1024u * 1024u) {
    auto n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    dropped += n;
  }
  stream.socket().close(ec);
}

}  // namespace qv::platform
