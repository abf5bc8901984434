// The explorer's sampling settings manager over the real settings pane.

#include "app/common_visuals/sampling_settings_widget.h"
#include "explorer/source_subset_options/exp2_sampling_settings_widget_mgr.h"
#include "forms/subset_panel_form/subset_panel_form.h"

#include <QSpinBox>

#include <QTest>

using namespace velmora;
using velmoracore::SamplingSettings;

// Checks which settings object the manager hands back after each way of showing the pane, and what
// the pane's box displays meanwhile. Each test builds its own page, pane and manager, so nothing
// carries over between tests. Comparing the returned pointers tells a fresh object from a reused
// one; comparing the fields tells whether the figures given to show reached it.
class TstSamplingSettingsMgr : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void show_hide_and_read_back()
    {
        QWidget page;
        auto initial = std::make_shared<SamplingSettings>();
        SamplingSettingsWidget pane(&page, initial);
        pane.show();
        Exp2SamplingSettingsWidgetMgr mgr(&pane);
        // Constructing the manager hides a pane that was already shown, while the pane's initial
        // settings stay selected.
        QVERIFY(pane.isHidden());
        QCOMPARE(mgr.get_selected_sampling_settings(), initial);

        mgr.show();
        QVERIFY(!pane.isHidden());
        auto built = mgr.get_selected_sampling_settings();
        // This compares the pointers: a show without settings builds a new object instead of
        // handing back the initial one.
        QVERIFY(built != initial);
        QVERIFY(!built->sample_size_app && !built->sample_size_node && !built->total_rows && !built->total_size_in_bytes);

        mgr.show(nullptr, 500);
        built = mgr.get_selected_sampling_settings();
        // One row figure fills both the app size and the node size.
        QCOMPARE(built->sample_size_app, 500);
        QCOMPARE(built->sample_size_node, 500);
        QVERIFY(!built->total_rows && !built->total_size_in_bytes);

        mgr.show(nullptr, 1000, 50000, 1 << 20);
        built = mgr.get_selected_sampling_settings();
        QCOMPARE(built->total_rows, 50000);
        QCOMPARE(built->total_size_in_bytes, 1 << 20);

        // Given settings are shown themselves; the figures change nothing in them.
        auto given = std::make_shared<SamplingSettings>();
        given->sample_size_app = 77;
        mgr.show(given, 1, 2, 3);
        QCOMPARE(mgr.get_selected_sampling_settings(), given);
        QCOMPARE(given->sample_size_app, 77);
        QVERIFY(!given->total_rows);

        mgr.hide();
        QVERIFY(pane.isHidden());
        // Hiding the pane keeps the selection, so the settings can still be read afterwards.
        QCOMPARE(mgr.get_selected_sampling_settings(), given);
    }

    // The read row's share is the rows read over the file's rows (at least 1 %), as the
    // pane's box shows it.
    void share_of_the_rows_read_data()
    {
        QTest::addColumn<qint64>("read");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("percent");
        // The share rounds up: 1000 / 1461 is 68.4 %, which gives 69, where rounding to nearest
        // would give 68. In the next row 0.05 % becomes 1.
        QTest::newRow("1,000 of 1,461") << qint64(1000) << qint64(1461) << 69;
        QTest::newRow("1,000 of 2,000,000") << qint64(1000) << qint64(2000000) << 1;
        QTest::newRow("all of 500") << qint64(500) << qint64(500) << 100;
    }

    void share_of_the_rows_read()
    {
        QFETCH(qint64, read);
        QFETCH(qint64, total);
        QFETCH(int, percent);
        QWidget page;
        SamplingSettingsWidget pane(&page);
        Exp2SamplingSettingsWidgetMgr mgr(&pane);
        mgr.show(nullptr, read, total, 1 << 20);
        QCOMPARE(pane.ui->read_percentage_app_spin_box->value(), percent);
        const auto built = mgr.get_selected_sampling_settings();
        QCOMPARE(built->sample_size_app_percentage, percent);
        QCOMPARE(built->sample_size_app, read);
        QCOMPARE(built->sample_size_node, read);
        QCOMPARE(built->total_rows, total);
    }

    void show_default_gives_a_fresh_default_each_time()
    {
        QWidget page;
        SamplingSettingsWidget pane(&page);
        Exp2SamplingSettingsWidgetMgr mgr(&pane);
        mgr.show_default();
        auto first = mgr.get_selected_sampling_settings();
        QCOMPARE(*first, SamplingSettings::create_default_instance());
        // The first object is changed before the second show, so a default shared between shows
        // would carry the 5 into the comparison below.
        first->change_with_sample_size_app(5);
        mgr.show_default();
        auto second = mgr.get_selected_sampling_settings();
        QVERIFY(second != first);
        QCOMPARE(*second, SamplingSettings::create_default_instance());
    }
};

QTEST_MAIN(TstSamplingSettingsMgr)
#include "tst_sampling_settings_mgr.moc"
