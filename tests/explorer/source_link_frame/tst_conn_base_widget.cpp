// The explorer page base widget and the navigation pane base.

#include "app/common_visuals/sampling_settings_widget.h"
#include "app/runtime_snapshot/app_state.h"
#include "core/base/vmr_error.h"
#include "explorer/machine_source/exp2_worker_node_widget.h"
#include "explorer/source_browser_common/exp2_action_buttons_widget.h"
#include "explorer/source_browser_common/exp2_selected_key_widget.h"
#include "explorer/source_browsing_core/exp2_conn_nav_base_widget.h"
#include "explorer/source_link_frame/exp2_conn_base_widget.h"
#include "explorer/source_link_frame/wrap_row_layout.h"
#include "explorer/source_peek/exp2_preview_widget.h"

#include <QLabel>
#include <QtTest>

using namespace velmora;

namespace {

// Builds a fresh LOAD task on each call, shared as const, so several holders can keep one task but
// none can change it.
Explore2TaskPtr task() { return std::make_shared<const Explore2Task>(Explore2Mode::LOAD); }

// A navigation pane whose show and hide touch only its content, as the S3 page's does.
class ContentNav : public Exp2ConnNavBaseWidget {
public:
    using Exp2ConnNavBaseWidget::Exp2ConnNavBaseWidget;
    // Keeps the calls in order, so a test can tell both which overrides ran and which of them ran
    // first.
    QStringList calls;
    void hide() override { calls << QStringLiteral("hide"); }
    void display() override { calls << QStringLiteral("display"); }
};

// Supplies the navigation pane that the base layout asks for, and records the state of the part
// fields when that layout starts. The create_widgets override is reached because make runs it once
// the object is complete; a virtual call from the base constructor would not get here.
class Page : public Exp2ConnBaseWidget {
public:
    Page(QWidget *parent, bool preset = false) : Exp2ConnBaseWidget(parent, task())
    {
        // Fills two of the six part fields early, so that finding all six null in create_widgets
        // proves a reset took place between construction and layout.
        if (preset) {
            // Set before the base part of construction has run its layout step.
            preview_widget = new QLabel(this);
            navigation_widget = new ContentNav(this, explore2_task);
        }
    }
    bool parts_null_at_create = false;
    void create_widgets() override
    {
        // Must be read before the base call below, which fills these fields; afterwards the flag
        // would be false on every page.
        parts_null_at_create = !wn_widget && !preview_widget && !sampling_settings_widget && !selected_key_widget &&
                               !action_buttons_widget && !navigation_widget;
        Exp2ConnBaseWidget::create_widgets();
    }
    void create_navigation_widgets(QWidget *parent) override
    {
        navigation_widget = new ContentNav(parent, explore2_task);
    }
};

// Keeps the base layout but supplies no navigation pane.
class NoNavPage : public Exp2ConnBaseWidget {
public:
    // Leaves create_navigation_widgets to the base, whose version throws, so a page of this kind
    // can be constructed but not laid out.
    explicit NoNavPage(QWidget *parent) : Exp2ConnBaseWidget(parent, task()) {}
};

} // namespace

// Slots ending in _data run first and fill the table of rows for the slot of the same name without
// the ending; the others run once.
class TstConnBaseWidget : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void layout_and_fields();
    void visibility_after_construction();
    void splitter_starts_even_data();
    void splitter_starts_even();
    void part_fields_are_reset_before_the_layout();
    void a_kind_without_navigation_fails();
    void navigation_base();
    void bottom_row_wraps_data();
    void bottom_row_wraps();
};

