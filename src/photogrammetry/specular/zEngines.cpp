#include "zEngines.h"

#include <stdexcept>

std::vector<std::string> zEngineNames() { return {"reference"}; }

std::string zEngineDefault() { return "reference"; }

bool zEngineKnown(const std::string& name) {
    for (const std::string& n : zEngineNames())
        if (n == name) return true;
    return false;
}

void zRunEngine(const std::string& name, int threads, zGrid& src, zGrid& diffuse, zRemovalSink& sink) {
    (void)threads;  // the literal engine runs on the calling thread
    if (name == "reference") {
        zHighlightRemoval removal(src, diffuse, sink);
        return;
    }
    throw std::invalid_argument("unknown engine \"" + name + "\"");
}
