// Reaching a host's launcher for its settings: plugs the network layer into
// the settings store (core/SrvDefaults.h), whose remote reads and writes go
// through the launcher service "qvstarter" of the store's host.
#pragma once

namespace qv {

// Makes SrvDefaults reach launchers through NetConnection ("qvstarter" on the
// host; the empty host is this one). Programs that read or write another
// host's settings call it once at start; calling it again changes nothing.
void installLauncherSettingsConnector();

} // namespace qv
