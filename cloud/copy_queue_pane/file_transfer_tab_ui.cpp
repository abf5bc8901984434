/*
 * Builds the widgets of the file transfer page straight onto the page widget passed in, and keeps
 * pointers to them in a helper object that is itself a child of that page. Widgets get the page as
 * their Qt parent, and inner layouts are adopted by the layout they are added to, so Qt's parent
 * chain frees them. The value labels and the tree are left empty here, to be filled through the
 * public pointers.
 */
#include "cloud/copy_queue_pane/file_transfer_tab_ui.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QTreeView>
#include <QVBoxLayout>

namespace velmora {

// The page must not be null: the build step uses it at once, although QWidget itself would accept
// a null parent.
FileTransferTabUI::FileTransferTabUI(QWidget *parent) : QWidget(parent), parent_widget(parent)
{
    // Holds members only: never drawn, never in a layout.
    hide();
    _create_widgets_core();
    // Has to follow the build step, since the tree view pointer is null until then.
    file_transfer_tree_view->setStyleSheet(QStringLiteral("QTreeView::item { padding: 2px 0; }"));
}

void FileTransferTabUI::_create_widgets_core()
{
    QWidget *page = parent_widget;
    page->resize(800, 595);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    // setSizePolicy() replaces the whole policy, so the page's own height-for-width flag is
    // carried over first.
    policy.setHeightForWidth(page->sizePolicy().hasHeightForWidth());
    page->setSizePolicy(policy);

    // Given the page in its constructor, this layout becomes the page's top-level one. Qt allows
    // one per widget, so the page must arrive without a layout.
    main_vertical_layout = new QVBoxLayout(page);
    main_vertical_layout->setObjectName(QStringLiteral("main_vertical_layout"));
    verticalLayout = new QVBoxLayout;
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSizeConstraint(QLayout::SetMaximumSize);
    // A margin of -1 counts as unset and falls back to Qt's default; only the bottom one is fixed,
    // at 0.
    verticalLayout->setContentsMargins(-1, -1, -1, 0);
    verticalLayout->setSpacing(0);
    horizontalLayout_1 = new QHBoxLayout;
    horizontalLayout_1->setObjectName(QStringLiteral("horizontalLayout_1"));
    gridLayout = new QGridLayout;
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setContentsMargins(-1, -1, 0, -1);
    gridLayout->setHorizontalSpacing(50);

    // Headers go into column 0 and their values into column 1 of the same row, for example row 8
    // for the file count. Row numbers that are skipped simply stay empty.
    auto label = [&](const char *name, int row, int column) {
        auto *l = new QLabel(page);
        l->setObjectName(QString::fromLatin1(name));
        gridLayout->addWidget(l, row, column, 1, 1);
        return l;
    };
    source_header_label = label("source_header_label", 1, 0);
    total_files_label = label("total_files_label", 8, 1);
    total_files_header_label = label("total_files_header_label", 8, 0);
    target_label = label("target_label", 6, 1);
    total_size_header_label = label("total_size_header_label", 9, 0);
    source_label = new QLabel(page);
    source_label->setObjectName(QStringLiteral("source_label"));
    // The 300 pixel minimum also holds column 1 open for the other values and the button while
    // their texts are short.
    source_label->setMinimumSize(300, 0);
    gridLayout->addWidget(source_label, 1, 1, 1, 1);
    target_header_label = label("target_header_label", 6, 0);
    total_size_label = label("total_size_label", 9, 1);
    start_transfer_button = new QPushButton(page);
    start_transfer_button->setObjectName(QStringLiteral("start_transfer_button"));
    gridLayout->addWidget(start_transfer_button, 10, 1, 1, 1);

    horizontalLayout_1->addLayout(gridLayout);
    // Takes the spare width, which keeps the grid at the left edge.
    horizontalLayout_1->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addLayout(horizontalLayout_1);

    horizontalLayout_2 = new QHBoxLayout;
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    horizontalLayout_2->setContentsMargins(-1, 20, -1, -1);
    file_transfer_tree_view = new QTreeView(page);
    file_transfer_tree_view->setObjectName(QStringLiteral("file_transfer_tree_view"));
    horizontalLayout_2->addWidget(file_transfer_tree_view);
    verticalLayout->addLayout(horizontalLayout_2);

    horizontalLayout_6 = new QHBoxLayout;
    horizontalLayout_6->setObjectName(QStringLiteral("horizontalLayout_6"));
    // The row has no widget, so the spacer alone gives it its height of at least 20 pixels below
    // the tree.
    horizontalLayout_6->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout->addLayout(horizontalLayout_6);

    main_vertical_layout->addLayout(verticalLayout);

    source_header_label->setText(QStringLiteral("Source:"));
    total_files_header_label->setText(QStringLiteral("Total Files:"));
    total_size_header_label->setText(QStringLiteral("Total Size:"));
    target_header_label->setText(QStringLiteral("Target:"));
    start_transfer_button->setText(QStringLiteral("Start Transfer"));
}

} // namespace velmora
