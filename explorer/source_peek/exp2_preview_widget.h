#pragma once

#include <QWidget>

#include <memory>

class Ui_SourcePeekForm;

namespace velmora {

// The data preview pane of an explorer page (least form: the form, hidden after construction
// until a preview manager shows data or the loading state).
class Exp2PreviewWidget : public QWidget {
    Q_OBJECT
public:
    explicit Exp2PreviewWidget(QWidget *parent);
    ~Exp2PreviewWidget() override;

    std::unique_ptr<Ui_SourcePeekForm> ui;
};

} // namespace velmora
