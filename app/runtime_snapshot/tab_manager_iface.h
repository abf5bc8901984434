#pragma once

#include "core/base/records_fwd.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace velmora {

class Tab;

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
    // What ends the pages a Cloud Worker serves: a stop, a reboot, or a reset of its service.
    enum class NodeEnd { STOP, REBOOT, RESET };
    // Whether the user lets the Cloud Worker stop (or reboot, or reset) while pages on it hold
    // unsaved work (a notebook with unsaved cells): asked as quitting asks. True when none does.
    virtual bool can_safely_stop_node(const velmoracore::CloudNodePtr &node, NodeEnd end = NodeEnd::STOP)
    {
        (void)node;
        (void)end;
        return true;
    }
    // The Cloud Worker is back after a Resume, Reboot or Reset, on a new address and with new
    // services: the pages it serves connect to it again.
    virtual void reconnect_node_pages(const velmoracore::CloudNodePtr &node) { (void)node; }
    // Closes the tab of that id without asking about unsaved work (a tab that refuses itself).
    virtual void close_tab_by_id(int tab_id) { (void)tab_id; }
    // Closes a tab whose opening was refused (a load that failed) as close_tab_by_id does; when
    // it is the one shown, the tab it was shown over is shown again, as the user left it.
    virtual void close_refused_tab(int tab_id) { close_tab_by_id(tab_id); }
    // Adds a tab that its caller makes (a page's own new window): make gets the new tab's id
    // and its name, made unique from tab_name, and is called at once; the tab is opened,
    // added and made current. A null tab adds nothing.
    virtual void add_tab_made_by(const QString &tab_name,
                                 const std::function<std::shared_ptr<Tab>(int tab_id, const QString &name)> &make)
    {
        (void)tab_name;
        (void)make;
    }
};

} // namespace velmora
