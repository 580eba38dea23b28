// Built with default visibility and no version script: besides its one
// declared function it exports C++ template instances (weak symbols), a
// function-local static of an inline function (a unique symbol) and an
// undeclared C name, each of which the export check must report.
#include "probe.h"

#include <string>
#include <vector>

inline int& probeCounter() {
    static int n = 0;
    return n;
}

extern "C" int probeUndeclared(void) { return 1; }

int probeDeclared(int n) {
    std::vector<std::string> v(static_cast<size_t>(n), std::string("x"));
    std::string all = std::to_string(n) + v.front();
    return static_cast<int>(all.size()) + ++probeCounter();
}
