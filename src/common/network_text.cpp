#include "common/network_text.hpp"

namespace qv::common {

std::string network_failure_text(int curl_code) {
  switch (curl_code) {
    case 5:   // proxy not resolved
    case 6:   // host not resolved
      return "Endereço do serviço não encontrado. Verifique a conexão com a internet e o DNS deste computador.";
    case 7:   // could not connect
      return "Não foi possível conectar ao serviço. Verifique a conexão com a internet e se o endereço está correto.";
    case 28:  // timed out
      return "O serviço não respondeu a tempo. Verifique a conexão com a internet e tente novamente.";
    case 35:  // TLS handshake
    case 60:  // peer certificate not trusted
    case 58:  // local certificate problem
    case 53:
    case 54:
    case 59:
    case 66:
    case 77:
    case 83:
    case 90:
    case 91:
      return "Falha na conexão segura com o serviço. Verifique a data e a hora deste computador e tente novamente.";
    case 52:  // nothing answered
    case 55:  // send failed
    case 56:  // receive failed
      return "A conexão com o serviço foi interrompida. Verifique a internet e tente novamente.";
    default:
      return "Falha de comunicação com o serviço (código " + std::to_string(curl_code) + "). Verifique a conexão com a internet e tente novamente.";
  }
}

}  // namespace qv::common
