#pragma once
// The two shapes in which every database call fails: the error of one client
// call (ClientError) and the system-wide database error (DbError).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::db {

// How an operating-system or transport failure was classified; only the
// system's own socket code produces these (the Firebird client reports its
// network losses as SQL errors).
enum class IoKind {
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  TimedOut,
  UnexpectedEof,
  ConnectionRefused,
  HostUnreachable,
  PermissionDenied,
  Other,
};

struct ClientError {
  enum class Kind { Sql, Io, Other };
  Kind kind = Kind::Other;
  int32_t sqlcode = 0;        // Sql
  IoKind io = IoKind::Other;  // Io
  std::string message;
  // Of client-library failures only: the SQLSTATE and the gds codes of the
  // status vector, for callers that must tell a lock conflict from the rest.
  std::string sqlstate;
  std::vector<int64_t> gds;

  bool has_gds(int64_t code) const;

  // "sql error <code>: <msg>" | "io error: <text>" | "error: <msg>"; a
  // business refusal (sale_validation_error) is its message alone, so the
  // marker never reaches a reply whatever path the error takes.
  std::string text() const;

  static ClientError sql(int32_t code, std::string msg);
  static ClientError io_error(IoKind kind, std::string msg);
  static ClientError other(std::string msg);
};

inline constexpr std::string_view kSaleValidationPrefix = "SALE_VALIDATION:";

// A business rule broken inside a transaction: rolls the work back and reaches
// the screen as the message alone.
ClientError sale_validation_error(std::string_view message);
bool is_sale_validation(const ClientError& e);
// The user message when `e` is a business-rule failure (every leading marker
// removed), else empty.
std::string_view sale_validation_message(const ClientError& e);

struct DbError {
  enum class Kind { Config, LibraryNotFound, Pool, Fb, CommitUnknown, RollbackFailed };
  Kind kind = Kind::Fb;
  std::string detail;    // Config: validation text; LibraryNotFound: path; Pool: pool text
  ClientError client;    // Fb, CommitUnknown, RollbackFailed (the operation's error)
  ClientError rollback;  // RollbackFailed only

  static DbError config(std::string text);
  static DbError library_not_found(std::string path);
  static DbError pool(std::string text);
  static DbError fb(ClientError e);
  static DbError commit_unknown(ClientError e);
  static DbError rollback_failed(ClientError op, ClientError rb);
};

// The words a person reads for the database faults that are nobody's input:
// the server out of reach, a commit whose outcome the reply did not bring,
// another writer holding the same rows after the reruns.
inline constexpr std::string_view kDatabaseUnavailable = "Banco de dados indisponível. Tentando reconectar…";
inline constexpr std::string_view kConnectionInterrupted =
    "Conexão com o banco interrompida; a operação será confirmada quando o banco responder. Consulte o histórico "
    "antes de repetir.";
inline constexpr std::string_view kRowsBusy =
    "Outro usuário está alterando os mesmos dados neste momento. Tente novamente.";
// The server answered but refused the program's database user or password:
// no reconnection will change that.
inline constexpr std::string_view kDatabaseLoginRefused =
    "O servidor do banco de dados recusou o usuário ou a senha configurados no programa. Verifique as credenciais "
    "do banco nesta máquina.";
inline constexpr std::string_view kDatabaseBusy =
    "Banco de dados ocupado: nenhuma conexão ficou livre a tempo. Tente novamente.";

// True for a lost connection or a route to the server that failed.
bool is_outage(const ClientError& e);
// Deadlock, update conflict, lock conflict or a wait past the lock time-out.
bool is_conflict(const ClientError& e);

// A business refusal inside the database work (Fb) is its message alone; a
// lost connection, an unknown commit, a lock conflict, a busy pool and every
// other engine refusal are words, never the client library's text (which goes
// to the log).
std::string db_error_message(const DbError& e);

// What a person reads for one client call's failure: the engine's refusals
// (SQL and transport) in words, their text in the log only; the system's own
// refusals as their text form.
std::string engine_refusal_text(const ClientError& e);

// A failure to reach the database at host:port, for the shop's screens: the
// cause in Portuguese from the client error's codes (the client library's
// own texts are English), the Firebird code kept in parentheses.
std::string connection_failure_text(const DbError& e, std::string_view host, uint16_t port);

// What an operation shows the user; the same as db_error_message, which
// already gives a business refusal as its message alone.
std::string user_failure_text(const DbError& e);

// True when the error means the connection to the server is lost.
bool is_connection_error(const ClientError& e);

// True when the client reports the route to the server itself as failed
// (reading or writing the connection, no active connection, the network
// request to the host), as opposed to one attachment being ended: every other
// connection over the same route is then suspect too.
bool is_network_failure(const ClientError& e);

template <class T>
using DbResult = std::expected<T, DbError>;
template <class T>
using ClientResult = std::expected<T, ClientError>;

}  // namespace qv::db
