#pragma once

#include "forms/source_chosen_item_form/source_chosen_item_form.h"

#include <QWidget>

#include <memory>

namespace velmora {

// The one-line box holding the key or path that an explorer page's OK uses; hidden after
// construction. The key lives only in the line edit.
class Exp2SelectedKeyWidget : public QWidget {
    Q_OBJECT
public:
    explicit Exp2SelectedKeyWidget(QWidget *parent);
    ~Exp2SelectedKeyWidget() override;

    std::unique_ptr<Ui_SourceChosenItemForm> ui;

    void _create_event_handlers() {}
};

} // namespace velmora
