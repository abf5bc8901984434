// The model summary pane: what display shows for a configuration, the version box, the
// version announcements; its manager against a scripted console and model host.
#include "support/main_win_fixture.h"
#include "app/common_visuals/vmr_status_bar.h"
#include "support/modal_box_driver.h"
#include "support/scripted_http_server.h"

#include "core/base/core_conf.h"
#include "core/cloud/regions.h"
#include "explorer/estimator_peek/exp2_model_preview_widget.h"
#include "explorer/estimator_peek/exp2_model_preview_widget_mgr.h"
#include "explorer/source_browser_records/explore2_task.h"

#include <QJsonObject>
#include <QStatusBar>
#include <QFontMetrics>
#include <QTest>

using namespace velmora;
using velmoracore::ModelConfig;
using velmoracore::ModelMeta;
using velmoracore::ModelMetaVersion;
using velmoracore::ModelVersionInfo;
using velmoratest::ScriptedHttpServer;
using velmoratest::ScriptedResponse;

namespace {

// The location is fixed to team, and together with the name it forms the path scripted on the
// model host: "churn" is served at /host/api/v1/models/team/churn/config.
ModelMeta meta(const QString &id, const QString &name, QList<ModelMetaVersion> versions = {},
               std::optional<ModelMetaVersion> production = std::nullopt)
{
    ModelMeta m{id, name, {QStringLiteral("team"), QStringLiteral("k-team")}};
    m.model_versions = versions;
    m.production_version = production;
    return m;
}

// Reads the texts in display order, so a comparison also checks the sorting of the versions.
QStringList entries(const QComboBox *box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

} // namespace

// Lets Qt store the optional in a QVariant, which the score column of the data table and its
// QFETCH need. It has to stand before their first use, at global scope.
Q_DECLARE_METATYPE(std::optional<double>)

class TstModelPreview : public QObject {
    Q_OBJECT
    std::unique_ptr<ScriptedHttpServer> server;
    std::shared_ptr<velmoracore::K8sRegion> region;

private Q_SLOTS:
    void initTestCase()
    {
        server = std::make_unique<ScriptedHttpServer>();
        QVERIFY(server->is_listening());
        region = std::make_shared<velmoracore::K8sRegion>(QStringLiteral("kube"));
        region->k8s_config.host_url = server->url_text();
        // One server plays both the console and the model host, and the "/host" prefix keeps their
        // routes apart. The setting is global, so it holds for all tests of this class.
        velmoracore::core_conf_glbl().model_host__url = server->url_text() + QStringLiteral("/host");
        // Token routes go by model id. The manager test uses the ids m-1 and m-2 only, and a
        // further id would need its own route here.
        server->set_response("POST", "/api/v1/models/m-1/token", ScriptedResponse::json(200, QByteArray(R"({"token": "t1"})")));
        server->set_response("POST", "/api/v1/models/m-2/token", ScriptedResponse::json(200, QByteArray(R"({"token": "t2"})")));
    }