void TstConnBaseWidget::layout_and_fields()
{
    // Lives on the stack and is the page's parent, so the page is deleted with it and the raw
    // pointer needs no cleanup.
    QWidget holder;
    Page *page = Exp2ConnBaseWidget::make<Page>(&holder);
    QCOMPARE(page->parentWidget(), &holder);
    QVERIFY(!page->webs_client_mgr && !page->conn);
    // Compares addresses: the page must refer to the one global snapshot, not hold a copy that
    // could go stale.
    QCOMPARE(&page->runtime_snapshot, &runtime_snapshot_glbl());
    QCOMPARE(page->layout(), page->conn_vl);
    QCOMPARE(page->conn_vl->objectName(), QStringLiteral("conn_vl"));
    QCOMPARE(page->conn_vl->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(page->conn_splitter->objectName(), QStringLiteral("conn_splitter"));
    QCOMPARE(page->conn_splitter->orientation(), Qt::Vertical);

    // From top to bottom: the worker row, the splitter, the selected key and a nested row. The
    // fourth item is a layout, so it is read with layout(); widget() would give null there.
    QCOMPARE(page->conn_vl->count(), 4);
    QCOMPARE(page->conn_vl->itemAt(0)->widget(), page->wn_widget);
    QCOMPARE(page->conn_vl->itemAt(1)->widget(), page->conn_splitter);
    QCOMPARE(page->conn_vl->itemAt(2)->widget(), page->selected_key_widget);
    auto *bottom = dynamic_cast<WrapRowLayout *>(page->conn_vl->itemAt(3)->layout());
    QVERIFY(bottom);
    QVERIFY(bottom->objectName().isEmpty());
    QCOMPARE(bottom->count(), 2);
    QCOMPARE(bottom->itemAt(0)->widget(), page->sampling_settings_widget);
    QCOMPARE(bottom->itemAt(1)->widget(), page->action_buttons_widget);

    QCOMPARE(page->conn_splitter->count(), 2);
    QCOMPARE(page->conn_splitter->widget(0), page->navigation_widget);
    QCOMPARE(page->conn_splitter->widget(1), page->preview_widget);
    QVERIFY(qobject_cast<Exp2PreviewWidget *>(page->preview_widget));
    QCOMPARE(page->wn_widget->parentWidget(), page);
    QCOMPARE(page->selected_key_widget->parentWidget(), page);
    QCOMPARE(page->action_buttons_widget->parentWidget(), page);
    // The nested row owns no widgets. Its parts become children of the widget the outer layout
    // sits on, which is the page.
    QCOMPARE(page->sampling_settings_widget->parentWidget(), page);
}

void TstConnBaseWidget::visibility_after_construction()
{
    Page *page = Exp2ConnBaseWidget::make<Page>(nullptr);
    // A page made without a parent has no one to delete it, so the pointer takes it over at once.
    std::unique_ptr<Page> owner(page);
    // isVisible needs all ancestors shown as well. Without this call the four negative checks
    // would hold trivially; with it they prove those parts were hidden explicitly.
    page->show();
    QVERIFY(page->wn_widget->isVisible());
    QVERIFY(page->navigation_widget->isVisible());
    QVERIFY(!page->preview_widget->isVisible());
    QVERIFY(!page->selected_key_widget->isVisible());
    QVERIFY(!page->action_buttons_widget->isVisible());
    QVERIFY(!page->sampling_settings_widget->isVisible());
}

void TstConnBaseWidget::splitter_starts_even_data()
{
    QTest::addColumn<int>("height");
    // An odd height among even ones changes how many pixels are left for the two panes, so the
    // case that cannot be halved exactly can come up too.
    for (int h : {700, 901, 1400})
        QTest::newRow(qPrintable(QString::number(h))) << h;
}

void TstConnBaseWidget::splitter_starts_even()
{
    QFETCH(int, height);
    std::unique_ptr<Page> page(Exp2ConnBaseWidget::make<Page>(nullptr));
    // A splitter reports size 0 for a hidden pane, so the sizes could not be compared while the
    // preview stays hidden.
    page->preview_widget->setVisible(true); // as its manager would once data is shown
    page->resize(500, height);
    page->show();
    QVERIFY(QTest::qWaitForWindowExposed(page.get()));
    const QList<int> sizes = page->conn_splitter->sizes();
    QCOMPARE(sizes.size(), 2);
    // Rules out two collapsed panes, which would pass the evenness check as 0 and 0.
    QVERIFY(sizes[0] > 0);
    // One pixel of difference is allowed for an odd total: 401 may split into 200 and 201, while
    // 200 and 202 fails. The message prints both sizes.
    QVERIFY2(std::abs(sizes[0] - sizes[1]) <= 1, qPrintable(QStringLiteral("%1 %2").arg(sizes[0]).arg(sizes[1])));
}

void TstConnBaseWidget::part_fields_are_reset_before_the_layout()
{
    QWidget holder;
    // make hands the extra argument on to the Page constructor, which turns on the early filling
    // of the two fields.
    Page *page = Exp2ConnBaseWidget::make<Page>(&holder, true);
    QVERIFY(page->parts_null_at_create);
    QCOMPARE(page->conn_splitter->widget(0), page->navigation_widget);
}

void TstConnBaseWidget::a_kind_without_navigation_fails()
{
    QWidget holder;
    // The error comes out of make itself, so a caller never receives a page that lacks its
    // navigation pane.
    QVERIFY_THROWS_EXCEPTION(velmoracore::NotImplementedError, Exp2ConnBaseWidget::make<NoNavPage>(&holder));
    // The search is recursive, so it also shows that the half-built page and the parts already
    // made for it were removed from the holder.
    QVERIFY(holder.findChildren<QWidget *>().isEmpty());
}

void TstConnBaseWidget::navigation_base()
{
    QWidget holder;
    holder.show();
    // Declared after holder and therefore destroyed first, which takes it off the holder's list of
    // children. In the opposite order the holder would try to delete a stack object.
    Exp2ConnNavBaseWidget plain(&holder, task());
    QVERIFY(!plain.webs_client_mgr && !plain.conn && plain.explore2_task);
    QCOMPARE(&plain.runtime_snapshot, &runtime_snapshot_glbl());
    // Both calls are made twice to show that repeating one changes nothing.
    plain.hide();
    plain.hide();
    QVERIFY(!plain.isVisible());
    plain.display();
    plain.display();
    QVERIFY(plain.isVisible());

    // Reached through the base type, an override runs and the pane itself stays shown.
    Page *page = Exp2ConnBaseWidget::make<Page>(&holder);
    page->show();
    // The static type matters: hide is not virtual in QWidget, so a call through a QWidget pointer
    // would bypass the override and really hide the pane.
    Exp2ConnNavBaseWidget *nav = page->navigation_widget;
    nav->hide();
    nav->display();
    QCOMPARE(static_cast<ContentNav *>(nav)->calls, (QStringList{"hide", "display"}));
    QVERIFY(nav->isVisible());
}

void TstConnBaseWidget::bottom_row_wraps_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("first_shown");
    QTest::addColumn<bool>("second_shown");
    QTest::addColumn<QRect>("first");
    QTest::addColumn<QRect>("second");
    QTest::addColumn<int>("height");
    // Parts of 300 x 30 and 100 x 20, 6 apart: side by side from 406 on.
    QTest::newRow("side by side") << 500 << true << true << QRect(0, 0, 300, 30) << QRect(400, 5, 100, 20) << 30;
    // 406 is 300 + 6 + 100, the least width that fits both. The second part sits at the right
    // edge, x = width - 100, and is centred in the row, y = (30 - 20) / 2 = 5. At 405 it moves
    // below, to y = 30 + 6 = 36, for a total height of 36 + 20 = 56.
    QTest::newRow("just side by side") << 406 << true << true << QRect(0, 0, 300, 30) << QRect(306, 5, 100, 20) << 30;
    QTest::newRow("second below at the right") << 405 << true << true << QRect(0, 0, 300, 30) << QRect(305, 36, 100, 20) << 56;
    QTest::newRow("narrowest") << 300 << true << true << QRect(0, 0, 300, 30) << QRect(200, 36, 100, 20) << 56;
    // A hidden part takes up neither its size nor the gap: the second starts at y = 0 and the
    // height is 20, not 56.
    QTest::newRow("only the second, at the right") << 300 << false << true << QRect() << QRect(200, 0, 100, 20) << 20;
    QTest::newRow("only the first") << 300 << true << false << QRect(0, 0, 300, 30) << QRect() << 30;
}

