// The file that hands a database login to the console program it opens
// (docs/formats/isql-handover.md). It holds a password, so it is made for
// its owner alone and never through a link an attacker could have placed.
#pragma once

#include <optional>
#include <string>

namespace qv {

// "name@address\nlogin\npassword\n".
std::string handOverText(const std::string& database, const std::string& address, const std::string& login,
                         const std::string& password);
// The directory of the user's hand-over file (QV_handOverDirectory, made
// when missing), the one the console reads; nothing when neither is safe.
std::optional<std::string> handOverDirectory();
// Writes the file "isql.tmp" in that directory (an old one is replaced);
// its path, or nothing.
std::optional<std::string> writeHandOverFile(const std::string& text);
void removeHandOverFile(const std::string& path);

} // namespace qv
