/*
 * Switches one pane between its hidden, loading, running, table, text and greyed-out states by
 * showing and enabling the form's child widgets. display_data picks the table or the text branch,
 * fills that view, and then calls the matching _display step, which takes down the loading label
 * and the busy row. The states touch only some of the children, so what an earlier state left,
 * such as the table's model, stays until another call replaces it.
 */
#include "explorer/source_peek/exp2_preview_widget.h"

#include "app/common_visuals/eliding_header_view.h"
#include "app/common_visuals/vmr_python_highlighter.h"
#include "app/common_visuals/vmr_sql_highlighter.h"
#include "core/base/log_manager.h"
#include "worksheet/grid_feed/vmrtm.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSyntaxHighlighter>

namespace velmora {

Exp2PreviewWidget::Exp2PreviewWidget(QWidget *parent)
    : QWidget(parent), logger(velmoracore::log_manager_glbl().get_logger()), ui(std::make_unique<Ui_SourcePeekForm>())
{
    ui->setupUi(this);
    ElidingHeaderView::install(ui->table_view);
    running_row = new QWidget(this);
    running_row->setObjectName(QStringLiteral("preview_running_row"));
    auto *row = new QHBoxLayout(running_row);
    row->setContentsMargins(0, 6, 0, 6);
    busy_bar = new QProgressBar(running_row);
    busy_bar->setObjectName(QStringLiteral("preview_busy_bar"));
    busy_bar->setRange(0, 0); // no end known: the bar moves while the preview runs
    busy_bar->setTextVisible(false);
    busy_bar->setFixedWidth(160);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), running_row);
    cancel_button->setObjectName(QStringLiteral("preview_cancel_button"));
    row->addStretch(1);
    row->addWidget(busy_bar);
    row->addWidget(cancel_button);
    row->addStretch(1);
    ui->main_vertical_layout->addWidget(running_row);
    running_row->hide();
    grid_feed = nullptr;
    _register_events();
    _initialize();
}

Exp2PreviewWidget::~Exp2PreviewWidget() = default;

void Exp2PreviewWidget::display_data(const std::optional<QString> &preview_text,
                                     const std::optional<velmoracore::DataFrame> &preview_df,
                                     const std::optional<QString> &file_path)
{
    if (!preview_text && !preview_df) {
        disable();
        return;
    }
    if (preview_df) {
        VMRTM *old = grid_feed;
        grid_feed = new VMRTM(nullptr, *preview_df, false);
        grid_feed->setParent(this);
        ui->table_view->setModel(grid_feed);
        // The view has let go of the former model.
        delete old;
        _display_table();
        return;
    }
    if (file_path)
        _assign_highlighter(*file_path);
    // A long line (a row of colour glyphs) is laid out as a start of it; a copy takes it whole.
    ui->text_edit->set_whole_text(*preview_text);
    // Compares what the editor holds with the full text. A text held whole stays editable; a line
    // laid out only as its start differs, so the editor is locked and a part cannot be edited as
    // if it were the whole.
    ui->text_edit->setReadOnly(ui->text_edit->toPlainText() != *preview_text);
    _display_text();
}

// Leaves the busy row alone, so a preview without Cancel shows just the label. The show() is
// needed because the pane starts out hidden.
void Exp2PreviewWidget::display_as_loading()
{
    show();
    ui->loading_label->show();
    ui->table_view->hide();
    ui->text_edit->hide();
}

void Exp2PreviewWidget::display_as_running()
{
    _clear_text();
    display_as_loading();
    running_row->show();
}

// Greys the views out without hiding them or dropping their content; _display_table and
// _display_text enable the view they show again.
void Exp2PreviewWidget::disable()
{
    running_row->hide();
    ui->table_view->setEnabled(false);
    ui->text_edit->setEnabled(false);
}

void Exp2PreviewWidget::hide() { QWidget::hide(); }

void Exp2PreviewWidget::refresh() { _initialize(); }

// Also lifts the read-only state that a shortened text may have left behind.
void Exp2PreviewWidget::_clear_text()
{
    ui->text_edit->set_whole_text(QString());
    ui->text_edit->setReadOnly(false);
}

// Resets visibility and text only: the table's model and the highlighter are kept.
void Exp2PreviewWidget::_initialize()
{
    hide();
    running_row->hide();
    ui->table_view->hide();
    _clear_text();
    ui->text_edit->hide();
    ui->selected_columns_label->hide();
    ui->read_all_columns_check->hide();
}

QString Exp2PreviewWidget::highlighter_kind_for(const QString &file_path)
{
    // The last component; both separators count, so that Cloud Worker and S3 keys split too.
    const qsizetype slash = std::max(file_path.lastIndexOf(QLatin1Char('/')), file_path.lastIndexOf(QLatin1Char('\\')));
    const QString name = file_path.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // The dot must be neither first nor last in the name: "a/b.c/run.py" gives the name "run.py",
    // dot 3 and ".py", while ".sql" (dot 0) and "run." give no extension. The comparisons below
    // are case-sensitive, so "RUN.SQL" gets no highlighter.
    const QString ext = dot > 0 && dot < name.size() - 1 ? name.mid(dot) : QString();
    if (ext == QLatin1String(".py") || ext == QLatin1String(".json") || ext == QLatin1String(".ipynb"))
        return QStringLiteral("python");
    if (ext == QLatin1String(".sql"))
        return QStringLiteral("sql");
    return {};
}

// A path of no known kind leaves next null, which removes the former highlighter. An error is
// logged and goes no further, so display_data still shows the text.
void Exp2PreviewWidget::_assign_highlighter(const QString &file_path)
{
    try {
        const QString kind = highlighter_kind_for(file_path);
        QSyntaxHighlighter *next = nullptr;
        if (kind == QLatin1String("python"))
            next = new VMRPythonHighlighter(ui->text_edit->document());
        else if (kind == QLatin1String("sql"))
            next = new VMRSQLHighlighter(ui->text_edit->document());
        // The new highlighter is built before the old one goes, so a constructor that throws
        // leaves the old one in force. The QPointer reads null if the old one was already
        // destroyed elsewhere.
        if (highlighter) {
            highlighter->setDocument(nullptr);
            delete highlighter.data();
        }
        highlighter = next;
    } catch (...) {
        logger.error(QStringLiteral("Could not set highlighter for file ") + file_path);
    }
}

// Enabling the table undoes an earlier disable(), and hiding the editor keeps the two views from
// showing together.
void Exp2PreviewWidget::_display_table()
{
    running_row->hide();
    ui->table_view->setEnabled(true);
    ui->table_view->show();
    ui->text_edit->setEnabled(false);
    ui->text_edit->hide();
    ui->loading_label->hide();
}

void Exp2PreviewWidget::_display_text()
{
    running_row->hide();
    ui->text_edit->show();
    ui->text_edit->setEnabled(true);
    ui->table_view->setEnabled(false);
    ui->table_view->hide();
    ui->loading_label->hide();
}

} // namespace velmora