void TstConnBaseWidget::bottom_row_wraps()
{
    QFETCH(int, width);
    QFETCH(bool, first_shown);
    QFETCH(bool, second_shown);
    QFETCH(QRect, first);
    QFETCH(QRect, second);
    QFETCH(int, height);
    QWidget host;
    auto *row = new WrapRowLayout();
    host.setLayout(row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto *a = new QWidget(&host);
    auto *b = new QWidget(&host);
    // Fixed sizes keep the layout from stretching or squeezing the parts, so the expected
    // rectangles depend on placement alone.
    a->setFixedSize(300, 30);
    b->setFixedSize(100, 20);
    row->addWidget(a);
    row->addWidget(b);
    // The host is never shown, so this sets just the explicit hidden flag of each part, which is
    // what the row has to go by.
    a->setVisible(first_shown);
    b->setVisible(second_shown);
    // The row asks for no more than its wider shown part, and for the height its width needs.
    QCOMPARE(row->minimumSize().width(), first_shown ? 300 : 100);
    QCOMPARE(row->heightForWidth(width), height);
    // Places the parts directly, with no window or event loop, in the height that heightForWidth
    // has just given.
    row->setGeometry(QRect(0, 0, width, height));
    if (first_shown)
        QCOMPARE(a->geometry(), first);
    if (second_shown)
        QCOMPARE(b->geometry(), second);
}

QTEST_MAIN(TstConnBaseWidget)
#include "tst_conn_base_widget.moc"
