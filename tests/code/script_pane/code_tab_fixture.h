#pragma once

#include "code/script_pane/code_tab.h"
#include "code/script_pane/test_code_thread.h"
#include "app/common_visuals/vmr_code_text_edit.h"
#include "app/common_visuals/vmr_sql_text_edit.h"
#include "app/event_hub/signal_registry.h"
#include "worksheet/sheet_pane/sheet_pane_fixture.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>

namespace velmora::test {

// A worksheet opened through the real tab manager, and code tabs over it opened through the
// registry's request, as the worksheet's commands do.
struct CodeFixture : SheetFixture {
    std::shared_ptr<CodeTab> open_code(const std::shared_ptr<WSTab> &ws, const QString &mode = QStringLiteral("python"),
                                       const QString &initial_code = QString())
    {
        runtime_snapshot_glbl().signals->on_create_script_pane(ws.get(), mode, initial_code);
        // Only the tab this request made.
        return std::dynamic_pointer_cast<CodeTab>(tm->tab_list.isEmpty() ? nullptr : tm->tab_list.last());
    }

    static void set_code(CodeTab &tab, const QString &code)
    {
        if (tab.is_sql())
            tab.code_sql_text_edit->set_value(code);
        else
            tab.code_python_text_edit->set_value(code);
    }

    // Presses Test and waits for the completion.
    static bool test_and_wait(CodeTab &tab, int timeout_msecs = 60000)
    {
        QTest::mouseClick(tab.test_code_button, Qt::LeftButton);
        return QTest::qWaitFor([&]() { return !tab.task_running(); }, timeout_msecs);
    }

    static QStringList headers(const CodeTab &tab)
    {
        QStringList out;
        if (!tab.grid_feed)
            return out;
        return tab.grid_feed->df.columns();
    }
};

} // namespace velmora::test
