#pragma once

#include "appdefs/number_format_util.h"
#include "core/data/data_frame.h"

#include <QAbstractTableModel>
#include <QFont>
#include <QIcon>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmoracore {
class Step;
class Worksheet;
}

namespace velmora {

// The read-only grid model over a data frame. The worksheet grid's model carries the
// worksheet, whose column view list orders and hides columns; every other grid shows a bare
// frame in its own column order. Nothing is computed per row: a cell is read when the view
// asks for it. UI thread only.
class VMRTM : public QAbstractTableModel {
public:
    // With a worksheet, its frame is shown and df is ignored; without either, AssertionError.
    // The frame is held as a shared copy (its columns are not copied); the worksheet's column
    // view and step lists are read at every request, so the worksheet must outlive the model
    // or the model must be deleted first (delete_).
    explicit VMRTM(const velmoracore::Worksheet *ws = nullptr,
                   std::optional<velmoracore::DataFrame> df = std::nullopt, bool display_column_types = true);
    ~VMRTM() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = -1) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Lets go of the worksheet and the data: an empty worksheet and an empty frame remain.
    // The views are not told.
    void delete_();
    // The data-frame position of the first column with that label, also without rows; -1 for
    // none.
    int get_column_index(const QString &col_name) const;

    // The icon of a column of that type name, or a null icon.
    static QIcon type_icon(const QString &type_str);
    // The data-frame column shown in a view column: the first entry of the column view list
    // whose view_index matches, else the same number.
    int _df_col_no(int view_col) const;
    // Whether any entry of the column view list shows that view column hidden.
    bool _is_view_col_hidden(int view_col) const;
    // The sort step whose order the rows still have (its columns carry "↓" ascending and "↑"
    // descending arrows), or null when none holds.
    static const velmoracore::Step *_sort_in_force(const QList<velmoracore::Step> &steps);

    const velmoracore::Worksheet *ws = nullptr;
    velmoracore::DataFrame df;
    NumberFormatUtil vmr_number_format_util;
    bool format_numbers = true;
    bool display_column_types = true;
    // The formatting of float64 cells; a test may replace it to make it fail.
    std::function<QString(double)> format_float;
    // The header's font: while the frame has no rows, no cell shows a selected column, so its
    // header shows it in this font made bold. None: headers keep the header's own font.
    std::optional<QFont> header_font;

private:
    std::unique_ptr<velmoracore::Worksheet> m_empty_ws;
};

} // namespace velmora
