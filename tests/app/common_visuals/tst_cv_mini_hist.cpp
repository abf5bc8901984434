// The toolbar mini histogram: figures, chart, hover tips and bar presses.
#include "app/common_visuals/mini_hist.h"
#include "appdefs/app_def.h"
#include "core/base/uncaught.h"
#include "core/base/vmr_error.h"

#include <QAbstractBarSeries>
#include <QApplication>
#include <QBarSet>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>

#include <cmath>

using namespace velmora;

namespace {

// Returns the n + 1 boundaries of n buckets: edges(2) is 10.0, 10.5, 11.0 and edges(10) runs up to
// 15.0. The step of 0.5 is exact in binary, so expected texts built from an edge carry no rounding
// noise.
QList<double> edges(int n)
{
    QList<double> e;
    for (int i = 0; i <= n; ++i)
        e << 10.0 + i * 0.5;
    return e;
}

// Expected text of a figure beside the chart. It passes true to the formatter while T does not, so
// label expectations must use F and tip expectations T.
QString F(double v) { return NumberFormatUtil(true).format_number(v); }
// The hover tips use the formatter's default options.
QString T(double v) { return NumberFormatUtil().format_number(v); }

// Delivers the event straight to the viewport, which is where a graphics view takes its mouse
// input. sendEvent returns after the handlers have run, so a caller can check the result on its
// next line, and the event may live on the stack. The one button argument serves as both the
// changed button and the held buttons; a move leaves it at NoButton.
void send_mouse(QWidget *viewport, QEvent::Type type, QPointF pos, Qt::MouseButton button = Qt::NoButton)
{
    QMouseEvent ev(type, pos, viewport->mapToGlobal(pos), button, button, Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &ev);
}

// Reads the twelve cells as name, value, name, value, from left1 to right3. The texts column of
// update_stats_forms_data lists its expectations in this same order, so the two must change
// together.
QStringList labels(const MiniHist &h)
{
    return {h.left1Label->text(),  h.left1ValueLabel->text(),  h.left2Label->text(),  h.left2ValueLabel->text(),
            h.left3Label->text(),  h.left3ValueLabel->text(),  h.right1Label->text(), h.right1ValueLabel->text(),
            h.right2Label->text(), h.right2ValueLabel->text(), h.right3Label->text(), h.right3ValueLabel->text()};
}

} // namespace

// QtTest runs each private slot as a test, and a slot whose name ends in _data feeds rows to the
// slot of the same name without that ending. Renaming one of a pair therefore breaks the link
// between them.
class TestMiniHist : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void construction();
    void update_stats_forms_data();
    void update_stats_forms();
    void avg_placement_data();
    void avg_placement();
    void update_stats_errors();
    void cells_keep_their_places();
    void series_kind_follows_bars();
    void hover_tips_data();
    void hover_tips();
    void hover_and_press_through_events();
    void bar_index_rounding();
};

