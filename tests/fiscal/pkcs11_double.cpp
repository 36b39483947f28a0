// A PKCS#11 module for tests: every call goes to the real module named by
// QV_P11_DOUBLE_TARGET (SoftHSM2), except what SoftHSM2 cannot do, which the
// test asks for in the environment, read at each call:
//   QV_P11_DOUBLE_LOGIN_RV=0xA4   C_Login answers this value (a locked PIN...)
//   QV_P11_DOUBLE_SIGN_RV=0x32    C_Sign answers this value (a removed card...)
//   QV_P11_DOUBLE_PIN_PAD=PIN     the token has a PIN pad: a login without a
//                                 PIN is made with this one, as a reader would
//   QV_P11_DOUBLE_NO_PSS=1        the token has no RSA-PSS mechanism
//   QV_P11_DOUBLE_SIGN_DELAY_MS=N each signature takes N ms more
//   QV_P11_DOUBLE_LOG=FILE        "login", "sign-begin", "sign-end" lines
//   QV_P11_DOUBLE_FIND_LOG=FILE   a "find" line for each object search (store look-ups)
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

CK_FUNCTION_LIST* real = nullptr;
CK_FUNCTION_LIST wrapped;

const char* env(const char* n) {
  const char* v = std::getenv(n);
  return v && *v ? v : nullptr;
}

void log_line(const char* what) {
  if (const char* f = env("QV_P11_DOUBLE_LOG")) {
    if (FILE* out = std::fopen(f, "a")) {
      std::fprintf(out, "%s\n", what);
      std::fclose(out);
    }
  }
}

CK_RV forced(const char* n) {
  const char* v = env(n);
  return v ? static_cast<CK_RV>(std::strtoul(v, nullptr, 0)) : CKR_OK;
}

CK_RV d_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  CK_RV rv = real->C_GetTokenInfo(slot, info);
  if (rv == CKR_OK && env("QV_P11_DOUBLE_PIN_PAD")) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  return rv;
}

CK_RV d_Login(CK_SESSION_HANDLE s, CK_USER_TYPE user, unsigned char* pin, CK_ULONG len) {
  log_line(pin ? "login" : "login-pad");
  if (CK_RV rv = forced("QV_P11_DOUBLE_LOGIN_RV")) return rv;
  if (!pin) {
    const char* pad = env("QV_P11_DOUBLE_PIN_PAD");
    if (!pad) return CKR_ARGUMENTS_BAD;
    return real->C_Login(s, user, (unsigned char*)pad, std::strlen(pad));
  }
  return real->C_Login(s, user, pin, len);
}

CK_RV d_FindObjectsInit(CK_SESSION_HANDLE s, CK_ATTRIBUTE* templ, CK_ULONG count) {
  if (const char* f = env("QV_P11_DOUBLE_FIND_LOG")) {
    if (FILE* out = std::fopen(f, "a")) {
      std::fputs("find\n", out);
      std::fclose(out);
    }
  }
  return real->C_FindObjectsInit(s, templ, count);
}

CK_RV d_SignInit(CK_SESSION_HANDLE s, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
  if (env("QV_P11_DOUBLE_NO_PSS") && m && m->mechanism == CKM_RSA_PKCS_PSS) return CKR_MECHANISM_INVALID;
  return real->C_SignInit(s, m, k);
}

CK_RV d_Sign(CK_SESSION_HANDLE s, unsigned char* data, CK_ULONG len, unsigned char* sig, CK_ULONG* sig_len) {
  if (sig) log_line("sign-begin");
  if (const char* d = env("QV_P11_DOUBLE_SIGN_DELAY_MS"); d && sig)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(d)));
  CK_RV rv = sig ? forced("QV_P11_DOUBLE_SIGN_RV") : CKR_OK;
  if (rv == CKR_OK) rv = real->C_Sign(s, data, len, sig, sig_len);
  if (sig) log_line("sign-end");
  return rv;
}

CK_RV d_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  CK_RV rv = real->C_GetMechanismList(slot, list, count);
  if (rv != CKR_OK || !env("QV_P11_DOUBLE_NO_PSS") || !list) return rv;
  CK_ULONG out = 0;
  for (CK_ULONG i = 0; i < *count; ++i)
    if (list[i] != CKM_RSA_PKCS_PSS) list[out++] = list[i];
  *count = out;
  return rv;
}

CK_RV d_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (env("QV_P11_DOUBLE_NO_PSS") && type == CKM_RSA_PKCS_PSS) return CKR_MECHANISM_INVALID;
  return real->C_GetMechanismInfo(slot, type, info);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST** out) {
  if (!real) {
    const char* target = env("QV_P11_DOUBLE_TARGET");
    void* h = dlopen(target ? target : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    if (!h) return CKR_GENERAL_ERROR;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    if (!get || get(&real) != CKR_OK) return CKR_GENERAL_ERROR;
    wrapped = *real;
    wrapped.C_GetTokenInfo = d_GetTokenInfo;
    wrapped.C_Login = d_Login;
    wrapped.C_SignInit = d_SignInit;
    wrapped.C_FindObjectsInit = d_FindObjectsInit;
    wrapped.C_Sign = d_Sign;
    wrapped.C_GetMechanismList = d_GetMechanismList;
    wrapped.C_GetMechanismInfo = d_GetMechanismInfo;
  }
  *out = &wrapped;
  return CKR_OK;
}
