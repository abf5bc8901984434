#pragma once

#include "app/common_visuals/vmr_dialog.h"
#include "core/data/data_frame.h"

#include <QStringList>

#include <functional>

class QDialogButtonBox;
class QLineEdit;
class QPlainTextEdit;

namespace velmora {

// The widgets of the formula builder that its callers read by name.
struct FormulaDialogUi {
    QLineEdit *newColumnNameLineEdit = nullptr;
    QPlainTextEdit *finalFormulaTextEdit = nullptr;
    QDialogButtonBox *buttonBox = nullptr;
};

// The formula builder over a worksheet's frame, in its least form: the new column's name and
// the final formula, with the checks of its OK. exec() is true only when OK passed them.
class FormulaDialog : public VMRDialog {
    Q_OBJECT
public:
    FormulaDialog(QWidget *parent, const velmoracore::DataFrame &df);

    FormulaDialogUi ui;
    velmoracore::DataFrame df;
    // The source of every user-defined function the formula calls, in order, repeats included.
    QStringList arr_used_udf;
    // The source code of a user-defined function by its name (empty when unknown).
    static std::function<QString(const QString &name)> &udf_code_lookup();

    // The final formula without surrounding blanks and without line breaks.
    QString get_formula_text() const;
    void accept() override;

private:
    void _refill_used_udf(const QString &formula);
};

} // namespace velmora
