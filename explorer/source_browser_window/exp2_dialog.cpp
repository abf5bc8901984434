/*
 * Shows the explorer as a modal dialog and hands back the choice the user confirmed. The
 * constructor builds the hub widget, then the manager that drives it, then connects the manager's
 * ok and cancel events, which lead to accept or reject. Confirming, rejecting and destruction
 * share one teardown, guarded by a flag so that it runs once. The picker registered at the end
 * turns a whole run of the dialog into a single call.
 */
#include "explorer/source_browser_window/exp2_dialog.h"

#include "app/glyph_library/icon_manager.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/log_manager.h"
#include "core/base/vmr_error.h"
#include "explorer/source_browser_hub/exp2_widget.h"
#include "explorer/source_browser_hub/exp2_widget_mgr.h"
#include "explorer/source_browser_window/exp2_picker.h"

#include <QMainWindow>

namespace velmora {

QString Exp2Dialog::title_for_mode(Explore2Mode mode)
{
    if (mode == Explore2Mode::SELECT_PATH)
        return QStringLiteral("Data Input Connection");
    if (mode == Explore2Mode::SAVE)
        return QStringLiteral("Data Output Connection");
    if (mode == Explore2Mode::LOAD)
        return QStringLiteral("Data Load Connection");
    if (mode == Explore2Mode::SELECT_MODEL)
        return QStringLiteral("Select Model");
    if (mode == Explore2Mode::SELECT_MODEL_PATH)
        return QStringLiteral("Select Model or Model prefix");
    return QString();
}

QSize Exp2Dialog::size_for_main_window(const std::optional<QSize> &main_size)
{
    if (!main_size)
        return QSize(1100, 600);
    // Width and height are judged separately, and one out of range falls back to its default
    // instead of being clamped. A 1920x1080 main window gives 1720x880, and since 1720 exceeds
    // 1600 the result is 1100x880.
    int width = main_size->width() - 200;
    int height = main_size->height() - 200;
    if (width < 600 || width > 1600)
        width = 1100;
    if (height < 400 || height > 1200)
        height = 600;
    return QSize(width, height);
}

Exp2Dialog::Exp2Dialog(QWidget *parent, Explore2TaskPtr explore2_task_)
    : VMRDialog(parent), explore2_task(std::move(explore2_task_))
{
    // The parameter was moved from in the initializer list, so the body reads the member, and it
    // must be non-null before its mode is read below.
    if (!explore2_task)
        throw velmoracore::ValueError(QStringLiteral("An explore task is required"));
    const QString title = title_for_mode(explore2_task->mode);
    // An unknown mode is logged, not refused: the dialog is still built, without a title set here.
    if (title.isEmpty())
        logger().error(QStringLiteral("Unknown task ") + QString::number(int(explore2_task->mode)));
    else
        setWindowTitle(title);
    source_browser_hub = new Exp2Widget(this, explore2_task);
    primary_h_layout = new QHBoxLayout(this);
    primary_h_layout->setObjectName(QStringLiteral("primary_h_layout"));
    primary_h_layout->setContentsMargins(0, 0, 0, 0);
    primary_h_layout->addWidget(source_browser_hub);
    source_browser_hub_mgr = std::make_unique<Exp2WidgetMgr>(source_browser_hub, explore2_task);
    source_browser_hub_mgr->initialize(true);
    _register_events();
    setWindowIcon(icons().explore_icon);
    std::optional<QSize> main_size;
    if (const QMainWindow *main = runtime_snapshot().main_frame.data())
        main_size = main->size();
    resize(size_for_main_window(main_size));
}

Exp2Dialog::~Exp2Dialog()
{
    // Also when the opener drops the dialog without ending it.
    _delete_registry();
}

void Exp2Dialog::_register_events()
{
    source_browser_hub_mgr->events->connect_ok([this](const Explore2ResultBasePtr &r) { _on_ok(r); });
    source_browser_hub_mgr->events->connect_cancel([this] { reject(); });
}

void Exp2Dialog::_on_ok(const Explore2ResultBasePtr &result)
{
    // Stored before accept ends exec, because the picker reads explore2_result as soon as exec
    // returns.
    explore2_result = result;
    _delete_registry();
    accept();
}

void Exp2Dialog::reject()
{
    // QDialog sends Escape through this virtual method as well, so that way out also tears the
    // registry down.
    _delete_registry();
    VMRDialog::reject();
}

void Exp2Dialog::_delete_registry()
{
    if (m_registry_deleted || !source_browser_hub_mgr)
        return;
    // Set before the call, so a teardown that throws or leads back here is not started a second
    // time.
    m_registry_deleted = true;
    try {
        source_browser_hub_mgr->delete_();
    } catch (const std::exception &e) {
        logger().error(QStringLiteral("Could not close the explorer: ") + QString::fromUtf8(e.what()), true);
    }
}

void register_exp2_dialog_picker()
{
    set_exp2_picker([](QWidget *parent, const Explore2Task &task) -> Explore2ResultBasePtr {
        // The dialog gets its own shared copy of the task and does not depend on the caller's
        // reference.
        Exp2Dialog dialog(parent, std::make_shared<const Explore2Task>(task));
        if (dialog.exec() != QDialog::Accepted)
            return nullptr;
        return dialog.explore2_result;
    });
}

} // namespace velmora
