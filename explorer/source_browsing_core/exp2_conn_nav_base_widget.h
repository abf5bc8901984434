#pragma once

#include "core/base/log_manager.h"
#include "core/cloud/api/api_manager.h"
#include "core/conn/defined_connection.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QWidget>

namespace velmora {

class AppState;

// The base of an explorer page's navigation pane (a file tree, a model tree, an SQL
// editor): what the page gives it, and the two operations by which the page shows or hides
// its navigation. Subclasses build their own form on themselves.
class Exp2ConnNavBaseWidget : public QWidget {
    Q_OBJECT
public:
    Exp2ConnNavBaseWidget(QWidget *parent, Explore2TaskPtr explore2_task,
                          velmoracore::WebsClientManagerPtr webs_client_mgr = nullptr,
                          velmoracore::DefinedConnectionPtr conn = nullptr);
    ~Exp2ConnNavBaseWidget() override;

    velmoracore::Logger &logger;
    Explore2TaskPtr explore2_task;
    AppState &runtime_snapshot;
    // The client given at construction; a later change of the page's worker does not reach it.
    velmoracore::WebsClientManagerPtr webs_client_mgr;
    velmoracore::DefinedConnectionPtr conn;

    // Hold panes through this type: these hide QWidget's own hide, and a subclass may show
    // or hide only its content.
    virtual void hide();
    virtual void display();
};

} // namespace velmora
