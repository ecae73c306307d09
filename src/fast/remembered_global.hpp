// A module global that one call reads again and again, taken from an earlier read while the
// globals dict has not changed since: the interpreter gives a dict a new version at every
// change, and a dict whose keys are all exact str is searched without running any code, so
// that skipping the search changes nothing observable.
#pragma once
#include <Python.h>

#include <cstdint>
#include <optional>

#include "module/ref.hpp"

namespace quorvel::fast {

class RememberedGlobal {
public:
    // globals[name] as the remembered read found it, while `globals` is the dict of that read
    // and has its version still; empty otherwise (the caller looks the name up).
    std::optional<Ref> recall(PyObject* globals, PyObject* name) const;

    // `value` was just found in `globals` under `name`: remembered when the dict is exactly a
    // dict whose keys are all exact str (no search of it runs code); forgotten otherwise.
    // Whether it was remembered.
    bool remember(PyObject* globals, PyObject* name, const Ref& value);

    // Nothing remembered from now on.
    void forget() { value_ = Ref(); }

private:
    Ref globals_;
    Ref name_;
    std::uint64_t version_ = 0;
    Ref value_;
};

}  // namespace quorvel::fast
