#pragma once

// A small page kind over the manager base: it records what the base calls and can be told
// to fail at each step.

#include "core/base/vmr_error.h"
#include "explorer/source_link_core/exp2_object_storage_conn_mgr.h"

#include <QWidget>

#include <stdexcept>

namespace velmora::test {

class ProbeWidget : public QWidget {
public:
    using QWidget::QWidget;
    bool fail_hide = false;
    // The throw comes before the call to QWidget, so a refused hide leaves the widget's visibility
    // as it was. Showing is never refused.
    void setVisible(bool visible) override
    {
        if (!visible && fail_hide)
            throw std::runtime_error("the page cannot hide");
        QWidget::setVisible(visible);
    }
};

struct ProbeOptions {
    bool build_widget = true;
    bool fail_set_up = false;
};

class ProbeMgr : public Exp2ObjectStorageConnMgr {
public:
    ProbeMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget,
             velmoracore::CloudNodePtr node = nullptr, ProbeOptions opts = {})
        : Exp2ObjectStorageConnMgr(std::move(conn), std::move(explore2_task), conn_holder_widget, std::move(node)),
          opts(opts)
    {
    }

    ProbeOptions opts;
    QStringList calls;
    // Starts true, so reading false later proves that create_conn_widget ran and found no hub.
    bool events_existed_at_create = true;
    bool fail_unregister = false;

    // The unchecked cast holds because create_conn_widget here stores nothing but a ProbeWidget.
    ProbeWidget *probe_widget() const { return static_cast<ProbeWidget *>(conn_widget.data()); }

    void create_conn_widget() override
    {
        calls << QStringLiteral("create_conn_widget");
        events_existed_at_create = bool(events);
        if (opts.build_widget)
            conn_widget = new ProbeWidget(conn_holder_widget);
    }
    void on_display() override { calls << QStringLiteral("on_display"); }
    void refresh() override { calls << QStringLiteral("refresh"); }
    void _un_register_events() override
    {
        // Recorded before the possible throw, so a failed call is counted too.
        calls << QStringLiteral("_un_register_events");
        if (fail_unregister)
            throw velmoracore::ValueError(QStringLiteral("unregistering failed"));
    }
    std::optional<QString> get_selected_key() override { return std::nullopt; }
    void on_new_folder() override {}
    void on_nav_tree_item_delete_request() override {}

protected:
    void _set_up() override
    {
        calls << QStringLiteral("_set_up");
        exp2_tree_type = Exp2Tree::WN_FILE;
        if (opts.fail_set_up)
            throw velmoracore::ValueError(QStringLiteral("set-up failed"));
    }
};

// A page kind that forgets its page widget.
class BareMgr : public Exp2ConnMgr {
public:
    BareMgr(velmoracore::DefinedConnectionPtr conn, Explore2TaskPtr explore2_task, QWidget *conn_holder_widget)
        : Exp2ConnMgr(std::move(conn), std::move(explore2_task), conn_holder_widget)
    {
    }
    void on_display() override {}
    void refresh() override {}
    void _un_register_events() override {}
};

// Each call builds a new connection, so a test may change its fields without touching another
// manager's. The default uuid is the one the teardown tests expect in the log lines.
inline velmoracore::DefinedConnectionPtr probe_conn(const QString &uuid = QStringLiteral("conn-1"))
{
    auto c = std::make_shared<velmoracore::DefinedConnection>();
    c->uuid = uuid;
    c->conn_conf = std::make_shared<velmoracore::NodeFileConnConf>(QStringLiteral("/w/a.csv"));
    c->region = std::make_shared<velmoracore::LocalContainerRegion>(QStringLiteral("Local"));
    return c;
}

inline Explore2TaskPtr probe_task() { return std::make_shared<const Explore2Task>(Explore2Mode::LOAD); }

} // namespace velmora::test
