// The name server's host file "nameserverHosts" (docs/formats/nameserver.md):
// one host address a line.
#pragma once

#include <string>
#include <vector>

namespace qv::net {

// The host file's non-empty lines, each cut at its first carriage return or
// newline and to 255 characters, read from the first of its two places that
// opens. *found tells whether one did.
std::vector<std::string> nameserverHosts(bool* found);

} // namespace qv::net
