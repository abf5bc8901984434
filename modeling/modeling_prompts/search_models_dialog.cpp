/*
 * Runs a background search for registered models and turns the answer into a pickable list with a
 * choice of version channel. A search moves from the button to a worker task, and its completion
 * callback rebuilds the tree from the returned results. Picking a row looks the model up again in
 * that stored result list to fill the channel combo and reveal the OK button. A running flag
 * allows one search at a time, and every start and finish passes through the same reset, so an old
 * pick never survives into new results. The MLflow button is a separate way out that accepts the
 * dialog without needing a selection.
 */
#include "modeling/modeling_prompts/search_models_dialog.h"

#include "app/alerts/msg_box.h"
#include "app/glyph_library/icon_manager.h"
#include "app/notifier/notifier.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "forms/estimator_lookup_form/estimator_lookup_form.h"
#include "modeling/modeling_prompts/search_models_thread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidgetItem>

namespace velmora {

namespace {

// Empty entries become blank lines once joined. The text is set as the help button's tooltip, and
// the help message box reads it back from there.
const QString MLFLOW_HELP = QStringList{
    QStringLiteral("You can explore MLflow UI (User Interface) to find registered models OR experimental models that are "
                   "not registered yet."),
    QString(),
    QStringLiteral("Once an ideal resource is found, please copy the URI (Uniform Resource Identifier) in one of the "
                   "following formats: "),
    QString(),
    QStringLiteral("For Registered models-"),
    QStringLiteral("models:/model_name/version"),
    QStringLiteral("Such as  models:/My fav model/3"),
    QStringLiteral("Or  models:/My fav model/latest"),
    QString(),
    QStringLiteral("For experiments-"),
    QStringLiteral("runs:/run_id/model"),
    QStringLiteral("Such as  runs:/b848a61.../model"),
    QString(),
    QStringLiteral("Tip: If you do not see a 'Register Model' button in the experiment details, chances are high the "
                   "resource will not predict.")}
                              .join(QLatin1Char('\n'));

// Hands a finished task over to Qt for deletion. Deletion is deferred to the event loop, so the
// caller can still read the task's results after this call.
void release_later(VMRThread *task)
{
    task->final_on_finished = nullptr;
    QObject::connect(task, &QThread::finished, task, &QObject::deleteLater);
    // If the thread has already ended, its finished signal may have gone out before the connection
    // above existed, so deletion is requested directly. Asking twice is harmless in Qt.
    if (task->isFinished())
        task->deleteLater();
}

} // namespace

SearchModelsDialog::SearchModelsDialog(QWidget *parent_, std::shared_ptr<velmoracore::WorksheetManager> wsm_,
                                       std::optional<QString> mlflow_tracking_uri_)
    : VMRDialog(parent_), ui(std::make_unique<Ui_search_models_dialog>()), wsm(std::move(wsm_)),
      mlflow_tracking_uri(std::move(mlflow_tracking_uri_))
{
    ui->setupUi(this);
    setWindowIcon(icons().mlflow_icon());
    ui->results_tree->setStyleSheet(QStringLiteral("QTreeWidget::item { padding: 2px 0; }"));
    // Hides the OK button and the version widgets from the start, since nothing is selected yet.
    _reset_dialog();
    ui->results_tree->setRootIsDecorated(false);
    connect(ui->results_tree, &QTreeWidget::itemSelectionChanged, this, [this] { _on_result_tree_changed(); });
    connect(ui->open_mlflow_ui_button, &QPushButton::clicked, this, [this] { _on_open_mlflow_ui_button(); });
    connect(ui->search_button, &QPushButton::clicked, this, [this] { _on_search(); });
    connect(ui->mlflow_help_button, &QToolButton::clicked, this, [this] { _on_open_mlflow_ui_help(); });
    ui->mlflow_help_button->setToolTip(MLFLOW_HELP);
}

// Defined here because the header only forward-declares the Ui class, and unique_ptr needs the
// complete type to delete it.
SearchModelsDialog::~SearchModelsDialog() = default;

QString SearchModelsDialog::filter_of(const QString &text)
{
    // Base64 output is plain ASCII, so the Latin-1 conversion loses nothing: "iris" becomes
    // "aXJpcw==".
    return text.isEmpty() ? QString() : QString::fromLatin1(text.toUtf8().toBase64());
}

// Returns the dialog to its state without a selection. The stored result list is left alone;
// _search_finished replaces it after a successful search.
void SearchModelsDialog::_reset_dialog()
{
    selected_model.reset();
    ui->results_tree->clear();
    ui->buttonBox->button(QDialogButtonBox::Ok)->hide();
    ui->v_to_use_label->hide();
    ui->v_to_use_combo->clear();
    ui->v_to_use_combo->hide();
}

void SearchModelsDialog::_add_placeholder_row(const QString &text)
{
    auto *item = new QTreeWidgetItem(ui->results_tree, {text, QString(), QString(), QString()});
    // A row that names no model cannot be chosen.
    item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
    ui->results_tree->resizeColumnToContents(0);
}

void SearchModelsDialog::_on_search()
{
    if (search_models_thread_is_running) {
        alerts->information(QStringLiteral("Still working on searching models. Please retry in a moment"));
        return;
    }
    _reset_dialog();
    _add_placeholder_row(QStringLiteral("Searching models.."));
    // The task's owner outlives this dialog (a dialog closed mid-search must not take a running
    // task with it): the window it was opened over, else the application.
    QObject *owner = parent ? static_cast<QObject *>(parent.data()) : QCoreApplication::instance();
    auto *t = new SearchModelsThread(owner, wsm, mlflow_tracking_uri,
                                     filter_of(ui->model_name_edit->text()));
    // Set before the start, so the callback that clears the flag cannot be overtaken by this
    // assignment.
    search_models_thread_is_running = true;
    thread_manager.start_thread(t, [this](VMRThread *done) {
        release_later(done);
        _search_finished(static_cast<SearchModelsThread *>(done));
    });
}

void SearchModelsDialog::_search_finished(SearchModelsThread *thread)
{
    // Cleared before the outcome is checked, so a failed search can be tried again.
    search_models_thread_is_running = false;
    _reset_dialog();
    if (!thread->success()) {
        notifier()._popup_op_result(&thread->op_result, {.intro_msg = QStringLiteral("Could not search model..")});
        return;
    }
    model_search_result_list.reset();
    if (thread->model_search_results)
        model_search_result_list = thread->model_search_results->results;
    // A missing result and an empty list both end in the same placeholder row.
    if (!model_search_result_list || model_search_result_list->isEmpty()) {
        _add_placeholder_row(QStringLiteral("No model found..  "));
        return;
    }
    // The tree owns the new items through their parent. The two spaces added to the name are
    // padding, which the selection handler trims off before comparing names.
    for (const velmoracore::ModelSearchResult &r : *model_search_result_list)
        new QTreeWidgetItem(ui->results_tree,
                            {r.model_name + QStringLiteral("  "), _get_version_str(r.latest_v, r.latest_v_timestamp),
                             _get_version_str(r.latest_staging_v, r.latest_staging_timestamp),
                             _get_version_str(r.latest_prod_v, r.latest_prod_timestamp)});
    ui->v_to_use_label->setText(QStringLiteral("Please select a model, or"));
    ui->v_to_use_label->show();
    for (int c = 0; c < 4; ++c)
        ui->results_tree->resizeColumnToContents(c);
}

void SearchModelsDialog::_on_result_tree_changed()
{
    const QList<QTreeWidgetItem *> rows = ui->results_tree->selectedItems();
    // Clearing the tree can also change the selection, and then no row is left to act on.
    if (rows.size() != 1)
        return;
    try {
        selected_model = rows.first()->text(0).trimmed();
        ui->v_to_use_combo->clear();
        if (!model_search_result_list)
            throw velmoracore::ValueError(QStringLiteral("no search has completed"));
        for (const velmoracore::ModelSearchResult &r : *model_search_result_list) {
            if (r.model_name != *selected_model)
                continue;
            // Channels are offered only where the model has such a version. "latest" is added last
            // and made current, so with production and latest present the combo holds two entries
            // and index 1 is preselected.
            if (r.latest_prod_v)
                ui->v_to_use_combo->addItem(QStringLiteral("production"));
            if (r.latest_staging_v)
                ui->v_to_use_combo->addItem(QStringLiteral("staging"));
            if (r.latest_v) {
                ui->v_to_use_combo->addItem(QStringLiteral("latest"));
                ui->v_to_use_combo->setCurrentIndex(ui->v_to_use_combo->count() - 1);
            }
            ui->v_to_use_label->setText(QStringLiteral("Version to use:"));
            ui->v_to_use_label->show();
            ui->v_to_use_combo->show();
            // The first moment OK becomes available: a matching model has been found for the
            // selected row.
            ui->buttonBox->button(QDialogButtonBox::Ok)->show();
            break;
        }
    } catch (const std::exception &) {
        logger().error(QStringLiteral("Could not select tree model\n") + velmoracore::Err::get_err_traceback());
    }
}

QString SearchModelsDialog::_get_version_str(std::optional<qint64> version, std::optional<qint64> version_timestamp)
{
    // Zero counts as no version, just like an absent value, and leaves the cell empty.
    if (!version || *version == 0)
        return {};
    QString text = QStringLiteral(" %1  ").arg(*version);
    if (!version_timestamp || *version_timestamp == 0)
        return text;
    try {
        const QString digits = QString::number(*version_timestamp);
        if (digits.startsWith(QLatin1Char('-')))
            return text;
        // Splitting by digits accepts both seconds and finer units. 1700000000123 gives 1700000000
        // whole seconds and "123", while 1700000000 alone leaves no fraction.
        const qint64 whole = digits.left(10).toLongLong();
        const QString frac = digits.mid(10);
        qint64 msecs = whole * 1000;
        // Padding with zeros and keeping three digits turns the fraction into milliseconds: "5"
        // becomes 500, and "123456" is cut to 123.
        if (!frac.isEmpty())
            msecs += (frac + QStringLiteral("00")).left(3).toLongLong();
        const QDateTime at = QDateTime::fromMSecsSinceEpoch(msecs);
        const QDateTime first(QDate(2015, 1, 1), QTime(0, 0));
        // A time outside the range is dropped and the version is shown alone. An eight-digit
        // number, for example, lands in 1970 and so adds no date.
        if (!at.isValid() || at < first || at > QDateTime::currentDateTime())
            return text;
        // The C locale keeps month names in English whatever the system language.
        text += QLocale::c().toString(at, QStringLiteral("(MMM dd yyyy HH:mm) "));
    } catch (const std::exception &) {
        logger().error(QStringLiteral("Cannot convert to version string\n") + velmoracore::Err::get_err_traceback());
    }
    return text;
}

void SearchModelsDialog::_on_open_mlflow_ui_button()
{
    // Set before accepting, because the opener reads this flag once the dialog has closed.
    open_mlflow_ui = true;
    accept();
}

void SearchModelsDialog::_on_open_mlflow_ui_help()
{
    alerts->information(ui->mlflow_help_button->toolTip(), {.title = QStringLiteral("MLflow UI")});
}

} // namespace velmora
