#pragma once
// The food LAN server's WebSocket channel, GET "/ws/food/v1": the sockets
// of logged-in devices, each told every event of the broadcast channel as
// one text frame. Only the two socket files (lan_http.cpp, lan_ws.cpp)
// include this header: it speaks in Beast's types.
//
// Everything here runs on the server's I/O thread. A connection reads and
// ignores what the device sends (the WebSocket layer answers pings); its
// forwarder drains the channel whenever a send wakes it. A connection whose
// terminal is revoked gets SESSION_REVOKED and then a close frame without a
// status; so does one whose login expires or is removed, at that moment:
// an open socket does not outlive its login.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qv::food {

inline constexpr std::string_view kLanWsPath = "/ws/food/v1";

struct LanWsHub;  // the open sockets of one server

std::shared_ptr<LanWsHub> make_ws_hub(boost::asio::io_context& io);
// The connections open now.
std::size_t ws_connections(const LanWsHub& hub);
// Drains every connection's share of the channel (posted by a send).
void wake_ws_connections(LanWsHub& hub);
// Starts the login watch: each quarter second the connections whose login
// expired or is gone are closed.
void start_ws_login_watch(const std::shared_ptr<LanWsHub>& hub);
// The server stops: every socket is dropped without a close frame.
void drop_ws_connections(LanWsHub& hub);

// Whether the request is a WebSocket handshake the layer accepts.
bool valid_ws_handshake(const boost::beast::http::request<boost::beast::http::string_body>& req);
// The WebSocket layer's own refusal of a request that is not one.
boost::asio::awaitable<void> refuse_ws_handshake(boost::beast::tcp_stream& stream,
                                                 boost::beast::http::request<boost::beast::http::string_body> req);
// Answers 101 and runs the session to its end (the device's close, a read
// error, the end of the stream, the login's end or the server's stop).
boost::asio::awaitable<void> run_lan_ws_session(std::shared_ptr<LanWsHub> hub, boost::beast::tcp_stream stream,
                                                boost::beast::http::request<boost::beast::http::string_body> req,
                                                std::string terminal_id, std::string session_key);

}  // namespace qv::food
