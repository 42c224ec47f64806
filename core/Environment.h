// Settings taken from the environment, so an installation can be moved and
// several can run side by side (tests run each in a temporary directory with
// ports of their own). Every default is the standard installation's.
//
//   QV_ROOT                    installation directory            (/usr/quorvale)
//   QV_STARTER_PORT            launcher service "qvstarter"      (20221)
//   QV_NAMESERVER_PORT         name server "QV_nameserver"       (20222)
//   QV_NOTIFY_PORT             UDP notifications                 (20026)
//   QV_NOTIFY_ADDRESS          where UDP notifications go        (255.255.255.255)
//   QV_NET_CONNECT_TIMEOUT     seconds a network connect may take        (10)
//   QV_NET_REQUEST_TIMEOUT     seconds a request waits for its reply     (3600)
//   QV_NET_NAMESERVER_TIMEOUT  seconds a name-server request may take    (30)
#pragma once

#include <string>

namespace qv::env {

inline constexpr const char* kRootVar = "QV_ROOT";
inline constexpr const char* kStarterPortVar = "QV_STARTER_PORT";
inline constexpr const char* kNameserverPortVar = "QV_NAMESERVER_PORT";
inline constexpr const char* kNotifyPortVar = "QV_NOTIFY_PORT";
inline constexpr const char* kNotifyAddressVar = "QV_NOTIFY_ADDRESS";
inline constexpr const char* kConnectTimeoutVar = "QV_NET_CONNECT_TIMEOUT";
inline constexpr const char* kRequestTimeoutVar = "QV_NET_REQUEST_TIMEOUT";
inline constexpr const char* kNameserverTimeoutVar = "QV_NET_NAMESERVER_TIMEOUT";

inline constexpr const char* kDefaultRoot = "/usr/quorvale";
inline constexpr int kDefaultStarterPort = 20221;
inline constexpr int kDefaultNameserverPort = 20222;
inline constexpr int kDefaultNotifyPort = 20026;
// The limited broadcast: every administration application of the local
// network hears the notifications.
inline constexpr const char* kDefaultNotifyAddress = "255.255.255.255";
inline constexpr double kDefaultConnectTimeout = 10;
inline constexpr double kDefaultRequestTimeout = 3600;
inline constexpr double kDefaultNameserverTimeout = 30;

// The variable's value, or fallback when it is unset or empty.
std::string text(const char* name, const std::string& fallback);
// The variable as a port number 1..65535, or fallback when it is unset,
// empty or not such a number.
int port(const char* name, int fallback);
// The variable as a positive number of seconds (fractions allowed), or
// fallback when it is unset, empty or not such a number.
double seconds(const char* name, double fallback);

inline int starterPort() { return port(kStarterPortVar, kDefaultStarterPort); }
inline int nameserverPort() { return port(kNameserverPortVar, kDefaultNameserverPort); }
inline int notifyPort() { return port(kNotifyPortVar, kDefaultNotifyPort); }
inline std::string notifyAddress() { return text(kNotifyAddressVar, kDefaultNotifyAddress); }
inline double connectTimeout() { return seconds(kConnectTimeoutVar, kDefaultConnectTimeout); }
inline double requestTimeout() { return seconds(kRequestTimeoutVar, kDefaultRequestTimeout); }
inline double nameserverTimeout() { return seconds(kNameserverTimeoutVar, kDefaultNameserverTimeout); }

} // namespace qv::env
