// What the server-wide services share of the message machinery beyond the
// operations of ServerObject. Internal to core and its tests.
#pragma once

namespace qv::detail {

// Posts "&ABORT - <database>: " + text at once (message log, then every
// notification client) without the pause of messageAbort: for faults the
// server outlives, such as a command log that could not be written.
void postAbortMessage(const char* text);

} // namespace qv::detail

namespace qv::testhooks {

// The pause of messageAbort in seconds (10 unless set), so tests need not
// wait for it.
void setAbortPause(int seconds);

} // namespace qv::testhooks
