#include "db/db_error.hpp"

#include <array>

#include "common/text.hpp"

namespace qv::db {

std::string ClientError::text() const {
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

bool ClientError::has_gds(int64_t code) const {
  for (auto g : gds)
    if (g == code) return true;
  return false;
}

ClientError ClientError::sql(int32_t code, std::string msg) {
  return ClientError{.kind = Kind::Sql, .sqlcode = code, .message = std::move(msg)};
}

ClientError ClientError::io_error(IoKind k, std::string msg) {
  return ClientError{.kind = Kind::Io, .io = k, .message = std::move(msg)};
}

ClientError ClientError::other(std::string msg) {
  return ClientError{.kind = Kind::Other, .message = std::move(msg)};
}

ClientError sale_validation_error(std::string_view message) {
  std::string m(kSaleValidationPrefix);
  m += message;
  return ClientError::other(std::move(m));
}

bool is_sale_validation(const ClientError& e) {
  return e.kind == ClientError::Kind::Other && e.message.starts_with(kSaleValidationPrefix);
}

std::string_view sale_validation_message(const ClientError& e) {
  if (!is_sale_validation(e)) return {};
  return std::string_view(e.message).substr(kSaleValidationPrefix.size());
}

DbError DbError::config(std::string text) { return DbError{.kind = Kind::Config, .detail = std::move(text)}; }
DbError DbError::library_not_found(std::string path) {
  return DbError{.kind = Kind::LibraryNotFound, .detail = std::move(path)};
}
DbError DbError::pool(std::string text) { return DbError{.kind = Kind::Pool, .detail = std::move(text)}; }
DbError DbError::fb(ClientError e) { return DbError{.kind = Kind::Fb, .client = std::move(e)}; }
DbError DbError::commit_unknown(ClientError e) {
  return DbError{.kind = Kind::CommitUnknown, .client = std::move(e)};
}
DbError DbError::rollback_failed(ClientError op, ClientError rb) {
  return DbError{.kind = Kind::RollbackFailed, .client = std::move(op), .rollback = std::move(rb)};
}

std::string db_error_message(const DbError& e) {
  switch (e.kind) {
    case DbError::Kind::Config:
      return "configuração Firebird inválida: " + e.detail;
    case DbError::Kind::LibraryNotFound:
      return "biblioteca fbclient não encontrada: " + e.detail;
    case DbError::Kind::Pool:
      return "falha ao obter conexão Firebird do pool: " + e.detail;
    case DbError::Kind::Fb:
      return "erro Firebird: " + e.client.text();
    case DbError::Kind::CommitUnknown:
      return "resultado do commit Firebird desconhecido; não repita a operação automaticamente: " + e.client.text();
    case DbError::Kind::RollbackFailed:
      return "a operação falhou (" + e.client.text() + ") e o rollback também falhou (" + e.rollback.text() + ")";
  }
  return {};
}

std::string user_failure_text(const DbError& e) {
  if (e.kind == DbError::Kind::Fb && is_sale_validation(e.client)) return std::string(sale_validation_message(e.client));
  return db_error_message(e);
}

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
  const std::string lower = common::to_lower_unicode(e.message);
  for (auto n : kNeedles)
    if (lower.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace qv::db
