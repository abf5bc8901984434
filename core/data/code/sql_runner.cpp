#include "core/base/vmr_error.h"
#include "core/data/steps/step_executor.h"

namespace velmoracore {

DataFrame run_sql_step(const DataFrame &, const Step &, const StepContext &)
{
    throw NotImplementedError(QStringLiteral("SQL steps are not available yet"));
}

} // namespace velmoracore
