#pragma once
// The fixed table joining the screens' channel names to the modules'
// operation names.

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string_view>

namespace qv::app {

using json = nlohmann::json;

struct MappedCall {
  std::string_view operation;  // the row's constant text
  json payload;                // a new value owned by the caller
};

// Exact, case-sensitive match of the channel name; the payload is only read.
std::optional<MappedCall> legacy_channel_method(std::string_view channel, const json& payload);

enum class PayloadForm { Copy, Built };

struct ChannelRow {
  std::string_view channel;
  std::string_view operation;
  PayloadForm form;
};

// Every row, for the tables' consistency checks.
std::span<const ChannelRow> channel_rows();

}  // namespace qv::app
