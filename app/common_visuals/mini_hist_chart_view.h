#pragma once

#include "appdefs/number_format_util.h"

#include <QChartView>
#include <QList>

#include <functional>

class QBarSet;
class QAbstractBarSeries;

namespace velmora {

class AppState;

// The small bar chart of the toolbar mini histogram: one bar per bucket, no axes, legend or
// margins. Hovering a bar shows its range, count and share; a press on a bar stores its index
// in current_series_pos and calls the owner's click handler.
class MiniHistChartView : public QChartView {
    Q_OBJECT
public:
    using ClickHandler = std::function<void()>;

    // The view owns chart from now on.
    MiniHistChartView(QChart *chart, QWidget *parent, ClickHandler on_vmr_click_handler);

    void update_chart(const QList<double> &hist_values, const QList<double> &bin_edges, qint64 hist_val_total_count,
                      double avg_val, double std_val);

    // The owner sets the viewport margins too.
    using QAbstractScrollArea::setViewportMargins;

    // True when series is the vertical kind (more than two bars).
    bool is_vertical_series() const;
    // The bar of a category coordinate: the nearest whole number, halves going to even.
    static int bar_index_for(double coordinate);
    // The hover tip of bar i, or empty when i is outside the bars or the edges are short.
    QString tip_text(int i) const;

    QList<double> bin_edges{-1};
    QList<double> hist_values{-1};
    qint64 hist_val_total_count = -1;
    double avg_val = -1.0;
    double std_val = -1.0;
    ClickHandler on_vmr_click_handler;
    AppState *runtime_snapshot = nullptr;
    int current_series_pos = 0;
    QBarSet *bar_set = nullptr;
    QAbstractBarSeries *series = nullptr;
    NumberFormatUtil vmr_number_format_util;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    // The bar index under a position of the view, halfway values going to the even bar.
    int bar_index_at(const QPointF &position) const;
    bool is_bar(int i) const { return i >= 0 && i + 1 <= hist_values.size(); }
};

} // namespace velmora
