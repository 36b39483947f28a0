/*
 * Turns error numbers into Portuguese messages by looking them up in one constant table.
 * errno_text does the lookup and falls back to the bare number; error_code_text first decides
 * whether a code's value is an errno number at all, and only then hands it to errno_text. Nothing
 * here reads errno itself or keeps state, so the functions can be called from several threads at
 * once.
 */
#include "platform/errno_text.hpp"

#include <cerrno>
#include <string_view>

namespace qv::platform {

namespace {

// The views point at string literals, so the table is built at compile time and owns no memory.
struct Phrase {
  int number;
  std::string_view code;
  std::string_view text;
};

// The causes a file, a folder, a child program or a connection of this
// program can meet; the rest are named by their number.
constexpr Phrase kPhrases[] = {
    {ENOENT, "ENOENT", "arquivo ou pasta não encontrado"},
    {EACCES, "EACCES", "permissão negada"},
    {EPERM, "EPERM", "operação não permitida"},
    {EEXIST, "EEXIST", "o arquivo já existe"},
    {ENOTDIR, "ENOTDIR", "um caminho intermediário não é uma pasta"},
    {EISDIR, "EISDIR", "o caminho é uma pasta, não um arquivo"},
    {ENOTEMPTY, "ENOTEMPTY", "a pasta não está vazia"},
    {EROFS, "EROFS", "o disco está somente para leitura"},
    {ENOSPC, "ENOSPC", "não há espaço livre no disco"},
    {EDQUOT, "EDQUOT", "a cota de disco foi excedida"},
    {EIO, "EIO", "erro de leitura ou gravação no disco"},
    {EMFILE, "EMFILE", "arquivos abertos demais neste programa"},
    {ENFILE, "ENFILE", "arquivos abertos demais no sistema"},
    {ENAMETOOLONG, "ENAMETOOLONG", "nome de arquivo longo demais"},
    {ELOOP, "ELOOP", "links simbólicos em excesso no caminho"},
    {EBUSY, "EBUSY", "o recurso está em uso"},
    {ETXTBSY, "ETXTBSY", "o arquivo executável está em uso"},
    {EXDEV, "EXDEV", "origem e destino estão em discos diferentes"},
    {EINVAL, "EINVAL", "argumento inválido"},
    {ENOMEM, "ENOMEM", "memória insuficiente"},
    {EAGAIN, "EAGAIN", "recurso temporariamente indisponível"},
    {EINTR, "EINTR", "operação interrompida"},
    {ECHILD, "ECHILD", "o processo filho não existe"},
    {ESRCH, "ESRCH", "o processo não existe"},
    {ENOEXEC, "ENOEXEC", "o arquivo não é um programa executável"},
    {E2BIG, "E2BIG", "lista de argumentos longa demais"},
    {EPIPE, "EPIPE", "a outra ponta fechou a comunicação"},
    {ECONNREFUSED, "ECONNREFUSED", "conexão recusada"},
    {ECONNRESET, "ECONNRESET", "conexão encerrada pela outra ponta"},
    {ECONNABORTED, "ECONNABORTED", "conexão interrompida"},
    {ETIMEDOUT, "ETIMEDOUT", "tempo de conexão esgotado"},
    {EHOSTUNREACH, "EHOSTUNREACH", "computador inalcançável na rede"},
    {ENETUNREACH, "ENETUNREACH", "rede inalcançável"},
    {ENETDOWN, "ENETDOWN", "a rede está desligada"},
    {EADDRINUSE, "EADDRINUSE", "o endereço ou a porta já está em uso"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL", "o endereço não pertence a este computador"},
    {ENOTCONN, "ENOTCONN", "não conectado"},
    {EAFNOSUPPORT, "EAFNOSUPPORT", "tipo de endereço não suportado"},
    {EINPROGRESS, "EINPROGRESS", "conexão em andamento"},
    {ENOSYS, "ENOSYS", "função não disponível neste sistema"},
    {ENOTSUP, "ENOTSUP", "operação não suportada"},
};

}  // namespace

std::string errno_text(int error_number) {
  // The first matching row wins. On Linux EAGAIN and EWOULDBLOCK are one number, as are ENOTSUP
  // and EOPNOTSUPP, so one row serves both names. Zero has no row and gives "erro do sistema
  // (código 0)".
  for (const auto& p : kPhrases)
    if (p.number == error_number) return std::string(p.text) + " (" + std::string(p.code) + ")";
  return "erro do sistema (código " + std::to_string(error_number) + ")";
}

std::string error_code_text(const std::error_code& ec) {
  // Boost.Asio's errors reach here through a category of Boost's own whose
  // values are errno numbers all the same; it goes by the same names.
  const std::string_view name = ec.category().name();
  // Standard categories compare by identity, so a category object of another library is never
  // equal to them even when it means the same; comparing the name catches that case.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() || name == "system" ||
      name == "generic")
    return errno_text(ec.value());
  // In another category the same value means something else, so it must not be looked up: value 2
  // of "asio.misc" is an end of file, not ENOENT, and gives "erro do sistema (asio.misc 2)".
  return "erro do sistema (" + std::string(ec.category().name()) + " " + std::to_string(ec.value()) + ")";
}

}  // namespace qv::platform
