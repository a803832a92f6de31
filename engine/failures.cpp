#include "engine/failures.h"

namespace tw {

const EngineFailure *engine_failure_for(std::span<const EngineFailure> table, int rc) {
    for (const EngineFailure &f : table)
        if (f.rc == rc)
            return &f;
    return nullptr;
}

} // namespace tw
