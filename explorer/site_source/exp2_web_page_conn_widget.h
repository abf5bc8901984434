#pragma once

#include "explorer/source_link_frame/exp2_conn_base_widget.h"

#include <QString>

namespace velmora {

// The page that shows a connection as a web page. Its own layout replaces the standard one
// (no parts); P3 puts the embedded web view in conn_vl.
class Exp2WebPageConnWidget : public Exp2ConnBaseWidget {
    Q_OBJECT
public:
    Exp2WebPageConnWidget(QWidget *parent, Explore2TaskPtr explore2_task);

    // The address handed over to be shown.
    QString url;

    void create_widgets() override {}
    void display_url(const QString &address);
};

} // namespace velmora
