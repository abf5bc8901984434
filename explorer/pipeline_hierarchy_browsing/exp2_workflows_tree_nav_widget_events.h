#pragma once

#include <QObject>

namespace velmora {

// The workflow tree widget's signal hub. It declares no events yet: a click, a double-click
// or an expansion in the workflow tree announces nothing.
class Exp2WorkflowsTreeNavWidgetEvents : public QObject {
    Q_OBJECT
public:
    Exp2WorkflowsTreeNavWidgetEvents() = default;
};

} // namespace velmora
