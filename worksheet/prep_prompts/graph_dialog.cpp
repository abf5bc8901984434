#include "worksheet/prep_prompts/graph_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/common_visuals/place_keeper.h"
#include "app/glyph_library/icon_manager.h"
#include "appdefs/app_def.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/net/vmr_docs_page_url.h"

#include <QDesktopServices>
#include <QItemSelectionModel>
#include <QUrl>

namespace velmora {

using velmoracore::run_ui_guarded;

namespace {

// What each chart kind records and shows: its keyword, the number of fixed pairs (where the
// drawing options start), the list text's start and the list icon.
struct ChartKind {
    QString graph_type;
    QString keyword;
    int fixed_pairs;
    QString list_name;
    QIcon (IconManager::*icon)();
};

const QList<ChartKind> &chart_kinds()
{
    static const QList<ChartKind> kinds{
        {AppDef::GRAPH_HIST, QStringLiteral("hist"), 2, QStringLiteral("Histogram"), &IconManager::graph_hist_icon},
        {AppDef::GRAPH_BOXPLOT, QStringLiteral("boxplot"), 2, QStringLiteral("Boxplot"), &IconManager::graph_boxplot_icon},
        {AppDef::GRAPH_PLOT, QStringLiteral("plot"), 3, QStringLiteral("Plot"), &IconManager::graph_plot_icon},
        {AppDef::GRAPH_BAR, QStringLiteral("bar"), 3, QStringLiteral("Bar"), &IconManager::graph_bar_icon},
        {AppDef::GRAPH_BARH, QStringLiteral("barh"), 3, QStringLiteral("Horizontal Bar"), &IconManager::graph_barh_icon},
        {AppDef::GRAPH_SCATTER, QStringLiteral("scatter"), 5, QStringLiteral("Scatter Plot"),
         &IconManager::graph_scatter_icon},
    };
    return kinds;
}

// The placeholder is the first entry; a column that happens to bear the placeholder's name is
// another entry, so choices compare by index, never by text.
void preselect(QComboBox *combo, const QString &name)
{
    for (int i = 1; i < combo->count(); ++i)
        if (combo->itemText(i) == name) {
            combo->setCurrentIndex(i);
            return;
        }
}

} // namespace

GraphDialog::GraphDialog(QWidget *parent, const QString &parent_tab_name, const QStringList &columns,
                         const QStringList &types, const QStringList &selected_columns)
    : VMRDialog(parent)
{
    ui.setupUi(this);
    setWindowIcon(icons().graph_icon());
    setWindowTitle(QStringLiteral("Ad-hoc graph for %1").arg(parent_tab_name));
    arr_column = columns;
    arr_type = types;
    arr_selected_columns = selected_columns;
    ui.addNewGraphFrame->hide();
    ui.applyPushButton->hide();
    connect(ui.graphTypeComboBox, &QComboBox::currentIndexChanged, this,
            [this] { run_ui_guarded([&] { _on_graph_type_changed(); }); });
    connect(ui.deleteLayerPushButton, &QPushButton::clicked, this, [this] { run_ui_guarded([&] { _on_delete_layer(); }); });
    ui.additionalFeaturesTextEdit->setPlaceholderText(
        QStringLiteral("feature=value\nSample feature:\nlinestyle=--\n"));
    connect(ui.advanced_button, &QToolButton::pressed, this, [this] { run_ui_guarded([&] { _on_advanced_button(); }); });
    change_font_size(ui.advanced_button, {.increment_size = 1});
    for (QComboBox *combo : {ui.xAxisComboBox, ui.yAxisComboBox}) {
        combo->addItem(SELECT_COLUMN);
        combo->addItems(arr_column);
    }
    for (QComboBox *combo : {ui.sizeComboBox, ui.colorComboBox}) {
        combo->addItem(SELECT_COLUMN_OPTIONAL);
        combo->addItems(arr_column);
    }
    QComboBox *const preselected[] = {ui.xAxisComboBox, ui.yAxisComboBox, ui.sizeComboBox, ui.colorComboBox};
    for (qsizetype i = 0; i < 4 && i < arr_selected_columns.size(); ++i)
        preselect(preselected[i], arr_selected_columns.at(i));
    ui.updateLayerPushButton->hide();
    // The axes a kind does not take keep their room, so a kind of more axes or fewer never grows
    // or shrinks the dialog under the pointer.
    for (QWidget *w : std::initializer_list<QWidget *>{ui.yAxisLabel, ui.yAxisComboBox, ui.sizeLabel, ui.sizeComboBox,
                                                        ui.colorLabel, ui.colorComboBox})
        PlaceKeeper::keep_room_when_hidden(w);
    connect(ui.addLayerPushButton, &QPushButton::clicked, this, [this] { run_ui_guarded([&] { _on_add_layer_button(); }); });
    const std::pair<QString, QIcon> types_shown[] = {
        {AppDef::GRAPH_PLOT, icons().graph_plot_icon()},       {AppDef::GRAPH_HIST, icons().graph_hist_icon()},
        {AppDef::GRAPH_BOXPLOT, icons().graph_boxplot_icon()}, {AppDef::GRAPH_BAR, icons().graph_bar_icon()},
        {AppDef::GRAPH_BARH, icons().graph_barh_icon()},       {AppDef::GRAPH_SCATTER, icons().graph_scatter_icon()}};
    for (const auto &[text, icon] : types_shown)
        ui.graphTypeComboBox->addItem(icon, text);
    _update_widget_visibility();
    _update_layers_list();
    for (QComboBox *combo : preselected)
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { _on_axis_changed(); });
    connect(ui.tipPushButton, &QPushButton::clicked, this, [] { run_ui_guarded([] { _on_tip_button(); }); });
}

