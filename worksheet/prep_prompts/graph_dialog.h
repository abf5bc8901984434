#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "forms/chart_form/chart_form.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <utility>

namespace velmora {

// One layer of an ad-hoc chart: (name, value) pairs. The leading pairs are read by position:
// ("type", keyword), ("x", column), then ("y", column) for "plot", "bar", "barh" and
// "scatter", then ("s", column or "") and ("c", column or "") for "scatter". The pairs after
// them are drawing options, as the user typed them.
using GraphLayer = QList<std::pair<QString, QString>>;

// The ad-hoc graph dialog: the user composes a chart of a worksheet from layers (a graph type
// with its X, Y, size and colour columns and drawing options), a title and a legend switch.
// The graph tab reads arr_layer, ui.titleLineEdit and ui.displayLegendCheckBox after exec;
// when no layer was added it calls add_layer once.
class GraphDialog : public VMRDialog {
    Q_OBJECT
public:
    static inline const QString SELECT_COLUMN = QStringLiteral("Select column");
    static inline const QString SELECT_COLUMN_OPTIONAL = QStringLiteral("Select column (optional)");

    // arr_selected_columns: the worksheet's selected columns; the first four preselect X, Y,
    // size and colour.
    GraphDialog(QWidget *parent, const QString &parent_tab_name, const QStringList &arr_column,
                const QStringList &arr_type, const QStringList &arr_selected_columns);

    Ui_ChartForm ui;
    QList<GraphLayer> arr_layer;
    QStringList arr_column;
    QStringList arr_type;
    // As passed until the current entry of a column list first changes; empty from then on.
    QStringList arr_selected_columns;

    // True while the advanced section is open (the toggle's arrow points down).
    bool advanced_options_on() const;

    // Turns the current choices into a layer appended to arr_layer, or shows what is missing
    // and changes nothing. Throws an InternalError for a graph type outside the six.
    void add_layer();

    void _on_advanced_button();

private:
    void _on_graph_type_changed();
    void _on_axis_changed();
    void _on_add_layer_button();
    void _on_delete_layer();
    static void _on_tip_button();
    // Rebuilds the layers list; throws an InternalError for a record of an unknown kind.
    void _update_layers_list();
    void _update_widget_visibility();
};

} // namespace velmora
