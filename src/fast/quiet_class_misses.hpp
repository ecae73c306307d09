// Class attributes found missing, remembered while no Python code can have run since: a walk
// that reads the same names on the same classes again and again learns each miss once.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "module/compat.hpp"

namespace quorvel::fast {

// A miss is remembered only where the class's own lookup runs no code at all: its metaclass is
// exactly `type`, every namespace along its MRO has only exact str keys (no key's comparison
// can run), and no class there holds the name. A remembered miss holds until forget(), which
// the reader calls whenever anything else it does may run Python code (a value found and
// then used, a general lookup): until then nothing can have changed a class. The namespaces
// are looked through only for a name asked of a class a second time, so that reads that do
// not repeat cost no more than their lookups. The classes are held by their reader for as long
// as it asks. A miss so learnt is also kept beyond the reader, with the versions the class and
// `type` had then: while both keep them (a class gets a new version at any change to it or a
// base, so its namespaces hold the same keys), a later reader takes it without a lookup, and
// a name asked of a class by an earlier reader counts as asked before.
class QuietClassMisses {
public:
    // node_cls.<name> is known to be missing.
    bool known_missing(PyObject* node_cls, PyObject* name) const;
    // Whether node_cls.<name> is missing, answered where no code can run (and remembered);
    // false where the general lookup is to answer (the first time a name is asked of a class,
    // a value found, a class whose lookup may run code).
    bool quietly_missing(PyObject* node_cls, PyObject* name);
    // Something that may have run Python code happened: no miss or namespace looked through
    // holds any more (which reads were asked before only says where looking is worth it).
    void forget() { misses_ = plain_classes_ = 0; }

private:
    static constexpr std::size_t kRemembered = 8;
    using Read = std::pair<PyObject*, PyObject*>;
    static bool holds(const Read* reads, std::size_t count, Read read);
    static void add(Read* reads, std::size_t& count, Read read);
    bool namespaces_plain(PyObject* node_cls);

    Read missing_[kRemembered];
    std::size_t misses_ = 0;
    Read asked_before_[kRemembered];  // (class, name) asked of the general lookup
    std::size_t asked_ = 0;
    PyObject* plain_[kRemembered];  // classes whose namespaces have only exact str keys
    std::size_t plain_classes_ = 0;
    // The interpreter the reader runs in, for the misses kept beyond it.
    int64_t interpreter_ = compat::running_interpreter();
};

}  // namespace quorvel::fast
