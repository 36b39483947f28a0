// Signatures with the A3 card on SoftHSM2 (the real token for the keys and
// the real wrong-PIN refusal) and through the PKCS#11 double for what
// SoftHSM2 cannot do (a locked PIN, a cancelled login, a removed card, a PIN pad).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fiscal/certificates/a3_pin_store.hpp"
#include "fiscal/signing/a3_signing.hpp"
#include "fiscal/a3_test_support.hpp"

namespace qv::fiscal {
namespace {

using test::a3_cards;

// SetUp unsets these before each fixture test, so a refusal, delay or log chosen by one test does
// not reach the next. A further variable that a test sets on the double belongs in this list.
constexpr const char* kDoubleVars[] = {"QV_P11_DOUBLE_LOGIN_RV", "QV_P11_DOUBLE_SIGN_RV", "QV_P11_DOUBLE_PIN_PAD",
                                       "QV_P11_DOUBLE_NO_PSS", "QV_P11_DOUBLE_SIGN_DELAY_MS", "QV_P11_DOUBLE_LOG"};

// The cards are shared by all tests through one a3_cards() object; what starts afresh for each
// test is the environment and the stored PIN. Tests run on SoftHSM2 unless they call use_double.
class A3Signing : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& cards = a3_cards();
    setenv("QUINTAVELOR_MACHINE_KEY_FILE", (cards.dir / "machine.key").c_str(), 1);
    setenv("QUINTAVELOR_A3_PIN_FILE", (cards.dir / "pin" / "a3-pin.dat").c_str(), 1);
    // Also undoes use_double from an earlier test, since the environment outlives the fixture
    // object.
    setenv("QUINTAVELOR_PKCS11_MODULE", test::softhsm_module().c_str(), 1);
    for (auto v : kDoubleVars) unsetenv(v);
    clear_a3_pin();
  }
  void TearDown() override { clear_a3_pin(); }
  // Call it before the first signature of a test. It stays in force until the next SetUp puts the
  // SoftHSM2 module back.
  static void use_double() {
    setenv("QUINTAVELOR_PKCS11_MODULE", QV_PKCS11_DOUBLE, 1);
    setenv("QV_P11_DOUBLE_TARGET", test::softhsm_module().c_str(), 1);
  }
  // The card most tests sign with. Its PIN is 1234, while the holder card takes 4321.
  static std::string tp() { return a3_cards().thumbprint.at("later"); }
};

