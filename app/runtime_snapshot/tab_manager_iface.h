#pragma once

#include "core/base/records_fwd.h"

#include <QList>

#include <memory>

namespace velmora {

// What the application state asks of the main window's tab manager. TabManager implements it.
class TabManagerIface {
public:
    virtual ~TabManagerIface() = default;

    // The worksheet manager of every open worksheet tab, in tab order; other tab kinds and
    // closed-tab placeholders are skipped. The tabs keep ownership.
    virtual QList<velmoracore::WorksheetManager *> get_active_wsm_list() = 0;
    // The same managers, each holding its tab alive while the caller keeps it (across a
    // dialog, during which a tab may close). Empty unless the tab manager gives them.
    virtual QList<std::shared_ptr<velmoracore::WorksheetManager>> get_active_wsm_shared_list() { return {}; }
    // Closes the tab of that id without asking about unsaved work (a tab that refuses itself).
    virtual void close_tab_by_id(int tab_id) { (void)tab_id; }
};

} // namespace velmora
