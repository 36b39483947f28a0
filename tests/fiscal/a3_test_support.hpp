#pragma once
// The SoftHSM2 cards of one test binary's run, made once in a private folder
// (tests/fiscal/a3_tokens.sh) and removed at its end; the store of the code
// under test is pointed at them through QUINTAVELOR_PKCS11_MODULE and
// SOFTHSM2_CONF.

#include <filesystem>
#include <map>
#include <string>

namespace qv::fiscal::test {

struct A3Cards {
  std::filesystem::path dir;                      // keys, certificates, ca.pem
  std::map<std::string, std::string> thumbprint;  // by certificate name
};

// Made on first use; the environment then points at SoftHSM2.
const A3Cards& a3_cards();

// Runs a command line through /bin/sh (test tools only), its output.
struct Shell {
  int code;
  std::string out;
};
Shell sh(const std::string& command);

std::string read_file(const std::filesystem::path& p);
std::string softhsm_module();

}  // namespace qv::fiscal::test
