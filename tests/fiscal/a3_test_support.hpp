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

// A fake service's folder under the cards' folder, signed by the cards' CA:
// ca.pem, server.key and server.pem for the names in `san` ("DNS:a,DNS:b");
// with `with_a1` also "a1.p12" (password "senha") holding the later card's
// certificate, for the tests that install an A1. The folder's path, or the
// tools' output as a failure.
struct FakeServiceDir {
  std::filesystem::path dir;
  Shell made;
};
FakeServiceDir make_fake_service_dir(const std::string& name, const std::string& common_name, const std::string& san,
                                     int serial, bool with_a1);
std::string softhsm_module();

// The holder's key (token A3OUTRO, id 06) made again with
// CKA_ALWAYS_AUTHENTICATE: each signature then needs its own PIN login, which
// SoftHSM2 enforces. For this process's tokens only.
Shell make_holder_key_ask_for_pin_every_time();

}  // namespace qv::fiscal::test
