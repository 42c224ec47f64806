// Read permissions a thread keeps between two uses of them: a correlated
// sub-query searches its tables once per row of its statement, and takes
// their read permissions at its first search and keeps them until the
// statement ends instead of taking and giving them back at every search.
//
// A kept permission must never stand in a cycle of waits, so it is given
// back before its thread waits for any table lock: Table's monitor calls
// giveBackAll before it waits for a read permission, the write intent or
// the write lock. Only permissions not in use go back: a holder in the
// middle of a search says so and keeps them (it stays registered); a holder
// that finds its permissions given back takes them again at its next
// search. Holders, the registry and the calls are of one thread.
#pragma once

namespace qv {

class KeptReads {
public:
    class Holder {
    public:
        // Gives every kept read permission back and answers true (the
        // holder has then left the registry), or answers false and keeps
        // them while they are in use.
        virtual bool giveBackKeptReads() = 0;

    protected:
        ~Holder() = default;
    };

    // The holder keeps permissions (once, until it gives them back).
    static void add(Holder* holder);
    // The holder gave them back itself; nothing when it is not registered.
    static void remove(Holder* holder);
    // Before a wait for a table lock: every holder of this thread not using
    // its permissions gives them back. Takes no lock; called while the
    // caller holds none of the monitor's.
    static void giveBackAll();
};

} // namespace qv
