#pragma once

#include <QWidget>

#include <memory>

class Ui_SourceChosenItemForm;

namespace velmora {

// The selected-key box of an explorer page (least form: the form, hidden after construction;
// its manager shows it when the task writes).
class Exp2SelectedKeyWidget : public QWidget {
    Q_OBJECT
public:
    explicit Exp2SelectedKeyWidget(QWidget *parent);
    ~Exp2SelectedKeyWidget() override;

    std::unique_ptr<Ui_SourceChosenItemForm> ui;
};

} // namespace velmora
