#pragma once

#include "app/common_visuals/mini_hist_chart_view.h"
#include "appdefs/number_format_util.h"

#include <QList>
#include <QVariant>
#include <QWidget>

#include <utility>

class QGridLayout;
class QHBoxLayout;
class QLabel;

namespace velmora {

// The worksheet toolbar's column histogram: a small bar chart between three figures on the
// left and three on the right (minimum, quartiles, maximum and mean, or the two or one
// values of a column with few distinct values).
class MiniHist : public QWidget {
    Q_OBJECT
public:
    explicit MiniHist(QWidget *parent, MiniHistChartView::ClickHandler on_vmr_click_handler = {});

    // Shows one column. Statistic values are variants: only floating-point numbers go
    // through the number formatter. Throws the project error for an empty count list or an
    // edge list shorter than the counts need, before anything changes.
    void update_stats(const QList<double> &hist_values, const QList<double> &bin_edges, qint64 hist_val_total_count,
                      const QVariant &min_val, const QVariant &p25_val, const QVariant &p50_val,
                      const QVariant &p75_val, const QVariant &max_val, const QVariant &avg_val,
                      const QVariant &std_val, bool is_boolean_field = false);
    // Kept for callers; the chart always animates.
    void set_chart_animation(bool animated);

    QHBoxLayout *horizontalLayout = nullptr;
    QGridLayout *gridLayoutLeft = nullptr;
    QLabel *left1Label = nullptr, *left1ValueLabel = nullptr, *left2Label = nullptr, *left2ValueLabel = nullptr,
           *left3Label = nullptr, *left3ValueLabel = nullptr;
    MiniHistChartView *vmr_stats_chart_view = nullptr;
    QGridLayout *gridLayoutRight = nullptr;
    QLabel *right1Label = nullptr, *right1ValueLabel = nullptr, *right2Label = nullptr, *right2ValueLabel = nullptr,
           *right3Label = nullptr, *right3ValueLabel = nullptr;
    NumberFormatUtil vmr_number_format_util{true};

private:
    using LabelRow = std::pair<QString, QVariant>;
    void _update_bucket_labels(const QList<LabelRow> &arr_label_and_value);
};

} // namespace velmora