bool GraphDialog::advanced_options_on() const
{
    return ui.advanced_button->arrowType() == Qt::DownArrow;
}

void GraphDialog::_on_graph_type_changed()
{
    _update_widget_visibility();
}

void GraphDialog::_on_axis_changed()
{
    // A new list, so the opener's own list keeps its content.
    arr_selected_columns = QStringList();
}

void GraphDialog::_on_advanced_button()
{
    ui.advanced_button->setArrowType(advanced_options_on() ? Qt::RightArrow : Qt::DownArrow);
    _update_widget_visibility();
}

void GraphDialog::_on_tip_button()
{
    // Whether a browser opened is not examined: the dialog stays as it was either way.
    QDesktopServices::openUrl(QUrl(velmoracore::VMRDocsPageUrl::page(AppDef::GRAPH_FEATURES_DOCS_PATH)));
}

void GraphDialog::_update_widget_visibility()
{
    ui.advanced_options_frame->setVisible(advanced_options_on());
    const QString graph_type = ui.graphTypeComboBox->currentText();
    bool y = false, size_and_color = false;
    if (graph_type == AppDef::GRAPH_PLOT || graph_type == AppDef::GRAPH_BAR || graph_type == AppDef::GRAPH_BARH) {
        y = true;
    } else if (graph_type == AppDef::GRAPH_SCATTER) {
        y = true;
        size_and_color = true;
    }
    ui.yAxisLabel->setVisible(y);
    ui.yAxisComboBox->setVisible(y);
    ui.sizeLabel->setVisible(size_and_color);
    ui.sizeComboBox->setVisible(size_and_color);
    ui.colorLabel->setVisible(size_and_color);
    ui.colorComboBox->setVisible(size_and_color);
    adjustSize();
}

void GraphDialog::_on_add_layer_button()
{
    add_layer();
}

