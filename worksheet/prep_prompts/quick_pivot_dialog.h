#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "forms/crosstab_form/crosstab_form.h"

#include <QStringList>

namespace velmora {

// The group-by levels, column labels, summary column and method of a quick pivot table,
// pre-selected from the grid's selection; the caller reads the form's lists.
class QuickPivotDialog : public VMRDialog {
    Q_OBJECT
public:
    QuickPivotDialog(QWidget *parent, const QStringList &arr_all_columns, const QStringList &arr_numeric_columns,
                     const QStringList &arr_selected_columns);

    Ui_CrosstabForm ui;
};

} // namespace velmora
