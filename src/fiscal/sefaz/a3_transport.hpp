#pragma once
// One HTTPS POST with the A3 card as the TLS client identity, for the SEFAZ
// and national fiscal web services. Three ways to carry it:
// - libcurl (the first choice), TLS 1.2, with the card's certificate and a key
//   object that signs through the card (PKCS#1; RSA-PSS only where the token
//   has the mechanism);
// - the own-socket OpenSSL client in its "sem RSA-PSS" profile (PKCS#1
//   signature schemes only);
// - the same client in its "PKCS#1" profile (the scheme chosen here,
//   sha256 > sha384 > sha512 > sha1, no client certificate when the server
//   offers none of them, the chain from the token and the roots).
// When libcurl fails the handshake, the call falls back to the others, and a
// table of the process remembers per certificate which one last worked.
// Roots: the system's plus $QUINTAVELOR_FISCAL_CA_FILE (else
// program_data_dir()/fiscal-ca.pem); servers are always verified.
// $QUINTAVELOR_FISCAL_CONNECT_TO ("host:port:address:port", comma-separated)
// moves where the transports connect, keeping the host for SNI, Host and the
// certificate check.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fiscal/certificates/fiscal_cert_a3.hpp"
#include "fiscal/sefaz/fiscal_http.hpp"
#include "fiscal/fiscal_types.hpp"

namespace qv::fiscal {

enum class A3TransportMode { SchannelFirst = 0, A3TlsFirst = 1 };

// How a transport failed, for the fallback rules.
enum class TransportFailure {
  Handshake,  // a fatal handshake alert, a scheme the key refused, curl 35 or 58
  Reset,      // the peer reset the connection
  Eof,        // the TLS stream ended without close_notify
  Card,       // the card refused (the PIN, a removed card...): never falls back
  Other,
};

struct TransportError {
  TransportFailure kind = TransportFailure::Other;
  std::string message;
};

using TransportResult = std::expected<FiscalHttpResponse, TransportError>;

std::expected<FiscalHttpResponse, std::string> winhttp_mtls_post(std::string_view thumbprint, std::string_view url,
                                                                 const HttpHeaders& headers, std::string_view body,
                                                                 std::int32_t connect_timeout_ms,
                                                                 std::int32_t io_timeout_ms);

// The own-socket transports ("sem RSA-PSS" and "PKCS#1"); the caller holds a3_device_lock().
TransportResult schannel_mtls_post(const PersonalStore& store, const StoreCertificate& certificate,
                                   const UrlParts& url, const HttpHeaders& headers, std::string_view body,
                                   std::int32_t connect_timeout_ms, std::int32_t io_timeout_ms);
TransportResult a3_tls_mtls_post(const PersonalStore& store, const StoreCertificate& certificate,
                                 const UrlParts& url, const HttpHeaders& headers, std::string_view body,
                                 std::int32_t connect_timeout_ms, std::int32_t io_timeout_ms);

// The roots and the connection target every fiscal transport uses (the A1 one too).
std::string fiscal_ca_bundle_path();
std::pair<std::string, std::uint16_t> fiscal_connect_target(const UrlParts& url);

std::optional<A3TransportMode> a3_transport_mode(std::string_view normalized_thumbprint);

// Connected socket (close it), or the error text. Connection time-out at
// least 1,000 ms, socket time-outs at least 5,000 ms.
struct TcpTimeouts {
  int connect_ms;
  int io_ms;
};
TcpTimeouts tcp_timeouts(std::int32_t connect_timeout_ms, std::int32_t io_timeout_ms);
std::expected<int, std::string> connect_tcp(const UrlParts& url, std::int32_t connect_timeout_ms,
                                            std::int32_t io_timeout_ms);

// TLS signature scheme codes (RFC 8446 numbering) and the PKCS#1 choice.
inline constexpr std::uint16_t kRsaPkcs1Sha1 = 0x0201, kRsaPkcs1Sha256 = 0x0401, kRsaPkcs1Sha384 = 0x0501,
                               kRsaPkcs1Sha512 = 0x0601;
std::optional<std::uint16_t> choose_a3_scheme(const std::vector<std::uint16_t>& offered);

// Scripted outcomes of the three transports, for the fallback rules.
struct A3TransportSteps {
  std::function<TransportResult()> curl, schannel, a3tls;
};
std::expected<FiscalHttpResponse, std::string> run_a3_transports(std::string_view normalized_thumbprint,
                                                                 const A3TransportSteps& steps);

}  // namespace qv::fiscal
