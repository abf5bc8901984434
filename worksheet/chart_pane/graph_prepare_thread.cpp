#include "worksheet/chart_pane/graph_prepare_thread.h"

namespace velmora {

GraphPrepareThread::GraphPrepareThread(QObject *parent, velmoracore::DataFrame df_, QList<GraphLayer> layer_struct_,
                                       plot::Scale x_scale_, plot::Scale y_scale_)
    : VMRThread(parent), df(std::move(df_)), layer_struct(std::move(layer_struct_)), x_scale(std::move(x_scale_)),
      y_scale(std::move(y_scale_)) {}

void GraphPrepareThread::purge_payload() {
    prepared.reset();
    df = velmoracore::DataFrame();
}

void GraphPrepareThread::_run() {
    prepared = GraphDrawer::prepare(df, layer_struct, x_scale, y_scale);
    // The prepared layers hold all they show: the frame goes with the task's end.
    df = velmoracore::DataFrame();
}

} // namespace velmora
