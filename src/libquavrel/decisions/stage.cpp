/*
 * Hands out one of two function-local statics, each built on the first call and shared by later
 * callers.
 */
#include "decisions/stage.h"

#include "decisions/improved/improved_decisions.h"
#include "decisions/plain_decisions.h"

namespace quavrel {

const DecisionStage& decision_stage(const EncoderOptions& options) {
    static const PlainDecisions plain;
    static const ImprovedDecisions improved;
    if (options.improved) return improved;
    return plain;
}

}  // namespace quavrel
