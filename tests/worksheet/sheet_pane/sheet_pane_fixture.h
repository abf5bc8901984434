#pragma once

#include "app/glyph_library/icon_manager.h"
#include "app/pane_hub/sheet_sources.h"
#include "app/pane_hub/tab_creators.h"
#include "app/pane_hub/tab_manager.h"
#include "app/preferences_store/app_conf.h"
#include "app/runtime_snapshot/app_state.h"
#include "appdefs/app_def.h"
#include "cloud/fleet_control/cloud_app_manager.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"
#include "core/data/worksheet_manager.h"
#include "support/main_win_fixture.h"
#include "support/modal_box_driver.h"
#include "support/painted_texts.h"
#include "worksheet/grid_feed/vmrtm.h"
#include "worksheet/sheet_pane/ws_tab.h"
#include "worksheet/sheet_pane_jobs/cancellable_task.h"
#include "worksheet/sheet_pane_layout/ws_tab_ui.h"
#include "support/test_waits.h"

#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QTest>
#include <QToolBar>

#include <atomic>
#include <memory>

namespace velmora::test {

// The real tab manager with the build's tab kinds over the small main window; the files a
// test opens live in a temporary folder.
struct SheetFixture {
    std::unique_ptr<MainWinFixture> win;
    std::unique_ptr<TabManager> tm;
    QTemporaryDir dir;
    QStringList errors;
    std::unique_ptr<CapacityBoxCloser> capacity_boxes;

    void start()
    {
        capacity_boxes = std::make_unique<CapacityBoxCloser>();
        win = std::make_unique<MainWinFixture>();
        win->show();
        CloudAppManagerFactory::create_singleton(win.get());
        velmoracore::set_ui_thread_error_handler(
            [this](std::exception_ptr e) { errors << velmoracore::Err::describe(e); });
        AppDef::SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC = 0.05;
    }

    void fresh()
    {
        errors.clear();
        // A notice of the test before stays readable for seconds and would join the next one's.
        win->statusbar->clear_messages_and_hide();
        tm = std::make_unique<TabManager>();
        win->pane_hub = tm.get();
    }

    void finish()
    {
        if (tm) {
            for (const auto &t : tm->tab_list)
                if (t && t->kind() == TabKind::WORKSHEET)
                    tm->on_close_tab(t.get(), -1, -1, false);
        }
        // Let the clean-up completions run before the manager goes.
        QTest::qWait(50);
        win->pane_hub = nullptr;
        tm.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return path;
    }

    QString csv(const QString &name = QStringLiteral("sales.csv"))
    {
        return write(name, "region,units,price\nNorth,3,1.5\nSouth,5,2.25\nEast,7,\n");
    }

    std::shared_ptr<WSTab> last_ws_tab() const
    {
        for (auto it = tm->tab_list.rbegin(); it != tm->tab_list.rend(); ++it)
            if (auto t = std::dynamic_pointer_cast<WSTab>(*it))
                return t;
        return nullptr;
    }

    // Opens a file through the signal registry's request and waits for the load to end.
    std::shared_ptr<WSTab> open_ready(const QString &path)
    {
        runtime_snapshot_glbl().signals->on_open_sheet_pane(path);
        auto tab = last_ws_tab();
        if (!tab)
            return nullptr;
        // The wait ends when the load does; the limit only bounds a hang (a Dask cluster that
        // starts on a busy machine takes tens of seconds).
        if (!QTest::qWaitFor([&]() { return !tab->_loading && tab->state() != TabState::PROCESSING; }, velmora_test::wait_ms()))
            return nullptr;
        return tab;
    }

    QList<QAction *> toolbar_snapshot() const { return win->toolbar->actions(); }
    QList<QAction *> menubar_snapshot() const { return win->menubar->actions(); }
};

// Holds every look of a cancellable task's passes at its stop (a step run, a load, an export)
// until the task's Cancel comes, or, with until_cancel false, until release(): the task runs on
// whatever the machine's speed. Released when it goes.
struct HeldLooks {
    std::shared_ptr<std::atomic<int>> looks = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);

    explicit HeldLooks(bool until_cancel = true)
    {
        CancellableTask::set_look_hook([looks = looks, released = released, until_cancel](const std::atomic<bool> &cancel) {
            ++*looks;
            while (!(until_cancel && cancel) && !*released)
                QThread::msleep(1);
        });
    }
    ~HeldLooks() { release(); }
    HeldLooks(const HeldLooks &) = delete;
    HeldLooks &operator=(const HeldLooks &) = delete;
    void release()
    {
        CancellableTask::set_look_hook({});
        *released = true;
    }
};

