#pragma once
// The program's own updates: the one process-wide status, the check of the
// signed manifest, the download of the newer installer and its start.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "upkeep/update_manifest.hpp"

namespace qv::upkeep {

using json = nlohmann::json;

struct UpdateState {
  std::string phase;  // empty reads as "idle"
  std::string message;
  std::string notes;
  std::optional<std::string> available_version;
  std::optional<std::string> checked_at;
  std::optional<std::string> next_check_at;
  bool weekly_pending = false;
  std::optional<VerifiedManifest> manifest;
  std::optional<std::filesystem::path> installer_path;
  uint64_t downloaded_bytes = 0;
  uint64_t total_bytes = 0;
  uint64_t speed_bps = 0;
  std::optional<uint64_t> eta_seconds;
  bool indeterminate = false;
  uint8_t progress = 0;
  bool restored = false;
};

// The process's status, behind its lock.
std::unique_lock<std::mutex> lock_update_state();
UpdateState& update_state();

json update_status_json(const UpdateState& state);
// Rebuilds the status from "verified-manifest.json" once per process; the
// caller holds the lock.
void restore_update_state(UpdateState& state);

std::expected<json, std::string> check_for_updates();
json update_status();
std::expected<json, std::string> download_update();
std::expected<json, std::string> install_update();

// For the tests: a status as at process start.
void reset_update_state_for_tests();

}  // namespace qv::upkeep
