// Settings taken from the environment, so an installation can be moved and
// several can run side by side (tests run each in a temporary directory with
// ports of their own). Every default is the standard installation's.
//
//   QV_ROOT              installation directory          (/usr/quorvale)
//   QV_STARTER_PORT      launcher service "qvstarter"    (20221)
//   QV_NAMESERVER_PORT   name server "QV_nameserver"     (20222)
//   QV_NOTIFY_PORT       UDP notifications               (20026)
#pragma once

#include <string>

namespace qv::env {

inline constexpr const char* kRootVar = "QV_ROOT";
inline constexpr const char* kStarterPortVar = "QV_STARTER_PORT";
inline constexpr const char* kNameserverPortVar = "QV_NAMESERVER_PORT";
inline constexpr const char* kNotifyPortVar = "QV_NOTIFY_PORT";

inline constexpr const char* kDefaultRoot = "/usr/quorvale";
inline constexpr int kDefaultStarterPort = 20221;
inline constexpr int kDefaultNameserverPort = 20222;
inline constexpr int kDefaultNotifyPort = 20026;

// The variable's value, or fallback when it is unset or empty.
std::string text(const char* name, const std::string& fallback);
// The variable as a port number 1..65535, or fallback when it is unset,
// empty or not such a number.
int port(const char* name, int fallback);

inline int starterPort() { return port(kStarterPortVar, kDefaultStarterPort); }
inline int nameserverPort() { return port(kNameserverPortVar, kDefaultNameserverPort); }
inline int notifyPort() { return port(kNotifyPortVar, kDefaultNotifyPort); }

} // namespace qv::env
