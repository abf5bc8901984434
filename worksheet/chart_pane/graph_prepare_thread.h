#pragma once

#include "app/job_base/vmr_thread.h"
#include "core/data/data_frame.h"
#include "worksheet/chart_pane/graph_drawer.h"

#include <exception>
#include <optional>

namespace velmora {

// Works out a graph's layers off the UI thread: the values on the axes' scales, the sorting of
// a line's rows and the shapes to draw. What it reads is its own: the frame shared when the
// task was made and copies of the records.
class GraphPrepareThread : public VMRThread {
    Q_OBJECT
public:
    GraphPrepareThread(QObject *parent, velmoracore::DataFrame df, QList<GraphLayer> layer_struct,
                       plot::Scale x_scale, plot::Scale y_scale);
    // What it still holds goes off the UI thread, where it is deleted.
    ~GraphPrepareThread() override;

    velmoracore::DataFrame df;
    QList<GraphLayer> layer_struct;
    plot::Scale x_scale, y_scale;
    std::optional<PreparedGraph> prepared;

    void purge_payload() override;
    // True for an error that says the data cannot make the graph asked for (a column missing,
    // texts where numbers are needed): a refusal whose reason the user reads, not a fault.
    static bool is_refusal(const std::exception_ptr &error);
    // A failure as the user is told it: running out of memory becomes the memory refusal.
    static std::exception_ptr as_refusal(const std::exception_ptr &error);

protected:
    void _run() override;
};

} // namespace velmora