void GraphDialog::add_layer()
{
    const QString graph_type = ui.graphTypeComboBox->currentText();
    const QString x = ui.xAxisComboBox->currentText();
    if (ui.xAxisComboBox->currentIndex() <= 0) {
        alerts->error(QStringLiteral("Please select a column for X Axis."), {.user_error = true});
        return;
    }
    QString y, s, c;
    const ChartKind *kind = nullptr;
    for (const ChartKind &k : chart_kinds())
        if (k.graph_type == graph_type) {
            kind = &k;
            break;
        }
    if (!kind)
        throw velmoracore::InternalError(QStringLiteral("Unknown graph type: %1").arg(graph_type));
    const bool needs_y = kind->fixed_pairs >= 3;
    const bool scatter = kind->fixed_pairs == 5;
    if (scatter) {
        if (ui.sizeComboBox->currentIndex() > 0)
            s = ui.sizeComboBox->currentText();
        if (ui.colorComboBox->currentIndex() > 0)
            c = ui.colorComboBox->currentText();
    }
    GraphLayer layer{{QStringLiteral("type"), kind->keyword}, {QStringLiteral("x"), x}};
    if (needs_y) {
        if (ui.yAxisComboBox->currentIndex() <= 0) {
            alerts->error(QStringLiteral("Please select a column for Y Axis."), {.user_error = true});
            return;
        }
        y = ui.yAxisComboBox->currentText();
    }
    if (!y.isEmpty())
        layer.append({QStringLiteral("y"), y});
    if (!s.isEmpty() || scatter)
        layer.append({QStringLiteral("s"), s});
    if (!c.isEmpty() || scatter)
        layer.append({QStringLiteral("c"), c});

    QString features = ui.additionalFeaturesTextEdit->value();
    if (!features.isEmpty()) {
        features.remove(u'"').remove(u'\'');
        for (const QString &line : features.split(u'\n')) {
            if (line.isEmpty())
                continue;
            const QStringList parts = line.split(u'=');
            if (parts.size() != 2) {
                alerts->error(QStringLiteral("Please use feature_name=some_value format\nfor the below feature.\n") + line,
                              {.user_error = true});
                return;
            }
            layer.append({parts.at(0), parts.at(1)});
        }
    }
    arr_layer.append(layer);
    _update_layers_list();
    ui.xAxisComboBox->setCurrentIndex(0);
    ui.yAxisComboBox->setCurrentIndex(0);
    ui.sizeComboBox->setCurrentIndex(0);
    ui.colorComboBox->setCurrentIndex(0);
    ui.additionalFeaturesTextEdit->set_value(QString());
}

void GraphDialog::_on_delete_layer()
{
    const int row = ui.layersListWidget->selectionModel()->currentIndex().row();
    if (row < 0) {
        alerts->error(QStringLiteral("Please select a layer to delete."), {.user_error = true});
        return;
    }
    if (row < arr_layer.size())
        arr_layer.removeAt(row);
    ui.layersListWidget->clearSelection();
    _update_layers_list();
}

void GraphDialog::_update_layers_list()
{
    // Built whole before the list changes, so an unknown record leaves the list as it was.
    QList<std::pair<QIcon, QString>> rows;
    for (const GraphLayer &layer : arr_layer) {
        const QString keyword = layer.value(0).second;
        const ChartKind *kind = nullptr;
        for (const ChartKind &k : chart_kinds())
            if (k.keyword == keyword)
                kind = &k;
        if (!kind)
            throw velmoracore::InternalError(QStringLiteral("Unknown chart type %1").arg(keyword));
        const auto shown = [&](int i) {
            const QString v = layer.value(i).second;
            return v.isEmpty() ? QStringLiteral("None") : v;
        };
        QString text = kind->list_name + QStringLiteral(" (X: ") + layer.value(1).second;
        if (kind->fixed_pairs >= 3)
            text += QStringLiteral(", Y: ") + layer.value(2).second;
        if (kind->fixed_pairs == 5)
            text += QStringLiteral(", Size: ") + shown(3) + QStringLiteral(", Color: ") + shown(4);
        for (qsizetype i = kind->fixed_pairs; i < layer.size(); ++i)
            text += QStringLiteral(", ") + layer.at(i).first + QStringLiteral(": ") + layer.at(i).second;
        text += u')';
        rows.append({(icons().*(kind->icon))(), text});
    }
    ui.layersListWidget->clear();
    for (const auto &[icon, text] : rows)
        new QListWidgetItem(icon, text, ui.layersListWidget);
}

} // namespace velmora