// Covers the state before any update_stats call: empty cells, fixed chart limits and a chart that
// already holds one series.
void TestMiniHist::construction()
{
    QWidget parent;
    MiniHist h(&parent);
    const QStringList names = {"left1Label", "left1ValueLabel", "left2Label", "left2ValueLabel", "left3Label",
                               "left3ValueLabel", "right1Label", "right1ValueLabel", "right2Label",
                               "right2ValueLabel", "right3Label", "right3ValueLabel"};
    for (const QString &n : names) {
        // The lookup goes by object name, so it passes only if the label has that name set and is
        // a descendant of the histogram; a member pointer alone would not be enough.
        auto *l = h.findChild<QLabel *>(n);
        QVERIFY2(l, qPrintable(n));
        QVERIFY(l->text().isEmpty());
        QCOMPARE(l->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    }
    QCOMPARE(h.gridLayoutLeft->sizeConstraint(), QLayout::SetFixedSize);
    QCOMPARE(h.horizontalLayout->itemAt(1)->widget(), h.vmr_stats_chart_view);
    QCOMPARE(h.vmr_stats_chart_view->minimumHeight(), AppDef::M_HIST_MIN_MAX_HEIGHT);
    QCOMPARE(h.vmr_stats_chart_view->maximumHeight(), AppDef::M_HIST_MIN_MAX_HEIGHT);
    QCOMPARE(h.vmr_stats_chart_view->maximumWidth(), AppDef::M_HIST_MAX_WIDTH);
    QCOMPARE(h.vmr_stats_chart_view->chart()->animationOptions(), QChart::AllAnimations);
    QVERIFY(!h.vmr_stats_chart_view->chart()->legend()->isVisible());
    QCOMPARE(h.vmr_stats_chart_view->chart()->series().size(), 1);
    // Until figures arrive the chart holds the single placeholder value -1 rather than an empty
    // list.
    QCOMPARE(h.vmr_stats_chart_view->hist_values, QList<double>{-1});
    QFont def;
    // pointSize() is -1 when the default font is sized in pixels, and then there is no point size
    // to compare with, so the check is skipped.
    if (def.pointSize() > 0)
        QCOMPARE(h.left1Label->font().pointSize(), def.pointSize() - 1);
    // The chart's own animation options are expected to stay as they were after this call. A test
    // that needs a still chart sets the option on the chart itself, as
    // hover_and_press_through_events does.
    h.set_chart_animation(false);
    QCOMPARE(h.vmr_stats_chart_view->chart()->animationOptions(), QChart::AllAnimations);
}

void TestMiniHist::update_stats_forms_data()
{
    QTest::addColumn<QList<double>>("counts");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<bool>("boolean");
    QTest::addColumn<QList<double>>("chart_counts");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("middle_left_visible");
    QTest::addColumn<int>("max_width");
    const QList<double> e = edges(10);
    // The reduced forms get the labelled width divided by 1.25, that is 80 percent of it, with any
    // fraction cut off by the int conversion.
    const int narrow = int(AppDef::M_HIST_WITH_LABELS_MAX_WIDTH / 1.25);
    // Ten counts with only the two end buckets filled shrink to the two bars {3, 9}. The figures
    // then come from the outer edges, 15.0 in the first left row and 10.0 in the third, not from
    // the minimum 4 and maximum 13.0 that are passed in. Cells out of use hold a single space,
    // apart from the right1 value, which is an empty string.
    QTest::newRow("two buckets") << QList<double>{3, 0, 0, 0, 0, 0, 0, 0, 0, 9} << qint64(12) << false
                                 << QList<double>{3, 9}
                                 << QStringList{" ", F(e[10]), " ", " ", " ", F(e[0]), " ", "", "Avg", F(12.5), " ", " "}
                                 << false << narrow;
    // Same reduction, but for boolean data the upper edge reads True and the lower edge False.
    QTest::newRow("two buckets boolean") << QList<double>{3, 0, 0, 0, 0, 0, 0, 0, 0, 9} << qint64(12) << true
                                         << QList<double>{3, 9}
                                         << QStringList{" ", "True", " ", " ", " ", "False", " ", "", "Avg", F(12.5), " ", " "}
                                         << false << narrow;
    // With nothing counted at all the result is the two-bar form with {0, 0}, not the one-bar
    // form.
    QTest::newRow("all zero") << QList<double>(10, 0.0) << qint64(0) << false << QList<double>{0, 0}
                              << QStringList{" ", F(e[10]), " ", " ", " ", F(e[0]), " ", "", "Avg", F(12.5), " ", " "}
                              << false << narrow;
    // A single filled bucket becomes one bar, and its lower edge, e[5] = 12.5, is shown in the
    // middle left row. That row is visible here, while the two-bar form hides it.
    QTest::newRow("one bucket") << QList<double>{0, 0, 0, 0, 0, 7, 0, 0, 0, 0} << qint64(7) << false
                                << QList<double>{7}
                                << QStringList{" ", " ", "", F(e[5]), " ", " ", " ", " ", " ", " ", " ", " "} << true
                                << narrow;
    QTest::newRow("one bucket boolean above half") << QList<double>{0, 0, 0, 0, 0, 7, 0, 0, 0, 0} << qint64(7) << true
                                                   << QList<double>{7}
                                                   << QStringList{" ", " ", "", "True", " ", " ", " ", " ", " ", " ", " ", " "}
                                                   << true << narrow;
    // Having one filled bucket is not enough to shrink the chart: these five counts keep their
    // zeros, all six figures and the full width. The mean 12.5 is above the 75% figure 11.5, so
    // Avg comes just before Max.
    QTest::newRow("five counts stay many") << QList<double>{0, 0, 5, 0, 0} << qint64(5) << false
                                           << QList<double>{0, 0, 5, 0, 0}
                                           << QStringList{"Min", "4", "25%", F(10.5), "50%", F(11.0), "75%", F(11.5),
                                                          "Avg", F(12.5), "Max", F(13.0)}
                                           << true << AppDef::M_HIST_WITH_LABELS_MAX_WIDTH;
}

void TestMiniHist::update_stats_forms()
{
    QFETCH(QList<double>, counts);
    QFETCH(qint64, total);
    QFETCH(bool, boolean);
    QFETCH(QList<double>, chart_counts);
    QFETCH(QStringList, texts);
    QFETCH(bool, middle_left_visible);
    QFETCH(int, max_width);
    QWidget parent;
    MiniHist h(&parent);
    // isVisible() is true only when every ancestor is shown too, so without this the visibility
    // check on left2Label could not tell the forms apart.
    parent.show();
    // An integer minimum is shown as it is; floats go through the formatter.
    h.update_stats(counts, edges(int(counts.size())), total, 4, 10.5, 11.0, 11.5, 13.0, 12.5, 1.0, boolean);
    QCOMPARE(h.vmr_stats_chart_view->hist_values, chart_counts);
    QCOMPARE(labels(h), texts);
    QCOMPARE(h.left2Label->isVisible(), middle_left_visible);
    QCOMPARE(h.maximumWidth(), max_width);
    QCOMPARE(h.maximumHeight(), AppDef::M_HIST_MIN_MAX_HEIGHT);
}

// The quartiles are fixed at 2, 3 and 4 in avg_placement, and only the mean moves. Avg goes in
// front of the first quartile that is strictly greater than it, so a mean equal to 2.0 lands after
// 25%. NaN compares false with everything and so ends up behind 75%. Min and Max keep the outer
// places in each row.
void TestMiniHist::avg_placement_data()
{
    QTest::addColumn<double>("mean");
    QTest::addColumn<QStringList>("names");
    const QStringList second = {"Min", "Avg", "25%", "50%", "75%", "Max"};
    const QStringList third = {"Min", "25%", "Avg", "50%", "75%", "Max"};
    const QStringList fourth = {"Min", "25%", "50%", "Avg", "75%", "Max"};
    const QStringList fifth = {"Min", "25%", "50%", "75%", "Avg", "Max"};
    QTest::newRow("below p25") << 1.0 << second;
    QTest::newRow("equal p25") << 2.0 << third;
    QTest::newRow("between p50 and p75") << 3.5 << fourth;
    QTest::newRow("equal p75") << 4.0 << fifth;
    QTest::newRow("NaN") << std::nan("") << fifth;
}

void TestMiniHist::avg_placement()
{
    QFETCH(double, mean);
    QFETCH(QStringList, names);
    QWidget parent;
    MiniHist h(&parent);
    h.update_stats({1, 2, 3, 4}, {0, 1, 2, 3, 4}, 100, 0.0, 2.0, 3.0, 4.0, 5.0, mean, 1.0);
    const QStringList shown = {h.left1Label->text(), h.left2Label->text(), h.left3Label->text(),
                               h.right1Label->text(), h.right2Label->text(), h.right3Label->text()};
    QCOMPARE(shown, names);
}

// The figures' columns keep their widths as the values change (a column after another, a
// refresh): the chart and the right-hand column stay where they were.
void TestMiniHist::cells_keep_their_places()
{
    QWidget parent;
    parent.resize(600, 60);
    MiniHist h(&parent);
    h.setGeometry(0, 0, 420, 44);
    parent.show();
    // Positions mean something only once the window is on screen and its layouts have run, so the
    // reference geometry is taken after this wait.
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    const QList<double> counts{1, 2, 3, 4};
    const QList<double> bins{0, 1, 2, 3, 4};
    h.update_stats(counts, bins, 10, 0.0, 2.0, 3.0, 4.0, 5.0, 3.5, 1.0);
    // Changed label texts make the layouts recalculate through posted events. Reading the geometry
    // without processing them could compare stale positions and pass for the wrong reason.
    QApplication::processEvents();
    const QRect chart = h.vmr_stats_chart_view->geometry();
    const QPoint right = h.right1Label->pos();
    // Each row is minimum, 25%, 50%, 75%, maximum, mean. The rows vary sign and number of digits,
    // and also where Avg sits: 1.5 falls between -12.25 and 3.0 and takes the third place, in the
    // left column, while 0.9 and 4.5 take the fifth, in the right one.
    const QList<std::array<double, 6>> figures{{-1234.5678, -12.25, 3.0, 4.75, 9876.5432, 1.5},
                                               {0.001, 0.25, 0.5, 0.75, 1.0, 0.9},
                                               {1, 2, 3, 4, 5, 4.5}};
    for (const auto &f : figures) {
        h.update_stats(counts, bins, 10, f[0], f[1], f[2], f[3], f[4], f[5], 1.0);
        QApplication::processEvents();
        QCOMPARE(h.vmr_stats_chart_view->geometry(), chart);
        QCOMPARE(h.right1Label->pos(), right);
    }
}

void TestMiniHist::update_stats_errors()
{
    QWidget parent;
    MiniHist h(&parent);
    // A valid update first, so that the later comparisons have real content to lose. A failed call
    // must leave labels and bars as they were, which means the lengths have to be checked before
    // anything is written.
    h.update_stats({1, 2, 3}, {0, 1, 2, 3}, 6, 0.0, 1.0, 1.5, 2.0, 3.0, 1.5, 0.5);
    const QStringList before = labels(h);
    const auto counts_before = h.vmr_stats_chart_view->hist_values;
    try {
        h.update_stats({}, {0.0}, 0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
        QFAIL("no error for empty counts");
    } catch (const velmoracore::VMRError &e) {
        QCOMPARE(e.message(), QStringLiteral("Wrong len for hist_values: 0"));
    }
    // Four counts need five edges; two are too few and must raise the error.
    QVERIFY_THROWS_EXCEPTION(velmoracore::VMRError,
                             h.update_stats({1, 2, 3, 4}, {0, 1}, 10, 0.0, 1.0, 1.5, 2.0, 3.0, 1.5, 0.5));
    QCOMPARE(labels(h), before);
    QCOMPARE(h.vmr_stats_chart_view->hist_values, counts_before);
}

void TestMiniHist::series_kind_follows_bars()
{
    QWidget parent;
    MiniHist h(&parent);
    auto *v = h.vmr_stats_chart_view;
    // These calls go to the view directly, so no buckets are merged beforehand and the number of
    // bars is the length of the list.
    v->update_chart(QList<double>(10, 1.0), edges(10), 10, 0, 0);
    QVERIFY(v->is_vertical_series());
    QCOMPARE(v->bar_set->count(), 10);
    v->update_chart({1, 2}, edges(2), 3, 0, 0);
    QVERIFY(!v->is_vertical_series());
    // Changing between the vertical and the other kind has to take the old series out; leaving it
    // in would give two series here.
    QCOMPARE(v->chart()->series().size(), 1);
    v->update_chart(QList<double>(10, 1.0), edges(10), 10, 0, 0);
    QVERIFY(v->is_vertical_series());
    // Empty lists are valid input for the view, unlike for update_stats, and leave no bar to
    // describe.
    v->update_chart({}, {}, 0, 0, 0);
    QVERIFY(!v->is_vertical_series());
    QCOMPARE(v->tip_text(0), QString());
}

void TestMiniHist::hover_tips_data()
{
    QTest::addColumn<QList<double>>("counts");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QString>("tip");
    const QList<double> ten = {42, 1, 1, 0, 120, 0, 0, 0, 0, 0};
    const QList<double> e = edges(10);
    // Builds the tip for a bucket range. The upper sign is a parameter because the last bucket
    // includes its upper edge and the others do not.
    const auto many = [&](int i, const QString &sign, const QString &p) {
        return "<b>&ge;" + T(e[i]) + "</b> to <b>" + sign + T(e[i + 1]) + "</b> <br><b>" + T(ten[i])
               + "</b> samples, <b>" + p + "%</b> ";
    };
    // The percentage divides by the total passed in, not by the sum of the counts, so the rows
    // reuse one list and vary the total: 42 / 120 gives 35, and 1 / 16 = 6.25 gives 6.2. A total
    // of zero gives 0.
    QTest::newRow("first bar 42 of 120") << ten << qint64(120) << 0 << many(0, "&lt;", "35");
    QTest::newRow("middle bar 1 of 8") << ten << qint64(8) << 1 << many(1, "&lt;", "12.5");
    QTest::newRow("tie goes to even: 1 of 16") << ten << qint64(16) << 2 << many(2, "&lt;", "6.2");
    QTest::newRow("0 of 50") << ten << qint64(50) << 3 << many(3, "&lt;", "0");
    QTest::newRow("120 of 120") << ten << qint64(120) << 4 << many(4, "&lt;", "100");
    QTest::newRow("last bar, no samples at all") << ten << qint64(0) << 9 << many(9, "&le;", "0");
    const QList<double> e2 = edges(2);
    // With two bars each one stands for a value, not a range. The second bar names the last edge,
    // 11.0, and not its own lower edge 10.5, which matches the outer edges that the labels show in
    // this form.
    QTest::newRow("two bars, bar 0") << QList<double>{3, 9} << qint64(12) << 0
                                     << "<b>" + T(e2[0]) + "</b> has <b>" + T(3) + "</b> samples <b>25%</b>";
    QTest::newRow("two bars, bar 1 shows the third edge") << QList<double>{3, 9} << qint64(12) << 1
                                                          << "<b>" + T(e2[2]) + "</b> has <b>" + T(9) + "</b> samples <b>75%</b>";
    QTest::newRow("one bar") << QList<double>{5} << qint64(5) << 0
                             << "<b>" + T(10.0) + "</b> has <b>" + T(5) + "</b> samples <b>100%</b>";
    // The valid bars are 0 to 9, so 10 and -1 are the nearest indexes outside on either side, and
    // both give an empty tip.
    QTest::newRow("outside") << ten << qint64(10) << 10 << QString();
    QTest::newRow("left of the first") << ten << qint64(10) << -1 << QString();
}

void TestMiniHist::hover_tips()
{
    QFETCH(QList<double>, counts);
    QFETCH(qint64, total);
    QFETCH(int, bar);
    QFETCH(QString, tip);
    QWidget parent;
    MiniHist h(&parent);
    h.vmr_stats_chart_view->update_chart(counts, edges(int(counts.size())), total, 0, 0);
    QCOMPARE(h.vmr_stats_chart_view->tip_text(bar), tip);
}

void TestMiniHist::hover_and_press_through_events()
{
    int calls = 0;
    QWidget parent;
    MiniHist h(&parent, [&] { ++calls; });
    auto *v = h.vmr_stats_chart_view;
    h.update_stats(QList<double>(10, 1.0), edges(10), 10, 0.0, 1.0, 2.0, 3.0, 4.0, 2.0, 1.0);
    // Set on the chart directly so that bars and axes are at rest when positions are mapped.
    v->chart()->setAnimationOptions(QChart::NoAnimation);
    parent.resize(400, 60);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    // Turns an x in bar units into viewport pixels by way of the chart and the scene. Bar i is
    // centred on x = i, and 0.5 is half the height of the bars, which all count 1. The result is
    // in whole pixels, so callers keep away from the half-way points between bars.
    const auto at = [&](double x) {
        const QPointF scene = v->chart()->mapToScene(v->chart()->mapToPosition(QPointF(x, 0.5)));
        return v->mapFromScene(scene);
    };

    send_mouse(v->viewport(), QEvent::MouseMove, at(3.0));
    QCOMPARE(v->current_series_pos, 3);
    QCOMPARE(v->toolTip(), v->tip_text(3));
    // 10.3 rounds to 10, one past the last bar. The position is still recorded and the view's tip
    // is cleared, but the chart item keeps the tip of the bar visited before.
    send_mouse(v->viewport(), QEvent::MouseMove, at(10.3));
    QCOMPARE(v->current_series_pos, 10);
    QCOMPARE(v->toolTip(), QString());
    QCOMPARE(v->chart()->toolTip(), v->tip_text(3));

    // The calls field is the running total after the press, not the number for that press. Presses
    // at 10.2 and -0.8 update the position but leave the total at 1, since no bar is there; left,
    // right and middle buttons all count on a bar.
    struct Press { double x; int pos; int calls; Qt::MouseButton button; };
    const Press presses[] = {{2.2, 2, 1, Qt::LeftButton}, {10.2, 10, 1, Qt::LeftButton}, {-0.8, -1, 1, Qt::LeftButton},
                             {5.1, 5, 2, Qt::RightButton}, {7.9, 8, 3, Qt::MiddleButton}};
    for (const Press &p : presses) {
        send_mouse(v->viewport(), QEvent::MouseButtonPress, at(p.x), p.button);
        QCOMPARE(v->current_series_pos, p.pos);
        QCOMPARE(calls, p.calls);
    }

    // A failing handler reaches the uncaught-error receiver; the view stays usable.
    int reported = 0;
    velmoracore::set_ui_thread_error_handler([&](std::exception_ptr) { ++reported; });
    v->on_vmr_click_handler = [] { throw velmoracore::ValueError(QStringLiteral("boom")); };
    send_mouse(v->viewport(), QEvent::MouseButtonPress, at(1.0), Qt::LeftButton);
    QCOMPARE(reported, 1);
    QCOMPARE(v->current_series_pos, 1);
    // The handler is global and refers to a local counter, so it must be removed before this
    // function ends.
    velmoracore::set_ui_thread_error_handler({});

    // Without a handler a press changes nothing.
    v->on_vmr_click_handler = {};
    // The position stays at 1 and does not become 7: without a handler the press is ignored before
    // the position is updated.
    send_mouse(v->viewport(), QEvent::MouseButtonPress, at(7.0), Qt::LeftButton);
    QCOMPARE(v->current_series_pos, 1);
}

void TestMiniHist::bar_index_rounding()
{
    // Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -0.5 gives 0, where std::round
    // would give 3, 4 and -1. NaN maps to -1, an index for which tip_text returns nothing.
    const std::pair<double, int> cases[] = {{2.4, 2}, {2.5, 2}, {3.5, 4}, {-0.5, 0}, {-0.7, -1}, {0.5, 0}, {1.5, 2}, {9.5, 10}, {8.5, 8}};
    for (const auto &[c, i] : cases)
        QCOMPARE(MiniHistChartView::bar_index_for(c), i);
    QCOMPARE(MiniHistChartView::bar_index_for(std::nan("")), -1);
}

QTEST_MAIN(TestMiniHist)
#include "tst_cv_mini_hist.moc"
