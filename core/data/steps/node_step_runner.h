#pragma once

#include "core/data/steps/step_executor.h"

namespace velmoracore {

// The runner of the steps that run only on a Cloud Worker (a prediction with a built model).
// The worker process registers it; elsewhere none is registered and such steps are refused.
void set_node_step_runner(CodeStepRunner runner);
const CodeStepRunner &node_step_runner();

} // namespace velmoracore