    void display_data()
    {
        QTest::addColumn<QString>("problem_type");
        // The cells spell out std::optional<double> because the table compares types at run time,
        // and a plain double would not match the column.
        QTest::addColumn<std::optional<double>>("score");
        QTest::addColumn<QString>("final_model");
        QTest::addColumn<QString>("version_name");
        QTest::addColumn<QStringList>("inputs");
        QTest::addColumn<QStringList>("shown"); // technique, score, algorithm, date, inputs
        // Exactly at the limit of 50, so this text is shown whole in the regression row, while one
        // more character triggers the cut in the row after it.
        const QString fifty = QString(46, 'a') + QStringLiteral(", bb"); // 46 + 2 + 2 = 50
        // The score is a fraction shown as a percentage, "lr" reads as logistic regression for
        // this problem type, and the date takes the first three parts of the version name:
        // 2023_10_05_12_30 gives 2023-10-05.
        QTest::newRow("classification") << "CLASSIFICATION" << std::optional<double>(0.8567) << "lr" << "2023_10_05_12_30"
                                        << QStringList{"age", "income", "city"}
                                        << QStringList{"Classification", "85.67%", "Logistic Regression", "2023-10-05",
                                                       "3 columns (age, income, city)"};
        // A lower-case problem type is accepted, a missing score leaves the label empty, a version
        // name of two parts gives a two-part date, and a single input is counted as "column".
        QTest::newRow("no score, short version") << "classification" << std::optional<double>() << "rf" << "2023_1"
                                                 << QStringList{"age"}
                                                 << QStringList{"Classification", "", "Random Forest Classifier", "2023-1",
                                                                "1 column (age)"};
        // "TextLabel" is the default text of a label from Qt Designer: an unknown algorithm code
        // and an absent version name leave their labels untouched. No inputs read "None", without
        // a count.
        QTest::newRow("a whole score") << "CLASSIFICATION" << std::optional<double>(1) << "zzz" << ""
                                       << QStringList{}
                                       << QStringList{"Classification", "100.00%", "TextLabel", "TextLabel", "None"};
        // Outside classification the score goes through the number formatter instead of becoming a
        // percentage, and the same "lr" now reads as linear regression.
        QTest::newRow("regression") << "REGRESSION" << std::optional<double>(1234.5) << "lr" << "2024_01_02"
                                    << QStringList{QString(46, 'a'), "bb"}
                                    << QStringList{"Regression", NumberFormatUtil(true).format_number(1234.5),
                                                   "Linear Regression", "2024-01-02", "2 columns (" + fifty + ")"};
        // 46 + 2 + 3 = 51 characters, so the first 50 stay and " ..." follows. The missing score
        // goes through the formatter as a null value, unlike the empty label in classification.
        QTest::newRow("51 characters cut") << "TIME_SERIES" << std::optional<double>() << "arima" << "2024_01_02"
                                           << QStringList{QString(46, 'a'), "bbb"}
                                           << QStringList{"Time_series", NumberFormatUtil(true).format_number(QVariant()),
                                                          "ARIMA", "2024-01-02", "2 columns (" + fifty + " ...)"};
        // The 50th code unit is the first half of an emoji, and a keycap's mark follows a digit.
        QTest::newRow("cut before an emoji") << "REGRESSION" << std::optional<double>() << "lr" << "2024_01_02"
                                             << QStringList{QString(47, 'a'), QString::fromUtf8("\U0001F600x")}
                                             << QStringList{"Regression", NumberFormatUtil(true).format_number(QVariant()),
                                                            "Linear Regression", "2024-01-02",
                                                            "2 columns (" + QString(47, 'a') + ",  ...)"};
        // The a's, the separator and "b" fill 49 units, the digit is the 50th and its mark the
        // 51st. Cutting at 50 would tear the keycap apart, so the digit goes too and 49 units
        // remain.
        QTest::newRow("cut before a keycap") << "REGRESSION" << std::optional<double>() << "lr" << "2024_01_02"
                                             << QStringList{QString(46, 'a'), QString::fromUtf8("b1\u20E3")}
                                             << QStringList{"Regression", NumberFormatUtil(true).format_number(QVariant()),
                                                            "Linear Regression", "2024-01-02",
                                                            "2 columns (" + QString(46, 'a') + ", b ...)"};
    }
    void display()
    {
        QFETCH(QString, problem_type);
        QFETCH(std::optional<double>, score);
        QFETCH(QString, final_model);
        QFETCH(QString, version_name);
        QFETCH(QStringList, inputs);
        QFETCH(QStringList, shown);
        Exp2ModelPreviewWidget w(nullptr);
        // Starts hidden and disabled so that the checks after display prove it reverses both.
        w.setVisible(false);
        w.setEnabled(false);
        ModelConfig c;
        c.model_name = QStringLiteral("Churn");
        c.problem_type = problem_type;
        c.score = score;
        c.final_model = final_model;
        // An empty cell stands for a configuration without a version name, so the field is left
        // unset instead of being set to an empty text.
        if (!version_name.isEmpty())
            c.version_name = version_name;
        c.target = QStringLiteral("churned");
        c.input_columns = inputs;
        w.display(meta("m-1", "churn"), c);
        QVERIFY(w.isVisibleTo(nullptr) || !w.isHidden());
        QVERIFY(w.isEnabled());
        // The order must follow the columns noted beside "shown" in display_data, since the two
        // lists are compared as wholes.
        const QStringList got{w.ui.technique_value_label->text(), w.ui.score_value_label->text(),
                              w.ui.algoritm_value_label->text(), w.ui.build_date_value_label->text(),
                              w.ui.inputs_value_label->text()};
        QCOMPARE(got, shown);
        QCOMPARE(w.ui.model_name_value_label->text(), QStringLiteral("Churn"));
        QCOMPARE(w.ui.target_value_label->text(), QStringLiteral("churned"));

        // An objective named by a long column shows a start that fits beside its caption.
        QString name;
        // Gives 10,000 code units made of digit and mark pairs, so a cut at an arbitrary unit
        // could separate a mark from its digit.
        for (int i = 0; i < 5'000; ++i)
            name += QString::fromUtf8("1\u20E3");
        c.target = name;
        w.display(meta("m-1", "churn"), c);
        const QString target = w.ui.target_value_label->text();
        // The start must hold a whole pair and the end must be the ellipsis. On failure the length
        // is printed, not the long text.
        QVERIFY2(target.startsWith(QStringLiteral("1\u20E3")) && target.endsWith(QChar(0x2026)), qPrintable(QString::number(target.size())));
        const QFontMetrics metrics = w.ui.target_value_label->fontMetrics();
        // The width is measured in the label's own font, so the bound of 40 average characters
        // follows whatever font the platform supplies.
        QVERIFY(metrics.horizontalAdvance(target) <= 40 * metrics.averageCharWidth());
    }

    void version_box()
    {
        Exp2ModelPreviewWidget w(nullptr);
        QList<std::optional<ModelVersionInfo>> announced;
        // Declared after the list and the widget, so it is destroyed first, and the connection
        // made in its name ends before the list goes away.
        QObject ctx;
        w.events->connect_model_version_changed(&ctx, [&](const std::optional<ModelVersionInfo> &v) { announced << v; });
        w.ui.model_version_combo->setEnabled(false);
        // The versions are out of order and the production version 4 is not among them, so both
        // the sorting and the source of the production entry are put to the test.
        const ModelMeta m = meta("m-1", "churn", {{"3", "3"}, {"7", "7"}, {"5", "5"}}, ModelMetaVersion{"4", "4"});
        w.display(m, ModelConfig{}, ModelMetaVersion{"5", "5"}.to_model_version_info());
        // Versions run from the highest down and "Latest" names the highest, 7. The production
        // entry comes from the model's own record, hence v4 with no plain v4 below it.
        QCOMPARE(entries(w.ui.model_version_combo),
                 (QStringList{"Default", "Latest (v7)", "Production (v4)", "v7", "v5", "v3"}));
        QCOMPARE(w.ui.model_version_combo->currentText(), QStringLiteral("v5"));
        QVERIFY(!w.ui.model_version_combo->isEnabled()); // the manager's choice stays
        // Filling the box and selecting an entry from display must stay silent, or showing a model
        // would look like a pick by the user.
        QVERIFY(announced.isEmpty());
        // No match, or no version: Default.
        w.display(m, ModelConfig{}, ModelMetaVersion{"9", "9"}.to_model_version_info());
        QCOMPARE(w.ui.model_version_combo->currentText(), QStringLiteral("Default"));
        // This version is asked for by its role, without a number, and still finds the entry
        // labelled v4.
        w.display(m, ModelConfig{}, ModelVersionInfo::create_production());
        QCOMPARE(w.ui.model_version_combo->currentText(), QStringLiteral("Production (v4)"));
        QVERIFY(announced.isEmpty());
        // The user's picks are announced.
        w.ui.model_version_combo->setCurrentIndex(5);
        w.ui.model_version_combo->setCurrentIndex(0);
        QCOMPARE(announced.size(), 2);
        QCOMPARE(announced[0]->version_tag, QStringLiteral("v3"));
        QCOMPARE(announced[0]->version, QStringLiteral("3"));
        QVERIFY(!announced[1]);
        // A model without versions offers Default alone, production named or not.
        w.display(meta("m-2", "x", {}, ModelMetaVersion{"4", "4"}), ModelConfig{});
        QCOMPARE(entries(w.ui.model_version_combo), QStringList{"Default"});
    }

    void manager_loads_and_reports()
    {
        test::MainWinFixture win;
        win.show();
        test::ModalBoxDriver boxes;
        QStringList status;
        // The status bar also signals when its message is cleared. Skipping the empty text keeps
        // the last entry a real message.
        connect(win.statusbar, &QStatusBar::messageChanged, &win, [&](const QString &m) {
            if (!m.isEmpty())
                status << m;
        });
        auto *w = new Exp2ModelPreviewWidget(&win);
        server->set_response("GET", "/host/api/v1/models/team/churn/config",
                             ScriptedResponse::json(200, QByteArray(R"({"model_name": "Churn", "problem_type": "CLASSIFICATION",
                                 "score": 0.5, "input_columns": ["a"]})")));
        // Constructing the manager for this mode already hides the pane and disables the version
        // box. The box is still disabled once the summary is shown, because display leaves that
        // state alone.
        Exp2ModelPreviewWidgetMgr mgr(w, std::make_shared<Explore2Task>(Explore2Mode::SELECT_MODEL));
        QVERIFY(w->isHidden());
        QVERIFY(!w->ui.model_version_combo->isEnabled());
        mgr.start_preview(region, meta("m-1", "churn", {{"2", "2"}}));
        // A preview starts without a version, which is the Default entry.
        QVERIFY(!mgr.current_version_info);
        QTRY_VERIFY(!w->isHidden());
        QCOMPARE(w->ui.model_name_value_label->text(), QStringLiteral("Churn"));
        QCOMPARE(w->ui.score_value_label->text(), QStringLiteral("50.00%"));
        QVERIFY(!w->ui.model_version_combo->isEnabled());

        // A picked version is fetched; the manager holds it at once, and keeps it on failure.
        server->clear_requests();
        server->set_response("GET", "/host/api/v1/models/team/churn/config",
                             ScriptedResponse::json(404, QByteArray(R"({"message": "no such version"})")));
        // With one version and no production version the box holds Default, Latest (v2) and v2, so
        // index 2 is the plain version. Setting the index from code works although the box is
        // disabled.
        w->ui.model_version_combo->setCurrentIndex(2); // v2
        // Checked without waiting, as the manager must take over the version before the fetch has
        // an answer.
        QCOMPARE(mgr.current_version_info->version_tag, QStringLiteral("v2"));
        QTRY_VERIFY(!status.isEmpty());
        QVERIFY2(status.last().contains(QStringLiteral("configuration")), qPrintable(status.last()));
        QCOMPARE(boxes.count(), 0); // the status bar only
        // The failed fetch leaves the earlier summary on display.
        QCOMPARE(w->ui.model_name_value_label->text(), QStringLiteral("Churn"));
        // The query must carry the bare version "2", not the tag "v2".
        bool version_sent = false;
        for (const auto &r : server->requests())
            version_sent |= r.query_value(QStringLiteral("version")) == QStringLiteral("2");
        QVERIFY(version_sent);

        // A summary that arrives after a newer request is dropped.
        ScriptedResponse slow = ScriptedResponse::json(200, QByteArray(R"({"model_name": "Slow", "problem_type": "REGRESSION"})"));
        slow.delay_msecs = 400;
        server->set_response("GET", "/host/api/v1/models/team/slow/config", slow);
        server->set_response("GET", "/host/api/v1/models/team/fast/config",
                             ScriptedResponse::json(200, QByteArray(R"({"model_name": "Fast", "problem_type": "REGRESSION"})")));
        // Two requests back to back: the answer for "slow" is held for 400 ms, so it arrives after
        // the one for "fast".
        mgr.start_preview(region, meta("m-1", "slow"));
        mgr.start_preview(region, meta("m-2", "fast"));
        QTRY_COMPARE(w->ui.model_name_value_label->text(), QStringLiteral("Fast"));
        // Outlasts the 400 ms delay, so a late summary would have replaced the name by now.
        QTest::qWait(700);
        QCOMPARE(w->ui.model_name_value_label->text(), QStringLiteral("Fast"));
        // Hidden for a location: a late summary of the model does not bring it back.
        mgr.start_preview(region, meta("m-1", "slow"));
        // Hides the pane while the delayed request is still open. The wait that follows gives its
        // answer time to arrive and be ignored.
        mgr.hide();
        QTest::qWait(700);
        QVERIFY(w->isHidden());
        // Destroying a QThread that is still running aborts the program, so the worker threads
        // under the window are waited for before the window and the manager are destroyed.
        for (QThread *t : win.findChildren<QThread *>())
            t->wait();
    }
};

// Starts a widget application and runs the slots of the class; the include below supplies the
// meta-object code for the class defined in this source file.
QTEST_MAIN(TstModelPreview)
#include "tst_model_preview.moc"
