/*
 * Forwards to the shared digest routines and keeps no state.
 */
#include "launcher/EncriptClass.h"

#include "core/Digest.h"

namespace qv {

std::string EncriptClass::makePW(std::string_view password) { return passwordDigest(password); }

int EncriptClass::map(char c) { return digestWeight(c); }

} // namespace qv
