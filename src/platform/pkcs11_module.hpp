#pragma once
// The smart-card layer: a PKCS#11 module loaded with dlopen and called
// through its function list, with nothing in between (no OpenSSL engine, no
// helper library). The module is $QUINTAVELOR_PKCS11_MODULE (trimmed; tests
// point it at SoftHSM2), else p11-kit's proxy module, which gathers every
// module the machine has registered (OpenSC, the card makers' drivers).
//
// A loaded module is shared by every caller of the process: the first
// acquire initialises it, the last release finalises it, so a card plugged in
// or a token added between two operations is seen by the next one, and two
// threads never initialise the same module twice.

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

struct Pkcs11Failure {
  std::optional<CK_RV> rv;  // none: the module could not be loaded at all
  std::string text;         // the loader's or the function's description
};

class Pkcs11Module {
 public:
  ~Pkcs11Module();
  Pkcs11Module(const Pkcs11Module&) = delete;
  Pkcs11Module& operator=(const Pkcs11Module&) = delete;

  CK_FUNCTION_LIST* fn() const { return functions_; }
  const std::string& path() const { return path_; }

  // Private to acquire_pkcs11_module.
  Pkcs11Module(std::string path, void* handle, CK_FUNCTION_LIST* functions);

 private:
  std::string path_;
  void* handle_ = nullptr;
  CK_FUNCTION_LIST* functions_ = nullptr;
};

// The module of this machine (see above).
std::string pkcs11_module_path();
std::expected<std::shared_ptr<Pkcs11Module>, Pkcs11Failure> acquire_pkcs11_module();
std::expected<std::shared_ptr<Pkcs11Module>, Pkcs11Failure> acquire_pkcs11_module(const std::string& path);

// A session on one slot, closed (and logged out) when it ends.
class Pkcs11Session {
 public:
  Pkcs11Session(std::shared_ptr<Pkcs11Module> module, CK_SESSION_HANDLE handle) noexcept
      : module_(std::move(module)), handle_(handle) {}
  Pkcs11Session(Pkcs11Session&& o) noexcept : module_(std::move(o.module_)), handle_(o.handle_), logged_in_(o.logged_in_) {
    o.handle_ = CK_INVALID_HANDLE;
  }
  Pkcs11Session& operator=(Pkcs11Session&&) = delete;
  ~Pkcs11Session();

  CK_SESSION_HANDLE handle() const { return handle_; }
  CK_FUNCTION_LIST* fn() const { return module_->fn(); }
  void mark_logged_in() { logged_in_ = true; }

 private:
  std::shared_ptr<Pkcs11Module> module_;
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
  bool logged_in_ = false;
};

std::expected<Pkcs11Session, CK_RV> open_pkcs11_session(const std::shared_ptr<Pkcs11Module>& module, CK_SLOT_ID slot);

// Every object of the session that matches the template (class, id...).
std::expected<std::vector<CK_OBJECT_HANDLE>, CK_RV> find_pkcs11_objects(const Pkcs11Session& session,
                                                                        std::vector<CK_ATTRIBUTE> match);
// One attribute's bytes (CKA_VALUE, CKA_ID, CKA_MODULUS...).
std::expected<std::string, CK_RV> pkcs11_attribute(const Pkcs11Session& session, CK_OBJECT_HANDLE object,
                                                   CK_ATTRIBUTE_TYPE type);

// After C_SignInit: a key marked CKA_ALWAYS_AUTHENTICATE (some cards mark
// their signing key so) takes the PIN again for each operation, else C_Sign
// answers CKR_USER_NOT_LOGGED_IN. A null PIN leaves it to the reader's pad.
// CKR_OK when the key asks for nothing.
CK_RV pkcs11_login_for_operation(const Pkcs11Session& session, CK_OBJECT_HANDLE key, const std::string* pin);

// A fixed-width PKCS#11 text field (blank-padded), trimmed.
std::string pkcs11_text(const unsigned char* field, std::size_t size);

// The name of a result value ("CKR_PIN_INCORRECT"), for descriptions.
std::string_view pkcs11_rv_name(CK_RV rv);

}  // namespace qv::platform
