#include "zEngines.h"

#include <stdexcept>

#include "zFastRemoval.h"

std::vector<std::string> zEngineNames() { return {"fast", "reference"}; }

std::string zEngineDefault() { return "fast"; }

bool zEngineKnown(const std::string& name) {
    for (const std::string& n : zEngineNames())
        if (n == name) return true;
    return false;
}

void zRunEngine(const std::string& name, int threads, zGrid& src, zGrid& diffuse, zRemovalSink& sink) {
    if (name == "fast") {
        zFastRemoveHighlights(src, diffuse, sink, threads);
        return;
    }
    if (name == "reference") {
        // The literal engine runs on the calling thread; `threads` does not apply.
        zHighlightRemoval removal(src, diffuse, sink);
        return;
    }
    throw std::invalid_argument("unknown engine \"" + name + "\"");
}
