#pragma once
// Starting the database server on this machine: the system's own service,
// through systemd where it runs the system. The program never runs the
// server binary itself: a server it started would be its child, left behind
// when it ends. Provisioning calls it through the interface, so tests put a
// recording double in its place and never touch the machine's services.

#include <filesystem>

namespace qv::platform {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Asks the service manager to start the database server and waits for its
  // answer; what it answers is not looked at (the caller probes the port).
  virtual void start_service() = 0;
};

// The machine's own: `systemctl start firebird3.0.service` when
// /run/systemd/system exists, else nothing. Every outcome goes to standard
// error only.
ServiceControl& system_service_control();

}  // namespace qv::platform
