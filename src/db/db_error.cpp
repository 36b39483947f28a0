/*
 * Turns failures from the Firebird client, the pool and the program's own business rules into
 * sentences for the person at the screen, and sorts them into outages, conflicts and other
 * refusals. A ClientError holds what the client reported (kind, SQLCODE, status codes, message),
 * and a DbError wraps one or two of them, or a plain text, with the stage that failed.
 * db_error_message words failures during work and logs the engine's raw text where it replaces it;
 * connection_failure_text words a failed connection attempt, naming the server, and logs nothing.
 * Both test the specific causes before the general ones, so the order of their checks decides what
 * is shown.
 */
#include "db/db_error.hpp"

#include <array>
#include <cstdio>
#include <initializer_list>

#include "common/text.hpp"

namespace qv::db {

// Technical form that keeps the raw message, so sql(-803, "x") reads "sql error -803: x". The
// status codes are not part of it.
std::string ClientError::text() const {
  // A business refusal is the message its rule gave; the marker that carries
  // it through the transaction is no text for a person.
  if (is_sale_validation(*this)) return std::string(sale_validation_message(*this));
  switch (kind) {
    case Kind::Sql:
      return "sql error " + std::to_string(sqlcode) + ": " + message;
    case Kind::Io:
      return "io error: " + message;
    case Kind::Other:
      break;
  }
  return "error: " + message;
}

// Looks through the whole status vector, since the telling code may stand behind a more general
// one. An empty vector gives false.
bool ClientError::has_gds(int64_t code) const {
  for (auto g : gds)
    if (g == code) return true;
  return false;
}

// Sets neither gds nor sqlstate. Whoever has them must fill them in afterwards, or the tests by
// status code find nothing and only the SQLCODE and the message text are left to judge by.
ClientError ClientError::sql(int32_t code, std::string msg) {
  return ClientError{.kind = Kind::Sql, .sqlcode = code, .message = std::move(msg)};
}

// The IoKind alone decides whether is_connection_error counts this as a lost connection; the
// message is not searched for this kind.
ClientError ClientError::io_error(IoKind k, std::string msg) {
  return ClientError{.kind = Kind::Io, .io = k, .message = std::move(msg)};
}

ClientError ClientError::other(std::string msg) {
  return ClientError{.kind = Kind::Other, .message = std::move(msg)};
}

// Kind::Other matters as much as the prefix: is_sale_validation asks for both, so an engine error
// whose text happens to start with the marker is not taken for a refusal.
ClientError sale_validation_error(std::string_view message) {
  std::string m(kSaleValidationPrefix);
  m += message;
  return ClientError::other(std::move(m));
}

bool is_sale_validation(const ClientError& e) {
  return e.kind == ClientError::Kind::Other && e.message.starts_with(kSaleValidationPrefix);
}

// The view points into e.message, so it must not outlive e; text() copies it at once. It is empty
// for an error that is no refusal, but also for a refusal with no words, so only
// is_sale_validation tells those two apart.
std::string_view sale_validation_message(const ClientError& e) {
  if (!is_sale_validation(e)) return {};
  std::string_view m = e.message;
  // A refusal raised again from another one's text carries the marker twice.
  while (m.starts_with(kSaleValidationPrefix)) m.remove_prefix(kSaleValidationPrefix.size());
  return m;
}

// Config, LibraryNotFound and Pool carry their text in detail; the other kinds carry a ClientError
// in client. The message functions choose the field by kind.
DbError DbError::config(std::string text) { return DbError{.kind = Kind::Config, .detail = std::move(text)}; }
DbError DbError::library_not_found(std::string path) {
  return DbError{.kind = Kind::LibraryNotFound, .detail = std::move(path)};
}
// Fills only detail. The message functions also look at client for this kind and prefer it, so a
// pool that has the client's refusal must store it there itself.
DbError DbError::pool(std::string text) { return DbError{.kind = Kind::Pool, .detail = std::move(text)}; }
DbError DbError::fb(ClientError e) { return DbError{.kind = Kind::Fb, .client = std::move(e)}; }
DbError DbError::commit_unknown(ClientError e) {
  return DbError{.kind = Kind::CommitUnknown, .client = std::move(e)};
}
// The operation's failure comes first, the rollback's second. Both have the same type, so swapped
// arguments compile and blame the wrong step in the message.
DbError DbError::rollback_failed(ClientError op, ClientError rb) {
  return DbError{.kind = Kind::RollbackFailed, .client = std::move(op), .rollback = std::move(rb)};
}

// The two tests complement each other: one goes by kind, SQLCODE and message text, the other by
// status code, so an error with only part of its fields filled in is still recognised.
bool is_outage(const ClientError& e) { return is_connection_error(e) || is_network_failure(e); }

// Either the SQLSTATE or one of the codes is enough, as an error may carry just one of them.
bool is_conflict(const ClientError& e) {
  return e.sqlstate == "40001" || e.has_gds(335544336) || e.has_gds(335544451) || e.has_gds(335544345) ||
         e.has_gds(335544878) || e.has_gds(335544510);
}

namespace {

// Status codes by which an engine refusal is told apart; the code that told it
// stands in the words, for whoever reads the log beside the reply.
constexpr int64_t kIscUniqueKey = 335544665;
constexpr int64_t kIscNoDuplicates = 335544349;
constexpr int64_t kIscForeignKey = 335544466;
constexpr int64_t kIscForeignKeyTarget = 335544838;
constexpr int64_t kIscForeignKeyReferences = 335544839;
constexpr int64_t kIscCheckConstraint = 335544558;
constexpr int64_t kIscNotValid = 335544347;
// Can accompany a more precise code, so its row in kFaultWords stands after those for truncation,
// range and conversion.
constexpr int64_t kIscArithmetic = 335544321;
constexpr int64_t kIscStringTruncation = 335544914;
constexpr int64_t kIscNumericRange = 335544779;
constexpr int64_t kIscConvert = 335544334;
constexpr int64_t kIscNoPrivilege = 335544352;
constexpr int64_t kIscTableUnknown = 335544580;
constexpr int64_t kIscColumnUnknown = 335544578;
constexpr int64_t kIscProcedureUnknown = 335544581;

// An initializer_list only refers to its array. The arrays last as long as the program because the
// rows are written in braces directly in the namespace-scope table; a list copied from a local one
// would dangle.
struct FaultWords {
  std::initializer_list<int64_t> codes;
  std::string_view words;
};

// In this order: the more telling code wins where a vector has several.
const FaultWords kFaultWords[] = {
    {{kIscUniqueKey, kIscNoDuplicates}, "Já existe um registro com estes dados"},
    {{kIscForeignKeyReferences}, "O registro está em uso por outros dados e não pode ser removido"},
    {{kIscForeignKey, kIscForeignKeyTarget}, "O registro está ligado a outros dados que não existem ou estão em uso"},
    {{kIscCheckConstraint}, "Um valor informado não é aceito pelas regras do cadastro"},
    {{kIscNotValid}, "Um campo obrigatório não foi informado ou tem valor inválido"},
    {{kIscStringTruncation, kIscNumericRange}, "Um valor informado é grande demais para o campo"},
    {{kIscConvert}, "Um valor informado não está no formato esperado"},
    {{kIscArithmetic}, "Um valor informado é grande demais para o campo ou não está no formato esperado"},
    {{kIscTableUnknown, kIscColumnUnknown, kIscProcedureUnknown},
     "A estrutura do banco de dados está incompleta ou desatualizada"},
    {{kIscNoPrivilege}, "O usuário do banco de dados não tem permissão para esta operação"},
};

// Walks the table, not the vector, on the outside, so the table's order wins over the engine's.
// With gds {335544321, 335544914} the truncation row is met before the arithmetic one, and the
// text ends in "(código Firebird 335544914)."
std::string engine_fault_words(const ClientError& c) {
  if (c.kind == ClientError::Kind::Io) return "Falha de comunicação com o banco de dados.";
  for (const auto& f : kFaultWords)
    for (auto code : f.codes)
      if (c.has_gds(code)) return std::string(f.words) + " (código Firebird " + std::to_string(code) + ").";
  const std::string_view words = "O banco de dados recusou a operação";
  // No row matched: the first non-zero code is shown, then the SQLCODE, then the bare sentence.
  // Zero entries are skipped, as "código Firebird 0" would tell the reader nothing.
  for (auto g : c.gds)
    if (g != 0) return std::string(words) + " (código Firebird " + std::to_string(g) + ").";
  if (c.sqlcode != 0) return std::string(words) + " (SQLCODE " + std::to_string(c.sqlcode) + ").";
  return std::string(words) + ".";
}

// The engine's own text goes to the log, where support reads it; the person
// at the screen reads words.
std::string logged_engine_fault(const ClientError& c) {
  const std::string raw = c.text();
  // The raw text is passed as an argument and not as the format, so a percent sign in an engine
  // message is printed as it is. Every call writes a line; wording the same error twice logs it
  // twice.
  std::fprintf(stderr, "[Quintavelor DB] Erro do banco de dados: %s\n", raw.c_str());
  return engine_fault_words(c);
}

// An engine refusal (SQL or transport) as words; our own refusals keep theirs.
std::string client_words(const ClientError& c) {
  if (c.kind == ClientError::Kind::Other) return c.text();
  return logged_engine_fault(c);
}

// Compared for equality with the pool's detail, so it has to match the pool's wording exactly;
// otherwise a timeout gets the general pool message instead of the busy one.
constexpr std::string_view kPoolTimeout = "timed out waiting for connection";
// Firebird status codes a connection attempt meets.
constexpr int64_t kIscLogin = 335544472;

}  // namespace

// Also writes to the log for SQL and transport errors, so call it once per failure.
std::string engine_refusal_text(const ClientError& c) { return client_words(c); }

std::string db_error_message(const DbError& e) {
  switch (e.kind) {
    case DbError::Kind::Config:
      return "configuração Firebird inválida: " + e.detail;
    case DbError::Kind::LibraryNotFound:
      return "biblioteca fbclient não encontrada: " + e.detail;
    case DbError::Kind::Pool:
      // Tested before the next condition, which any status code satisfies and which would report a
      // wrong password as an unavailable database. That condition also searches detail for "
      // error", which catches a client error kept only as its text(), such as "sql error -902:
      // ...".
      if (e.client.has_gds(kIscLogin)) return std::string(kDatabaseLoginRefused);
      // A pool that could not open a connection carries the client's refusal.
      if (!e.client.message.empty() || !e.client.gds.empty() || e.detail.find(" error") != std::string::npos)
        return std::string(kDatabaseUnavailable);
      // Every connection stayed busy for the whole wait: nobody's fault, and
      // the next try is likely to find one.
      if (e.detail == kPoolTimeout) return std::string(kDatabaseBusy);
      return "falha ao obter conexão Firebird do pool: " + e.detail;
    case DbError::Kind::Fb:
      // A business refusal goes first and unlogged: it is an expected answer, with its own words.
      if (is_sale_validation(e.client)) return e.client.text();
      // Must precede the outage test: a refused login can come with SQLCODE -902, which
      // is_connection_error takes for a lost connection.
      if (e.client.has_gds(kIscLogin)) return std::string(kDatabaseLoginRefused);
      // Ahead of the conflict test, so an error that shows both signs is reported as an outage.
      if (is_outage(e.client)) return std::string(kDatabaseUnavailable);
      if (is_conflict(e.client)) return std::string(kRowsBusy);
      if (e.client.kind != ClientError::Kind::Other) return logged_engine_fault(e.client);
      return "erro Firebird: " + e.client.text();
    case DbError::Kind::CommitUnknown:
      return std::string(kConnectionInterrupted);
    case DbError::Kind::RollbackFailed:
      // One outage on either side explains both failures, since a rollback cannot run over a lost
      // connection either.
      if (is_outage(e.client) || is_outage(e.rollback)) return std::string(kDatabaseUnavailable);
      return "a operação falhou (" + client_words(e.client) + ") e o rollback também falhou (" +
             client_words(e.rollback) + ")";
  }
  // The switch has no default, so a compiler can warn when a new kind lacks a case; only a value
  // outside the enumeration gets here.
  return {};
}

namespace {

constexpr int64_t kIscIoError = 335544344;
constexpr int64_t kIscUnavailable = 335544375;
constexpr int64_t kIscShutdown = 335544528;
// This code and the read, write and lost-connection ones below are repeated as plain numbers in
// is_network_failure; a change here has to be made there too.
constexpr int64_t kIscNetworkError = 335544721;
constexpr int64_t kIscNetConnectError = 335544722;
constexpr int64_t kIscNetReadError = 335544726;
constexpr int64_t kIscNetWriteError = 335544727;
constexpr int64_t kIscLostConnection = 335544741;

// What the client loader says when the library cannot be used.
constexpr std::string_view kLibraryLoadFailure = "falha ao carregar ";
// Searched for anywhere in the pool's detail, so this and the text above must follow the loader's
// wording.
constexpr std::string_view kNotAClientLibrary = "não é uma biblioteca cliente Firebird";

// The openings of these phrases are matched again by kOutOfReach in connection_failure_text.
// Rewording one here can change which of its two closing sentences is used; "permissão negada"
// matches none and gets "Não foi possível conectar".
std::string_view io_cause(IoKind io) {
  switch (io) {
    case IoKind::ConnectionRefused:
      return "o servidor recusou a conexão";
    case IoKind::HostUnreachable:
      return "o servidor está inalcançável na rede";
    case IoKind::TimedOut:
      return "o servidor não respondeu a tempo";
    case IoKind::PermissionDenied:
      return "permissão negada";
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::NotConnected:
    case IoKind::BrokenPipe:
    case IoKind::UnexpectedEof:
      return "o servidor encerrou a conexão";
    case IoKind::Other:
      break;
  }
  return "falha de comunicação com o servidor";
}

// The general network code is tested after the connect, read and write ones because they can
// arrive together: {335544721, 335544722} gives "o servidor recusou a conexão", not the vaguer
// communication failure.
std::string client_cause(const ClientError& c) {
  std::string cause;
  if (c.has_gds(kIscLogin))
    cause = "o servidor recusou o usuário ou a senha do banco";
  else if (c.has_gds(kIscShutdown))
    cause = "o banco de dados está fechado para manutenção";
  else if (c.has_gds(kIscIoError))
    cause = "o servidor não conseguiu abrir o arquivo do banco de dados";
  else if (c.has_gds(kIscUnavailable))
    cause = "o servidor Firebird não está disponível";
  else if (c.has_gds(kIscNetConnectError))
    cause = "o servidor recusou a conexão";
  else if (c.has_gds(kIscNetReadError) || c.has_gds(kIscNetWriteError) || c.has_gds(kIscLostConnection))
    cause = "o servidor não respondeu ou encerrou a conexão";
  else if (c.has_gds(kIscNetworkError))
    cause = "falha de comunicação com o servidor";
  else if (c.kind == ClientError::Kind::Io)
    cause = std::string(io_cause(c.io));
  else
    cause = "o servidor recusou a conexão";
  // Shows the first non-zero code of the vector, which need not be the one that chose the words,
  // unlike engine_fault_words; in the example above it is 335544721.
  for (auto g : c.gds)
    if (g != 0) return cause + " (código Firebird " + std::to_string(g) + ")";
  if (c.kind == ClientError::Kind::Sql && c.sqlcode != 0) return cause + " (SQLCODE " + std::to_string(c.sqlcode) + ")";
  return cause;
}

}  // namespace

std::string connection_failure_text(const DbError& e, std::string_view host, uint16_t port) {
  const std::string where = std::string(host) + ":" + std::to_string(port);
  // Shut by someone's maintenance, not by a restore of ours (start-up settles
  // those first): the shop is told what it is and what brings it back.
  if ((e.kind == DbError::Kind::Fb || e.kind == DbError::Kind::Pool) && e.client.has_gds(kIscShutdown))
    return "O banco está fechado para manutenção (desligado no Firebird) e não há restauração do Quintavelor a "
           "concluir. Se nenhuma manutenção estiver em andamento, reabra-o no servidor " + where +
           " com \"gfix -online\" sobre o arquivo do banco e abra o Quintavelor de novo (código Firebird 335544528).";
  // Holds a phrase with no final stop, as it is set between "host:port: " and "." at the end.
  std::string cause;
  switch (e.kind) {
    case DbError::Kind::Config:
      cause = "configuração inválida: " + e.detail;
      break;
    case DbError::Kind::LibraryNotFound:
      cause = "a biblioteca do cliente Firebird não pôde ser carregada (" + e.detail + ")";
      break;
    case DbError::Kind::Pool:
      // A pool that never got its connections keeps the last refusal.
      if (!e.client.message.empty() || !e.client.gds.empty())
        cause = client_cause(e.client);
      else if (e.detail.starts_with("timed out"))
        cause = "o servidor não respondeu a tempo";
      else if (e.detail.find(kLibraryLoadFailure) != std::string::npos ||
               e.detail.find(kNotAClientLibrary) != std::string::npos)
        cause = "a biblioteca do cliente Firebird não pôde ser carregada";
      else
        // The pool's own refusals are written in Portuguese already.
        cause = e.detail;
      break;
    // The remaining kinds are explained by client alone; for a failed rollback the rollback's own
    // error is left out.
    default:
      cause = client_cause(e.client);
      break;
  }
  // A server that does not answer is the database being unavailable, the
  // words the shop reads for it everywhere else; a refused login or a missing
  // library is a connection that could not be made.
  static constexpr std::array<std::string_view, 6> kOutOfReach = {
      "o servidor recusou a conexão",    "o servidor está inalcançável",      "o servidor não respondeu",
      "o servidor encerrou a conexão",   "o servidor Firebird não está disponível", "falha de comunicação com o servidor",
  };
  // Only the opening is compared, so a code added at the end does not matter. "o servidor não
  // respondeu a tempo" gives "Banco de dados indisponível em servidor:3050: o servidor não
  // respondeu a tempo.", while "o servidor recusou o usuário..." matches no entry and falls to the
  // last line.
  for (auto c : kOutOfReach)
    if (cause.starts_with(c)) return "Banco de dados indisponível em " + where + ": " + cause + ".";
  return "Não foi possível conectar ao banco de dados em " + where + ": " + cause + ".";
}

// Has the same effect as db_error_message, log line included.
std::string user_failure_text(const DbError& e) { return db_error_message(e); }

// Only SQL errors reach the text search at the end; the other two kinds are settled inside the
// switch.
bool is_connection_error(const ClientError& e) {
  switch (e.kind) {
    case ClientError::Kind::Other:
      return false;
    case ClientError::Kind::Io:
      switch (e.io) {
        case IoKind::ConnectionReset:
        case IoKind::ConnectionAborted:
        case IoKind::NotConnected:
        case IoKind::BrokenPipe:
        case IoKind::TimedOut:
        case IoKind::UnexpectedEof:
          return true;
        // Includes a refused connection and an unreachable host, which is_outage therefore does
        // not recognise by their IoKind.
        default:
          return false;
      }
    case ClientError::Kind::Sql:
      if (e.sqlcode == -902 || e.sqlcode == -904 || e.sqlcode == -923 || e.sqlcode == -924) return true;
      break;
  }
  static constexpr std::array<std::string_view, 6> kNeedles = {
      "network request",  "reading data from the connection", "writing data to the connection",
      "connection lost", "connection shutdown",               "database shutdown",
  };
  // The needles are in lower case, so the message is lowered first: "Connection lost to database"
  // then contains "connection lost".
  const std::string lower = common::to_lower_unicode(e.message);
  for (auto n : kNeedles)
    if (lower.find(n) != std::string::npos) return true;
  return false;
}

// Ignores kind, SQLCODE and message, so it also recognises an error of Kind::Other that carries
// one of these codes.
bool is_network_failure(const ClientError& e) {
  // isc_network_error, isc_net_read_err, isc_net_write_err,
  // isc_bad_db_handle, isc_lost_db_connection.
  static constexpr std::array<int64_t, 5> kCodes = {335544721, 335544726, 335544727, 335544324, 335544741};
  for (auto code : kCodes)
    if (e.has_gds(code)) return true;
  return false;
}

}  // namespace qv::db