// Clicks the Cancel of a tab's busy bar where the user does.
template <typename TabPtr> void click_bar_cancel(const TabPtr &tab)
{
    QPushButton *cancel = tab->ui->step_run_cancel;
    QTest::mouseClick(cancel, Qt::LeftButton, Qt::NoModifier, cancel->rect().center());
}

// What a spy on the status line saw, in order, joined by " | ".
inline QString said_text(const QSignalSpy &said)
{
    QStringList messages;
    for (const auto &args : std::as_const(said))
        messages << args.value(0).toString();
    return messages.join(QStringLiteral(" | "));
}

// A column's cell texts, top to bottom.
inline QStringList column_texts(const velmoracore::DataFrame &df, const QString &name)
{
    QStringList out;
    const int c = int(df.columns().indexOf(name));
    for (std::int64_t r = 0; c >= 0 && r < df.num_rows(); ++r)
        out << df.cell_text(r, c);
    return out;
}

inline QStringList enabled_actions(const WSTab &tab)
{
    QStringList names;
    for (const auto &a : tab.tab_action_list) {
        QAction *q = a->popup_action ? a->popup_action.data() : a->toolbar_action.data();
        if (q && q->isEnabled())
            names << a->name;
    }
    return names;
}

// The shown commands that are disabled (Qt reads every hidden action as disabled).
inline QStringList disabled_actions(const WSTab &tab)
{
    QStringList names;
    for (const auto &a : tab.tab_action_list) {
        QAction *q = a->popup_action ? a->popup_action.data() : a->toolbar_action.data();
        if (q && q->isVisible() && !q->isEnabled())
            names << a->name;
    }
    return names;
}

// A one-column sort step.
inline velmoracore::Step sort_step(const QString &column, bool ascending = true)
{
    using velmoracore::StepParam;
    return velmoracore::Step(velmoracore::StepType::SORT, {{StepParam::COLUMN_LIST, QVariantList{column}},
                                                         {StepParam::ASCENDING_LIST, QVariantList{ascending}}});
}

// The tab's steps by name: "load" or the first column a step names.
inline QStringList step_names(const velmoracore::StepList &steps)
{
    QStringList out;
    for (const auto &s : steps)
        out << (s.step_type == velmoracore::StepType::LOAD
                    ? QStringLiteral("load")
                    : s.step_params.value(velmoracore::StepParam::COLUMN_LIST).toList().value(0).toString());
    return out;
}
inline QStringList step_names(const WSTab &tab) { return step_names(tab.wsm()->ws.step_list); }


// The grid's header texts, left to right (a hidden column's is empty).
inline QStringList headers(const WSTab &tab)
{
    QStringList out;
    for (int c = 0; c < tab.grid_feed->columnCount(); ++c)
        out << tab.grid_feed->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    return out;
}
// A click on the header section of the column named, as the user selects it.
inline bool click_header(WSTab &tab, const QString &name)
{
    QHeaderView *h = tab.ui->table_view->horizontalHeader();
    const int c = headers(tab).indexOf(name);
    if (c < 0)
        return false;
    QTest::mouseClick(h->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(h->sectionViewportPosition(c) + h->sectionSize(c) / 2, h->height() / 2));
    return tab.get_selected_columns(false, true) == QStringList{name};
}
// The tab's command as its menu entry gives it.
inline bool trigger(WSTab &tab, const QString &action)
{
    TabAction *a = tab._find_action(action);
    QAction *q = a ? (a->popup_action ? a->popup_action.data() : a->toolbar_action.data()) : nullptr;
    if (!q || !q->isEnabled())
        return false;
    q->trigger();
    return true;
}

