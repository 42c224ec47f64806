// The password digest as the launcher and the administration application
// compute it: the same routine as the server's login (core/Digest.h), so a
// host password and a database user's password are kept and compared in one
// form.
#pragma once

#include <string>
#include <string_view>

namespace qv {

class EncriptClass {
public:
    EncriptClass() = delete;

    // The password's digest (20 characters); "" for the empty password.
    static std::string makePW(std::string_view password);
    // The character's position in the digest's table of 62 characters, 0
    // when it is not there.
    static int map(char c);
};

} // namespace qv
