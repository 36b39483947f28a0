#include "db/fb_client.hpp"

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace qv::db {

namespace {

struct DetachedUses {
  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0;
  bool exiting = false;
};

// Never destroyed: the exit handler and late threads may still reach it.
DetachedUses& detached_uses() {
  static auto* u = new DetachedUses;
  return *u;
}

// Bounded: an attachment to a server that never answers must not hold up the
// end of the process for its whole connect timeout.
void wait_for_detached_uses() {
  auto& u = detached_uses();
  std::unique_lock lk(u.m);
  u.exiting = true;
  u.cv.wait_for(lk, std::chrono::seconds(3), [&] { return u.in_flight == 0; });
}

}  // namespace

DetachedClientUse::DetachedClientUse() {
  auto& u = detached_uses();
  std::lock_guard g(u.m);
  if (u.exiting) return;
  ++u.in_flight;
  entered_ = true;
}

DetachedClientUse::~DetachedClientUse() {
  if (!entered_) return;
  auto& u = detached_uses();
  std::lock_guard g(u.m);
  if (--u.in_flight == 0) u.cv.notify_all();
}

ClientResult<std::shared_ptr<const FbClient>> load_fb_client(const std::filesystem::path& path) {
  static std::mutex m;
  static std::map<std::string, std::shared_ptr<const FbClient>> loaded;

  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  const std::string key = ec ? path.string() : canonical.string();

  std::lock_guard g(m);
  if (auto it = loaded.find(key); it != loaded.end()) return it->second;

  // RTLD_LOCAL: the symbols stay private to the library, so two copies found
  // in different places cannot interfere.
  void* h = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* err = dlerror();
    return std::unexpected(ClientError::other("falha ao carregar " + key + ": " + (err ? err : "?")));
  }
  using MasterFn = Firebird::IMaster*(ISC_EXPORT*)();
  auto master_fn = reinterpret_cast<MasterFn>(dlsym(h, "fb_get_master_interface"));
  auto c = std::make_shared<FbClient>();
  c->handle = h;
  c->sqlcode = reinterpret_cast<decltype(c->sqlcode)>(dlsym(h, "isc_sqlcode"));
  c->sqlstate = reinterpret_cast<decltype(c->sqlstate)>(dlsym(h, "fb_sqlstate"));
  if (!master_fn || !c->sqlcode) {
    dlclose(h);
    return std::unexpected(ClientError::other(key + " não é uma biblioteca cliente Firebird"));
  }
  // Registered after the library's own exit handlers, so it runs before them.
  static const bool waits_at_exit = [] {
    detached_uses();
    return std::atexit(wait_for_detached_uses) == 0;
  }();
  (void)waits_at_exit;
  c->master = master_fn();
  c->util = c->master->getUtilInterface();
  c->provider = c->master->getDispatcher();
  // Never unloaded: pools and statements of the process may outlive any caller.
  loaded.emplace(key, c);
  return std::shared_ptr<const FbClient>(std::move(c));
}

ClientError status_error(const FbClient& c, FbStatus& st) {
  const intptr_t* v = st.get()->getErrors();
  ClientError e;
  e.kind = ClientError::Kind::Sql;
  e.sqlcode = c.sqlcode(v);

  char buf[2048];
  unsigned n = c.util->formatStatus(buf, sizeof buf, st.get());
  std::string msg(buf, std::min<unsigned>(n, sizeof buf));
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
  e.message = std::move(msg);

  if (c.sqlstate) {
    char state[8] = {};
    c.sqlstate(state, v);
    e.sqlstate = state;
  }
  // Walk the vector: pairs of (argument kind, value), isc_arg_cstring taking
  // one more slot for its length.
  for (const intptr_t* p = v; *p != isc_arg_end;) {
    intptr_t kind = *p++;
    if (kind == isc_arg_gds) e.gds.push_back(static_cast<int64_t>(*p));
    if (kind == isc_arg_cstring) ++p;
    ++p;
  }
  return e;
}

}  // namespace qv::db