// A worksheet of columns without rows, as a user meets it: the shown grid's header paints
// every column's name with its type's icon (icons: icon names, "" for none), a click on a
// header selects that column, and a rename through Ctrl+R is a step that marks the tab and
// puts it in the quit question. Empty when all holds, else what did not.
inline QString zero_row_failure(SheetFixture &fx, WSTab &tab, const QStringList &names, const QStringList &icons)
{
    if (tab.wsm()->ws.df.num_rows() != 0 || tab.wsm()->ws.df.columns() != names)
        return QStringLiteral("the frame: ") + tab.wsm()->ws.df.columns().join(u',');
    QTableView *tv = tab.ui->table_view;
    if (!tab.grid_feed || tv->model() != tab.grid_feed.get())
        return QStringLiteral("the grid has no model over the worksheet");
    fx.tm->_display_tab(&tab);
    if (!QTest::qWaitFor([&] { return tv->isVisible(); }, velmora_test::wait_ms()))
        return QStringLiteral("the grid is not shown");
    QHeaderView *h = tv->horizontalHeader();
    if (!h->isVisible() || h->count() != names.size())
        return QStringLiteral("the header shows %1 sections").arg(h->isVisible() ? h->count() : -1);
    for (int c = 0; c < names.size(); ++c) {
        if (h->isSectionHidden(c) || h->sectionSize(c) <= 1)
            return QStringLiteral("the header hides ") + names[c];
        const QIcon icon = h->model()->headerData(c, Qt::Horizontal, Qt::DecorationRole).value<QIcon>();
        const QIcon *want = icons[c].isEmpty() ? nullptr : icons_glbl().eager_icon_by_name(icons[c]);
        if ((want ? want->cacheKey() : 0) != (icon.isNull() ? 0 : icon.cacheKey()))
            return QStringLiteral("the icon of ") + names[c] + QStringLiteral(" is not ") + icons[c];
    }
    auto style = std::make_unique<velmoratest::PaintedTexts>();
    h->setStyle(style.get());
    h->resize(std::max(h->width(), h->length() + 10), h->height());
    h->grab();
    h->setStyle(nullptr);
    for (const QString &n : names)
        if (!style->texts.contains(n))
            return QStringLiteral("the header paints ") + style->texts.join(u'|');
    // No cell shows the selection: the clicked header is drawn bold, the others are not.
    const auto bold = [&](int c) { return h->model()->headerData(c, Qt::Horizontal, Qt::FontRole).value<QFont>().bold(); };
    for (int c = 0; c < names.size(); ++c) {
        if (!click_header(tab, names[c]))
            return QStringLiteral("a click on ") + names[c] + QStringLiteral(" selects ") +
                   tab.get_selected_columns(false, true).join(u',');
        for (int o = 0; o < names.size(); ++o)
            if (bold(o) != (o == c))
                return QStringLiteral("after a click on ") + names[c] + QStringLiteral(" the header of ") + names[o] +
                       (bold(o) ? QStringLiteral(" is bold") : QStringLiteral(" is not bold"));
    }
    if (tab.has_changes())
        return QStringLiteral("the tab holds changes before any step");
    ModalBoxDriver boxes({ModalAction::press(QMessageBox::No)});
    boxes.push_dialog(DialogAction::text(QStringLiteral("renamed")));
    fx.win->activateWindow();
    if (!QTest::qWaitForWindowActive(fx.win.get()))
        return QStringLiteral("the window is not active");
    tv->setFocus();
    if (!QTest::qWaitFor([&] { return QApplication::focusWidget() && QApplication::focusWidget()->window() == fx.win.get(); },
                         velmora_test::wait_ms()))
        return QStringLiteral("no focus in the window");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::ControlModifier);
    QStringList renamed = names;
    renamed.last() = QStringLiteral("renamed");
    if (!QTest::qWaitFor([&] { return tab.wsm()->ws.df.columns() == renamed && tab.ready() && !tab._step_run_running; },
                         velmora_test::wait_ms()))
        return QStringLiteral("the rename gave ") + tab.wsm()->ws.df.columns().join(u',');
    if (headers(tab) != renamed)
        return QStringLiteral("the header after the rename: ") + headers(tab).join(u',');
    const QString text = fx.win->tab_holder->tabText(fx.win->tab_holder->indexOf(tab.tab_widget));
    if (text != tab.tab_name() + QStringLiteral(" *") || !tab.has_changes())
        return QStringLiteral("the tab after the rename reads ") + text;
    if (fx.tm->can_safely_close_tabs() || boxes.count() != 1 ||
        !boxes.last().text.startsWith(QStringLiteral("You have unsaved work in \"%1\".").arg(tab.tab_name())))
        return QStringLiteral("the quit question: ") + boxes.last().text;
    return QString();
}

// Steps that fail on every engine, each with a text its failure names: a formula over unknown
// names, a filter over an unknown column and a sort by one.
inline void add_failing_step_rows()
{
    using velmoracore::Step;
    using velmoracore::StepParam;
    using velmoracore::StepType;
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("names");
    QTest::newRow("formula") << Step(StepType::RUN_FORMULA, {{StepParam::NEW_COLUMN_NAME, QStringLiteral("total")},
                                                              {StepParam::FORMULA_EXPRESSION, QStringLiteral("qty * price")}})
                             << QStringLiteral("qty");
    QTest::newRow("filter") << Step(StepType::RUN_FILTER,
                                    {{StepParam::FILTER_EXPRESSION, QStringLiteral("col[weight] > 3")}})
                            << QStringLiteral("weight");
    QTest::newRow("sort") << sort_step(QStringLiteral("weight"), true) << QStringLiteral("weight");
}

} // namespace velmora::test
