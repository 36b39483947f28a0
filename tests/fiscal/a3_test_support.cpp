/*
 * Builds tokens, certificates and server folders for the tests by running shell commands, whose
 * exit code and output come back in a Shell. The first call of a3_cards copies a cached set of
 * tokens into a private temporary folder and then points the environment at it; later calls return
 * the same object. The helpers that add a server folder or change the holder key call a3_cards
 * first, so the folder and SOFTHSM2_CONF are in place before their own commands run. The folder's
 * path is also kept in a static that the exit handler reads.
 */
#include "fiscal/a3_test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv::fiscal::test {

namespace {

std::filesystem::path& cards_dir() {
  static std::filesystem::path d;
  return d;
}

void remove_cards() {
  std::error_code ec;
  if (!cards_dir().empty()) std::filesystem::remove_all(cards_dir(), ec);
}

}  // namespace

std::string softhsm_module() { return "/usr/lib/softhsm/libsofthsm2.so"; }

Shell sh(const std::string& command) {
  // The code starts at -1, so a failed popen and a command ended by a signal both differ from 0.
  Shell r{-1, {}};
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

FakeServiceDir make_fake_service_dir(const std::string& name, const std::string& common_name, const std::string& san,
                                     int serial, bool with_a1) {
  const auto& cards = a3_cards();
  FakeServiceDir out{cards.dir / name, {}};
  std::filesystem::create_directories(out.dir);
  const auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  // The && chain stops at the first failing tool, whose exit code sh returns. -copy_extensions
  // carries subjectAltName from the request into the certificate.
  std::string cmd = "cd " + q(out.dir) + " && cp " + q(cards.dir / "ca.pem") +
                    " ca.pem && openssl req -new -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=" +
                    common_name + " -addext 'subjectAltName=" + san + "' 2>&1 && openssl x509 -req -in server.csr -CA " +
                    q(cards.dir / "ca.pem") + " -CAkey " + q(cards.dir / "ca.key") + " -set_serial " +
                    std::to_string(serial) + " -days 30 -copy_extensions copy -out server.pem 2>&1";
  if (with_a1)
    cmd += " && openssl pkcs12 -export -inkey " + q(cards.dir / "later.key") + " -in " + q(cards.dir / "later.pem") +
           " -passout pass:senha -out a1.p12 2>&1";
  out.made = sh(cmd);
  return out;
}

// The DER copy is made from holder.key before the token's object is deleted; the new object keeps
// id 06 and the label.
Shell make_holder_key_ask_for_pin_every_time() {
  const std::string dir = "'" + a3_cards().dir.string() + "'";
  const std::string tool = "pkcs11-tool --module " + softhsm_module() + " --token-label A3OUTRO --login --pin 4321 ";
  return sh("cd " + dir + " && openssl pkey -in holder.key -outform DER -out holder-key.der 2>&1 && " + tool +
            "--delete-object --type privkey --id 06 2>&1 && " + tool +
            "--write-object holder-key.der --type privkey --id 06 --label holder --always-auth 2>&1");
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const A3Cards& a3_cards() {
  static const A3Cards cards = [] {
    A3Cards c;
    char tmpl[] = "/tmp/qv-a3-XXXXXX";
    c.dir = mkdtemp(tmpl);
    // The keys and tokens are made once per build (RSA key generation is the
    // slow part) and copied into this process's own folder, so that every
    // test process works on tokens of its own.
    std::string script = QV_TESTS_DIR "/fiscal/a3_tokens.sh";
    // The first 12 digits of the script's MD5 name the cache, so an edited script gets a new
    // folder.
    std::string cache = QV_BUILD_TESTS_DIR "/a3-cards-$(md5sum < '" + script + "' | cut -c1-12)";
    // The lock makes parallel processes wait for one build; a cache without thumbprints.txt is
    // cleared and built again.
    auto r = sh("set -e; c=\"" + cache + "\"; mkdir -p \"$(dirname \"$c\")\"; flock \"$c.lock\" sh -c '[ -f \"$1/thumbprints.txt\" ] || { rm -rf \"$1\"; bash \"$2\" \"$1\" >\"$1.log\" 2>&1; }' x \"$c\" '" +
                script + "'; cp -a \"$c/.\" '" + c.dir.string() + "/'; printf 'directories.tokendir = %s/tokens\\nobjectstore.backend = file\\nlog.level = ERROR\\nslots.removable = false\\n' '" +
                c.dir.string() + "' > '" + c.dir.string() + "/softhsm2.conf' 2>&1");
    if (r.code != 0) ADD_FAILURE() << "a3_tokens.sh: " << r.out;
    std::istringstream in(read_file(c.dir / "thumbprints.txt"));
    std::string name, tp;
    while (in >> name >> tp) c.thumbprint[name] = tp;
    setenv("SOFTHSM2_CONF", (c.dir / "softhsm2.conf").c_str(), 1);
    setenv("QUINTAVELOR_PKCS11_MODULE", softhsm_module().c_str(), 1);
    cards_dir() = c.dir;
    // Registered after cards_dir() is first used, so the handler runs before that static path is
    // destroyed.
    std::atexit(remove_cards);
    return c;
  }();
  return cards;
}

}  // namespace qv::fiscal::test
