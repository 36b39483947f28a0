#pragma once
// What the owner reads when a call to an outside service never got an
// answer: the transport library's own English ("Could not resolve host")
// names no action, so each kind of failure says what to check.

#include <string>

namespace qv::common {

// The text for a transfer that failed with this libcurl result code (the
// number, so that this layer needs no network library).
std::string network_failure_text(int curl_code);

}  // namespace qv::common
