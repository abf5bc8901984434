#pragma once

// Small helpers of the code tab's source files; not part of its interface.

#include "app/alerts/error_report.h"
#include "app/job_base/vmr_thread.h"
#include "worksheet/grid_feed/vmrtm.h"

#include <QString>

#include <exception>
#include <utility>

namespace velmora {

// A slot body whose failure goes to the handler of unexpected errors, never across Qt.
template <typename F>
auto guarded_slot(F fn)
{
    return [fn = std::move(fn)](auto &&...) {
        try {
            fn();
        } catch (...) {
            report_ui_error(std::current_exception());
        }
    };
}

// The result table's model, which the tab resets as a whole.
class CodeResultModel : public VMRTM {
public:
    using VMRTM::VMRTM;
    void reset()
    {
        beginResetModel();
        endResetModel();
    }
};

// The local time as "YYYY-MM-DD HH:MM:SS", with ".ffffff" only when the microseconds are not zero.
QString local_time_text();

// A finished task lets go of its handler and goes once it has left run().
void release_task(VMRThread *task);

} // namespace velmora
