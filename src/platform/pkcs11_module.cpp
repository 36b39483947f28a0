#include "platform/pkcs11_module.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "platform/data_dirs.hpp"

namespace qv::platform {

namespace {

// Modules in use by this process: loaded once, initialised while anyone holds
// them. The library stays mapped after its last finalisation: some modules
// register handlers that must not outlive their code.
struct LoadedModule {
  void* handle = nullptr;
  CK_FUNCTION_LIST* functions = nullptr;
  int users = 0;
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, LoadedModule>& registry() {
  static std::map<std::string, LoadedModule> r;
  return r;
}

}  // namespace

std::string pkcs11_module_path() {
  if (auto v = env_text("QUINTAVELOR_PKCS11_MODULE")) return *v;
  return "p11-kit-proxy.so";
}

Pkcs11Module::Pkcs11Module(std::string path, void* handle, CK_FUNCTION_LIST* functions)
    : path_(std::move(path)), handle_(handle), functions_(functions) {}

Pkcs11Module::~Pkcs11Module() {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(path_);
  if (it == registry().end()) return;
  if (--it->second.users == 0) it->second.functions->C_Finalize(nullptr);
}

std::expected<std::shared_ptr<Pkcs11Module>, Pkcs11Failure> acquire_pkcs11_module() {
  return acquire_pkcs11_module(pkcs11_module_path());
}

std::expected<std::shared_ptr<Pkcs11Module>, Pkcs11Failure> acquire_pkcs11_module(const std::string& path) {
  std::lock_guard lock(registry_mutex());
  auto& entry = registry()[path];
  if (!entry.handle) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      registry().erase(path);
      return std::unexpected(Pkcs11Failure{std::nullopt, why ? why : "dlopen"});
    }
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST* functions = nullptr;
    if (!get_list) {
      registry().erase(path);
      return std::unexpected(Pkcs11Failure{std::nullopt, "C_GetFunctionList ausente em " + path});
    }
    CK_RV rv = get_list(&functions);
    if (rv != CKR_OK || !functions) {
      registry().erase(path);
      return std::unexpected(Pkcs11Failure{rv, "C_GetFunctionList"});
    }
    entry.handle = handle;
    entry.functions = functions;
  }
  if (entry.users == 0) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = entry.functions->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      return std::unexpected(Pkcs11Failure{rv, "C_Initialize"});
    }
  }
  ++entry.users;
  return std::make_shared<Pkcs11Module>(path, entry.handle, entry.functions);
}

Pkcs11Session::~Pkcs11Session() {
  if (handle_ == CK_INVALID_HANDLE || !module_) return;
  if (logged_in_) module_->fn()->C_Logout(handle_);
  module_->fn()->C_CloseSession(handle_);
}

std::expected<Pkcs11Session, CK_RV> open_pkcs11_session(const std::shared_ptr<Pkcs11Module>& module, CK_SLOT_ID slot) {
  CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
  CK_RV rv = module->fn()->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
  if (rv != CKR_OK) return std::unexpected(rv);
  return Pkcs11Session(module, h);
}

std::expected<std::vector<CK_OBJECT_HANDLE>, CK_RV> find_pkcs11_objects(const Pkcs11Session& session,
                                                                        std::vector<CK_ATTRIBUTE> match) {
  auto* f = session.fn();
  CK_RV rv = f->C_FindObjectsInit(session.handle(), match.data(), match.size());
  if (rv != CKR_OK) return std::unexpected(rv);
  std::vector<CK_OBJECT_HANDLE> found;
  for (;;) {
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    rv = f->C_FindObjects(session.handle(), batch, 32, &n);
    if (rv != CKR_OK) {
      f->C_FindObjectsFinal(session.handle());
      return std::unexpected(rv);
    }
    if (n == 0) break;
    found.insert(found.end(), batch, batch + n);
  }
  f->C_FindObjectsFinal(session.handle());
  return found;
}

std::expected<std::string, CK_RV> pkcs11_attribute(const Pkcs11Session& session, CK_OBJECT_HANDLE object,
                                                   CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  CK_RV rv = session.fn()->C_GetAttributeValue(session.handle(), object, &a, 1);
  if (rv != CKR_OK) return std::unexpected(rv);
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::unexpected(CKR_ATTRIBUTE_TYPE_INVALID);
  std::string value(a.ulValueLen, '\0');
  a.pValue = value.data();
  rv = session.fn()->C_GetAttributeValue(session.handle(), object, &a, 1);
  if (rv != CKR_OK) return std::unexpected(rv);
  value.resize(a.ulValueLen);
  return value;
}

CK_RV pkcs11_login_for_operation(const Pkcs11Session& session, CK_OBJECT_HANDLE key, const std::string* pin) {
  auto always = pkcs11_attribute(session, key, CKA_ALWAYS_AUTHENTICATE);
  // A module that does not know the attribute asks for nothing more.
  if (!always || always->size() != 1 || (*always)[0] == 0) return CKR_OK;
  auto* text = pin ? reinterpret_cast<unsigned char*>(const_cast<char*>(pin->data())) : nullptr;
  return session.fn()->C_Login(session.handle(), CKU_CONTEXT_SPECIFIC, text, pin ? pin->size() : 0);
}

std::string pkcs11_text(const unsigned char* field, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(field), size);
  auto e = s.find_last_not_of(" \0", std::string::npos, 2);
  if (e == std::string::npos) return {};
  s.resize(e + 1);
  auto b = s.find_first_not_of(' ');
  return s.substr(b);
}

std::string_view pkcs11_rv_name(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_CANCEL: return "CKR_CANCEL";
    case CKR_HOST_MEMORY: return "CKR_HOST_MEMORY";
    case CKR_SLOT_ID_INVALID: return "CKR_SLOT_ID_INVALID";
    case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
    case CKR_FUNCTION_FAILED: return "CKR_FUNCTION_FAILED";
    case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
    case CKR_DEVICE_REMOVED: return "CKR_DEVICE_REMOVED";
    case CKR_FUNCTION_CANCELED: return "CKR_FUNCTION_CANCELED";
    case CKR_KEY_HANDLE_INVALID: return "CKR_KEY_HANDLE_INVALID";
    case CKR_MECHANISM_INVALID: return "CKR_MECHANISM_INVALID";
    case CKR_PIN_INCORRECT: return "CKR_PIN_INCORRECT";
    case CKR_PIN_INVALID: return "CKR_PIN_INVALID";
    case CKR_PIN_LEN_RANGE: return "CKR_PIN_LEN_RANGE";
    case CKR_PIN_LOCKED: return "CKR_PIN_LOCKED";
    case CKR_SESSION_HANDLE_INVALID: return "CKR_SESSION_HANDLE_INVALID";
    case CKR_TOKEN_NOT_PRESENT: return "CKR_TOKEN_NOT_PRESENT";
    case CKR_USER_NOT_LOGGED_IN: return "CKR_USER_NOT_LOGGED_IN";
    case CKR_CRYPTOKI_NOT_INITIALIZED: return "CKR_CRYPTOKI_NOT_INITIALIZED";
    default: return "CKR_?";
  }
}

}  // namespace qv::platform
