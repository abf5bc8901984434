#pragma once

#include <QWidget>

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTreeView;
class QVBoxLayout;

namespace velmora {

// The file transfer page, built onto the page widget given (every widget and layout a child of
// it, named after its member); this object only holds the members and has no layout itself.
class FileTransferTabUI : public QWidget {
public:
    explicit FileTransferTabUI(QWidget *parent);

    QWidget *parent_widget;
    QVBoxLayout *main_vertical_layout = nullptr;
    QVBoxLayout *verticalLayout = nullptr;
    QHBoxLayout *horizontalLayout_1 = nullptr;
    QGridLayout *gridLayout = nullptr;
    QLabel *source_header_label = nullptr;
    QLabel *total_files_label = nullptr;
    QLabel *total_files_header_label = nullptr;
    QLabel *target_label = nullptr;
    QLabel *total_size_header_label = nullptr;
    QLabel *source_label = nullptr;
    QLabel *target_header_label = nullptr;
    QLabel *total_size_label = nullptr;
    QPushButton *start_transfer_button = nullptr;
    QHBoxLayout *horizontalLayout_2 = nullptr;
    QTreeView *file_transfer_tree_view = nullptr;
    QHBoxLayout *horizontalLayout_6 = nullptr;

private:
    void _create_widgets_core();
};

} // namespace velmora
