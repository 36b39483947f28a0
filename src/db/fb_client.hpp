#pragma once
// The Firebird client library, loaded at run time from a path the caller found.
// Only the master interface entry and two status helpers are resolved; all the
// rest goes through the OO API's interfaces.

#include <firebird/Interface.h>

#include <filesystem>
#include <memory>

#include "db/db_error.hpp"

namespace qv::db {

struct FbClient {
  void* handle = nullptr;
  Firebird::IMaster* master = nullptr;
  Firebird::IUtil* util = nullptr;
  Firebird::IProvider* provider = nullptr;
  ISC_LONG(ISC_EXPORT* sqlcode)(const ISC_STATUS*) = nullptr;
  void(ISC_EXPORT* sqlstate)(char*, const ISC_STATUS*) = nullptr;
};

// Loads (once per canonical path; never unloaded) the library at `path`.
ClientResult<std::shared_ptr<const FbClient>> load_fb_client(const std::filesystem::path& path);

// A stretch of client calls on a thread nobody joins (the pool's openers).
// The library's exit-time clean-up unmaps code such a call may be running, so
// a process that ends waits a few seconds for the stretches still open; one
// begun after the end started is refused (`entered()` false) and must not
// call the client.
class DetachedClientUse {
 public:
  DetachedClientUse();
  ~DetachedClientUse();
  DetachedClientUse(const DetachedClientUse&) = delete;
  DetachedClientUse& operator=(const DetachedClientUse&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
};

// A status object of the client, disposed with its owner.
class FbStatus {
 public:
  explicit FbStatus(const FbClient& c) : st_(c.master->getStatus()) {}
  ~FbStatus() { st_.dispose(); }
  FbStatus(const FbStatus&) = delete;
  FbStatus& operator=(const FbStatus&) = delete;

  Firebird::CheckStatusWrapper* operator&() { return &st_; }
  Firebird::CheckStatusWrapper* get() { return &st_; }
  bool failed() const { return (st_.getState() & Firebird::IStatus::STATE_ERRORS) != 0; }
  void reset() { st_.init(); }

 private:
  Firebird::CheckStatusWrapper st_;
};

// The failure held by `st` as a client error (SQLCODE, formatted status text,
// SQLSTATE and the gds codes of the vector).
ClientError status_error(const FbClient& c, FbStatus& st);

}  // namespace qv::db
