// Read permissions a thread keeps between two uses of them: a correlated
// sub-query searches its tables once per row of its statement, and takes
// their read permissions at its first search and keeps them until the
// statement ends instead of taking and giving them back at every search.
//
// A kept permission must never stand in a cycle of waits, so it is given
// back before its thread waits for any table lock: Table's monitor calls
// giveBackAll before it waits for a read permission, the write intent or
// the write lock. Only permissions not in use are registered (a holder
// leaves the registry before it searches and enters it again after), so
// the holders giving theirs back are never in the middle of a search; a
// holder that finds its permissions given back takes them again at its
// next search. Holders, the registry and the calls are of one thread.
#pragma once

namespace qv {

class KeptReads {
public:
    class Holder {
    public:
        // Gives every kept read permission back (the holder has already
        // left the registry).
        virtual void giveBackKeptReads() = 0;

    protected:
        ~Holder() = default;
    };

    // The holder's permissions are kept, not in use.
    static void add(Holder* holder);
    // The holder uses them again, or gave them back itself; nothing when it
    // is not registered.
    static void remove(Holder* holder);
    // Before a wait for a table lock: every holder of this thread gives its
    // permissions back. Takes no lock; called while the caller holds none
    // of the monitor's.
    static void giveBackAll();
};

} // namespace qv