// RSA signatures with PKCS#1 v1.5 padding, the openssl dgst default, hold no random part, so the
// same key and data give the same bytes and the two results can be compared whole. A randomised
// padding such as PSS could not be tested this way.
TEST_F(A3Signing, SignaturesMatchOpensslWithTheSameKey) {
  ASSERT_TRUE(set_a3_pin("1234", false));
  std::string data = "<SignedInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\">conteúdo</SignedInfo>";
  auto in = a3_cards().dir / "data.bin";
  {
    // Written in binary with no added newline: one byte of difference from data would change the
    // digest and the reference signature.
    std::FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  for (auto [alg, name] : {std::pair{SignatureAlgorithm::RsaSha1, "sha1"}, {SignatureAlgorithm::RsaSha256, "sha256"}}) {
    auto sig = a3_sign(tp(), alg, data);
    ASSERT_TRUE(sig) << sig.error();
    auto ref = test::sh(std::string("openssl dgst -") + name + " -sign '" + (a3_cards().dir / "later.key").string() +
                        "' '" + in.string() + "'");
    ASSERT_EQ(ref.code, 0);
    // 256 bytes is the signature length of a 2048-bit RSA key, whichever digest is used.
    EXPECT_EQ(sig->size(), 256u);
    EXPECT_EQ(*sig, ref.out) << name;
  }
}

// A card whose signing key asks for the PIN at every operation
// (CKA_ALWAYS_AUTHENTICATE, which SoftHSM2 enforces: C_Sign answers
// CKR_USER_NOT_LOGGED_IN without it) signs with the stored PIN.
TEST_F(A3Signing, KeyThatAsksForThePinAtEveryOperation) {
  const auto& cards = a3_cards();
  const std::string dir = "'" + cards.dir.string() + "'";
  auto made = test::make_holder_key_ask_for_pin_every_time();
  ASSERT_EQ(made.code, 0) << made.out;
  ASSERT_TRUE(set_a3_pin("4321", false));
  const std::string data = "<SignedInfo>sempre</SignedInfo>";
  auto sig = a3_sign(cards.thumbprint.at("holder"), SignatureAlgorithm::RsaSha256, data);
  ASSERT_TRUE(sig) << sig.error();
  {
    std::FILE* f = std::fopen((cards.dir / "always.bin").c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  // The reference signs with the key file next to the cards, so it needs neither the token nor a
  // PIN.
  auto ref = test::sh("openssl dgst -sha256 -sign " + dir + "/holder.key " + dir + "/always.bin");
  ASSERT_EQ(ref.code, 0);
  EXPECT_EQ(*sig, ref.out);
}

TEST_F(A3Signing, RealWrongPinClearsBothPlaces) {
  // Remembered, so that there are two places to clear. The check on the next line makes sure that
  // the missing file at the end comes from the refusal and not from a failed save.
  ASSERT_TRUE(set_a3_pin("0000", true));
  ASSERT_TRUE(a3_pin_status().file);
  // A wrong PIN left in the store would be sent again by the next signature and use up the card's
  // remaining tries.
  auto sig = a3_sign(tp(), SignatureAlgorithm::RsaSha256, "x");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(),
            "PIN do Certificado A3 incorreto (validação do PIN PKCS#11). O PIN salvo foi limpo automaticamente para "
            "evitar o bloqueio do token/cartão. Informe o PIN correto nas Configurações Fiscais.");
  auto s = a3_pin_status();
  EXPECT_FALSE(s.session);
  EXPECT_FALSE(s.file);
}

TEST_F(A3Signing, NoStoredPinFailsWithoutLoggingIn) {
  auto sig = a3_sign(tp(), SignatureAlgorithm::RsaSha1, "x");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error(),
            "PIN do Certificado A3 não informado (acesso à chave privada do certificado). Informe o PIN nas "
            "Configurações Fiscais.");
  // Forty B characters are a well-formed thumbprint, so this passes the length check. No PIN is
  // stored here either, yet the answer is the not-found text, which shows that the certificate is
  // looked up before the PIN is asked for.
  auto missing = a3_sign(std::string(40, 'B'), SignatureAlgorithm::RsaSha1, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Certificado Digital A3 (BBBB")) << missing.error();
}

TEST_F(A3Signing, CardRefusalsThroughTheDouble) {
  use_double();
  // Each row makes the double refuse either the login or the signing. The login refusals here
  // concern the PIN and empty both the slot and the file; the signing failures leave both alone.
  // pin_kept states the expected result for the two places together. The removed-card rows share
  // one text but quote their own code, 0x00000032 or 0x000000E0.
  struct Case {
    const char* var;
    const char* value;
    std::string error;
    bool pin_kept;
  } cases[] = {
      {"QV_P11_DOUBLE_LOGIN_RV", "0xA4",
       "O PIN do Certificado A3 está BLOQUEADO no token/cartão (validação do PIN PKCS#11). O PIN salvo foi limpo. "
       "Desbloqueie o token com o código PUK no gerenciador do fabricante antes de tentar novamente.",
       false},
      {"QV_P11_DOUBLE_LOGIN_RV", "0x50",
       "Operação com Certificado A3 cancelada pelo usuário (validação do PIN PKCS#11). O PIN em cache foi limpo por "
       "segurança.",
       false},
      {"QV_P11_DOUBLE_LOGIN_RV", "0xA1",
       "PIN do Certificado A3 incorreto (validação do PIN PKCS#11). O PIN salvo foi limpo automaticamente para evitar o "
       "bloqueio do token/cartão. Informe o PIN correto nas Configurações Fiscais.",
       false},
      {"QV_P11_DOUBLE_SIGN_RV", "0x32",
       "Token/Cartão do Certificado A3 não detectado ou removido (assinatura digital PKCS#11, código PKCS#11 "
       "0x00000032). Verifique se o dispositivo está conectado à porta USB.",
       true},
      {"QV_P11_DOUBLE_SIGN_RV", "0xE0",
       "Token/Cartão do Certificado A3 não detectado ou removido (assinatura digital PKCS#11, código PKCS#11 "
       "0x000000E0). Verifique se o dispositivo está conectado à porta USB.",
       true},
      {"QV_P11_DOUBLE_SIGN_RV", "0x06",
       "Falha no Certificado Digital A3 durante assinatura digital PKCS#11 (código PKCS#11 0x00000006).", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Stored again for each row, because the refusal in the row before may have cleared it.
    ASSERT_TRUE(set_a3_pin("1234", true));
    setenv(c.var, c.value, 1);
    auto sig = a3_sign(tp(), SignatureAlgorithm::RsaSha256, "x");
    // Unset before the assertions: login and signing use different variables, so a value left
    // behind would also act on later rows.
    unsetenv(c.var);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error(), c.error);
    auto s = a3_pin_status();
    EXPECT_EQ(s.session, c.pin_kept);
    EXPECT_EQ(s.file, c.pin_kept);
  }
}

TEST_F(A3Signing, PinPadLogsInWithoutAStoredPin) {
  use_double();
  auto log = a3_cards().dir / "pad.log";
  setenv("QV_P11_DOUBLE_LOG", log.c_str(), 1);
  setenv("QV_P11_DOUBLE_PIN_PAD", "1234", 1);
  auto sig = a3_sign(tp(), SignatureAlgorithm::RsaSha1, "x");
  ASSERT_TRUE(sig) << sig.error();
  // The log shows login-pad in place of login, with one login for one signature. The whole file is
  // compared, so no other test may write to pad.log.
  EXPECT_EQ(test::read_file(log), "login-pad\nsign-begin\nsign-end\n");
}

TEST_F(A3Signing, OneCardOperationAtATime) {
  use_double();
  ASSERT_TRUE(set_a3_pin("1234", false));
  auto log = a3_cards().dir / "order.log";
  setenv("QV_P11_DOUBLE_LOG", log.c_str(), 1);
  // The delay makes the signatures long enough to overlap if nothing kept them apart.
  setenv("QV_P11_DOUBLE_SIGN_DELAY_MS", "150", 1);
  std::thread a([] { EXPECT_TRUE(a3_sign(tp(), SignatureAlgorithm::RsaSha1, "a")); });
  std::thread b([] { EXPECT_TRUE(a3_sign(tp(), SignatureAlgorithm::RsaSha1, "b")); });
  a.join();
  b.join();
  // Both threads write the same lines, so either may go first. Two complete groups show that the
  // lock covers everything from login to sign-end, and that the second signature logs in again
  // instead of reusing the first login.
  EXPECT_EQ(test::read_file(log), "login\nsign-begin\nsign-end\nlogin\nsign-begin\nsign-end\n");

  // A signature asked for while another card operation (a POST) holds the lock waits for it.
  unsetenv("QV_P11_DOUBLE_SIGN_DELAY_MS");
  std::atomic<bool> released{false}, signed_after_release{false};
  {
    // This is the lock a3_sign itself must take, held here in place of another card operation.
    std::unique_lock hold(a3_device_lock());
    std::thread c([&] {
      EXPECT_TRUE(a3_sign(tp(), SignatureAlgorithm::RsaSha1, "c"));
      signed_after_release = released.load();
    });
    // Gives the thread time to reach the lock. A signature that ignored it would normally finish
    // within these 200 ms and read released as false.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Set before the unlock: the signature can end only after the lock is free, so it then reads
    // true. In the opposite order it could finish in between and read false.
    released = true;
    // Released by hand before the join, because joining a thread that waits for this lock would
    // never return.
    hold.unlock();
    c.join();
  }
  EXPECT_TRUE(signed_after_release);
}

TEST(A3ErrorText, Table) {
  // The clears flag is checked three ways: against is_a3_pin_code, the session slot and the file.
  // The first three codes are forms of one event, a cancelled operation; 0x800704C7 carries the
  // plain Windows code in its low 16 bits, as 0x04C7 is 1223.
  struct Case {
    std::uint32_t code;
    std::string text;
    bool clears;
  } cases[] = {
      {1223, "Operação com Certificado A3 cancelada pelo usuário (op). O PIN em cache foi limpo por segurança.", true},
      {0x800704C7, "Operação com Certificado A3 cancelada pelo usuário (op). O PIN em cache foi limpo por segurança.", true},
      {0x8010006E, "Operação com Certificado A3 cancelada pelo usuário (op). O PIN em cache foi limpo por segurança.", true},
      {0x8010006B,
       "PIN do Certificado A3 incorreto (op). O PIN salvo foi limpo automaticamente para evitar o bloqueio do "
       "token/cartão. Informe o PIN correto nas Configurações Fiscais.",
       true},
      {0x8010006C,
       "O PIN do Certificado A3 está BLOQUEADO no token/cartão (op). O PIN salvo foi limpo. Desbloqueie o token com o "
       "código PUK no gerenciador do fabricante antes de tentar novamente.",
       true},
      {0x8010000C,
       "Token/Cartão do Certificado A3 não detectado ou removido (op, código 0x8010000C). Verifique se o dispositivo "
       "está conectado à porta USB.",
       false},
      {0x80100069,
       "Token/Cartão do Certificado A3 não detectado ou removido (op, código 0x80100069). Verifique se o dispositivo "
       "está conectado à porta USB.",
       false},
      {0x8010002E,
       "Nenhuma leitora de Smartcard/Token USB encontrada neste computador (op, código 0x8010002E). Verifique os drivers do "
       "fabricante do certificado A3.",
       false},
      {0x8010001E, "Serviço 'Cartão Inteligente' (pcscd) do Windows está parado (op). Inicie o serviço e tente novamente.",
       false},
      {0x80090009,
       "O driver CSP/KSP do Certificado A3 rejeitou as flags criptográficas solicitadas pelo Windows durante op "
       "(NTE_BAD_FLAGS / 0x80090009).",
       false},
      {0x8010006D, "Falha no Certificado Digital A3 durante op (código Windows 0x8010006D).", false},
      {0x80090016, "Falha no Certificado Digital A3 durante op (código Windows 0x80090016).", false},
  };
  auto dir = a3_cards().dir;
  // A plain TEST has no SetUp, so the paths are set here, with a folder apart from the one used by
  // the signing tests.
  setenv("QUINTAVELOR_MACHINE_KEY_FILE", (dir / "machine.key").c_str(), 1);
  setenv("QUINTAVELOR_A3_PIN_FILE", (dir / "pin-table" / "a3-pin.dat").c_str(), 1);
  for (const auto& c : cases) {
    ASSERT_TRUE(set_a3_pin("1234", true));
    // Nothing but this call and is_a3_pin_code runs between storing the PIN and reading the
    // status, so the clearing is a side effect inside them and callers need no clear_a3_pin of
    // their own.
    EXPECT_EQ(a3_error_text(c.code, "op"), c.text);
    EXPECT_EQ(is_a3_pin_code(c.code), c.clears) << std::hex << c.code;
    auto s = a3_pin_status();
    EXPECT_EQ(s.session, !c.clears) << std::hex << c.code;
    EXPECT_EQ(s.file, !c.clears) << std::hex << c.code;
  }
  // The last row keeps its PIN, which would otherwise stay in the session slot for later tests.
  clear_a3_pin();
  // PKCS#11 results are translated into the Windows codes of the table above, so both routes lead
  // to the same kinds of refusal. Three different PIN errors become 0x8010006B, the wrong-PIN code
  // that clears the store, while a result with no counterpart gives an empty optional.
  struct Map {
    CK_RV rv;
    std::optional<std::uint32_t> code;
  } maps[] = {{CKR_PIN_INCORRECT, 0x8010006B}, {CKR_PIN_INVALID, 0x8010006B}, {CKR_PIN_LEN_RANGE, 0x8010006B},
              {CKR_PIN_LOCKED, 0x8010006C},    {CKR_FUNCTION_CANCELED, 1223u}, {CKR_TOKEN_NOT_PRESENT, 0x8010000C},
              {CKR_DEVICE_REMOVED, 0x80100069}, {CKR_GENERAL_ERROR, std::nullopt}};
  for (const auto& m : maps) EXPECT_EQ(a3_code_of_pkcs11(m.rv), m.code) << m.rv;
}

}  // namespace
}  // namespace qv::fiscal
