#include "worksheet/chart_pane/graph_prepare_thread.h"

#include "core/base/log_manager.h"
#include "core/base/thread_stops.h"
#include "core/base/vmr_error.h"

namespace velmora {

GraphPrepareThread::GraphPrepareThread(QObject *parent, velmoracore::DataFrame df_, QList<GraphLayer> layer_struct_,
                                       plot::Scale x_scale_, plot::Scale y_scale_)
    : VMRThread(parent), df(std::move(df_)), layer_struct(std::move(layer_struct_)), x_scale(std::move(x_scale_)),
      y_scale(std::move(y_scale_)) {}

GraphPrepareThread::~GraphPrepareThread() { purge_payload(); }

// Called on the UI thread, where the layers of millions of rows take tenths of a second to free.
void GraphPrepareThread::purge_payload() {
    if (prepared)
        plot::free_in_background(std::move(*prepared));
    prepared.reset();
    plot::free_in_background(std::move(df));
    df = velmoracore::DataFrame();
}

bool GraphPrepareThread::is_refusal(const std::exception_ptr &error) {
    const QString kind = velmoracore::Err::kind_of(error);
    return kind == QLatin1String("TypeError") || kind == QLatin1String("ValueError") || kind == QLatin1String("KeyError") ||
           kind == QLatin1String("MemoryError") || kind == QLatin1String("SystemError");
}

std::exception_ptr GraphPrepareThread::as_refusal(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc &) {
        // Memory ran out as the layers grew: refused as the readers refuse, with what to do.
        return std::make_exception_ptr(velmoracore::MemoryError(
            QStringLiteral("There is not enough memory to draw it. Close other worksheets or free memory, or draw "
                           "a sample of its rows.")));
    } catch (const std::system_error &e) {
        // No thread for the work (a process limit): refused with the system's reason.
        return std::make_exception_ptr(velmoracore::SystemError(velmoracore::thread_start_failure("graph", e)));
    } catch (...) {
        return error;
    }
}

void GraphPrepareThread::_run() {
    // A tab closed meanwhile wants nothing more: what was made goes here, on this thread.
    const auto stopped = [this] { return interruption_was_requested(); };
    try {
        prepared = GraphDrawer::prepare(df, layer_struct, x_scale, y_scale, stopped);
        if (stopped())
            prepared.reset();
    } catch (...) {
        prepared.reset();
        const std::exception_ptr error = as_refusal(std::current_exception());
        if (!is_refusal(error))
            std::rethrow_exception(error);
        logger().warning(QStringLiteral("The graph was refused"), true);
        op_result = velmoracore::OPResult::fail(velmoracore::Err::message_of(error), std::nullopt, true);
        return;
    }
    // The prepared layers hold all they show: the frame goes with the task's end.
    df = velmoracore::DataFrame();
}

} // namespace velmora
