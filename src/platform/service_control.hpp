#pragma once
// Starting the database server on this machine: through systemd where it
// runs the system, else the server program started directly as its own user.
// Provisioning calls it through the interface, so tests put a recording
// double in its place and never touch the machine's services.

#include <filesystem>

namespace qv::platform {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Asks the service manager to start the database server and waits for its
  // answer; what it answers is not looked at (the caller probes the port).
  virtual void start_service() = 0;
  // Starts the server program and leaves it running; false when it could not
  // be started, so that the caller does not wait for it.
  virtual bool start_server(const std::filesystem::path& program) = 0;
};

// The machine's own: `systemctl start firebird3.0.service` when
// /run/systemd/system exists; the program run as the user "firebird"
// (through setpriv when this process is root, directly when it already is
// that user). Every outcome goes to standard error only.
ServiceControl& system_service_control();

}  // namespace qv::platform
