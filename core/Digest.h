// The password digest: the one form in which the server's user table, the
// launcher's host password file and the administration application keep and
// compare passwords.
//
// The digest is deterministic (a login is looked up by equality of digests)
// and exactly 20 characters long, the width of the password column. It is
// PBKDF2-HMAC-SHA-256 over the password with a fixed salt and a fixed
// iteration count (a few milliseconds of work), of which the first 15 bytes
// are written in base64. The empty password has the empty digest. Changing
// any constant of the routine changes every stored digest: they are fixed.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Length of every digest of a non-empty password.
inline constexpr size_t kDigestLength = 20;

// The digest of the password; "" for "". Keeps no state: any number of
// threads may call it at once.
std::string passwordDigest(std::string_view password);

// The position of c in the digest's table of 62 characters
// ("0"-"9", "A"-"Z", "a"-"z"), counted from 0; 0 when c is not in it.
int digestWeight(char c);

} // namespace qv
