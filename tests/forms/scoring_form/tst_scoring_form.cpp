// The prediction dialog's layout as generated from its Designer file: the table of the form,
// the placeholder feature row, the one translated text and the keyboard order of the header.
#include "forms/scoring_form/scoring_form.h"
#include "support/form_probe.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

using namespace velmora::test;

namespace {

// Short names for the policy pairs in the tables below, horizontal first: Pol{F, P} is fixed in
// width and preferred in height.
constexpr auto F = QSizePolicy::Fixed;
constexpr auto P = QSizePolicy::Preferred;
constexpr auto E = QSizePolicy::Expanding;
constexpr auto M = QSizePolicy::Minimum;
// Serves as the dialog's own name and as the parent name in the rows of its direct children, so
// both sides stay in step.
const QString ROOT = QStringLiteral("PredictDialog");
// AlignLeading has the same value as AlignLeft in Qt, so the mask amounts to left plus top.
constexpr Qt::Alignment TOP_LEFT = Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop;

// Follows the convention of the tables' extra checks: an empty string means the object is as
// expected, anything else is the message to report. The cast is unchecked, so it may only be used
// in rows whose object is a QFrame or derives from it.
QString frame_is(QObject *o, QFrame::Shape shape, QFrame::Shadow shadow)
{
    auto *f = static_cast<QFrame *>(o);
    return f->frameShape() == shape && f->frameShadow() == shadow ? QString() : QStringLiteral("frame shape or shadow wrong");
}

// Checks how the text sits inside the label. This is separate from the label's alignment within
// its layout cell, which a row states through its own field. The object has to be a QLabel.
QString label_aligned(QObject *o, Qt::Alignment a)
{
    return static_cast<QLabel *>(o)->alignment() == a ? QString() : QStringLiteral("text alignment wrong");
}

// Expected state of the dialog, one row for each object, in the form that check_form takes. The
// rows use designated initializers, so their fields must be written in the order in which FormRow
// declares them. A field left out keeps its default.
QList<FormRow> table()
{
    // Names that occur both as a row's own name and as the parent of other rows are kept once, so
    // a rename cannot separate them.
    const QString hf = "model_details_header_frame", ts = "model_details_ts_frame", df = "model_details_frame",
                  fh = "forecast_horizon_widget";
    // Parents differ by kind. A nested layout names the layout around it, while a widget names the
    // widget that owns it, however deep its layout lies. So model_path_label has the dialog as
    // parent although its cell is in model_loc_grid_layout.
    return {
        {.name = ROOT, .cls = "QDialog", .parent = "", .text = "Predict the unknown using AI/ML models", .size = QSize(710, 512)},
        {.name = "verticalLayout_3", .cls = "QVBoxLayout", .parent = ROOT,
         .items = {"horizontalLayout_2", hf, ts, df, "horizontalLayout"}},
        {.name = "horizontalLayout_2", .cls = "QHBoxLayout", .parent = "verticalLayout_3",
         .items = {"header_img_label", "spacer 8x8 Minimum/Minimum", "model_loc_grid_layout"}},
        {.name = "header_img_label", .cls = "QLabel", .parent = ROOT, .text = "header_img", .max = QSize(50, 50),
         .policy = Pol{F, P}, .more = [](QObject *o) { return label_aligned(o, Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter); }},
        {.name = "model_loc_grid_layout", .cls = "QGridLayout", .parent = "horizontalLayout_2",
         // Row 1 is built first, so it holds the first items.
         .items = {"model_path_label", "model_path_horizontal_layout", "model_loc_horizontal_layout", "model_location_label"}},
        {.name = "model_path_label", .cls = "QLabel", .parent = ROOT, .cell = Cell{"model_loc_grid_layout", 1, 0},
         .text = "Model address:", .policy = Pol{M, F}},
        {.name = "model_path_horizontal_layout", .cls = "QHBoxLayout", .parent = "model_loc_grid_layout",
         .cell = Cell{"model_loc_grid_layout", 1, 1},
         .items = {"model_path_line_edit", "pick_model_path_tool_button", "load_model_button"}},
        {.name = "model_path_line_edit", .cls = "QLineEdit", .parent = ROOT, .text = "",
         .placeholder = "Please click [...] to search for models", .min = QSize(350, 0),
         .more = [](QObject *o) { return static_cast<QLineEdit *>(o)->isReadOnly() ? QStringLiteral("read-only") : QString(); }},
        {.name = "pick_model_path_tool_button", .cls = "QToolButton", .parent = ROOT, .text = "..."},
        {.name = "load_model_button", .cls = "QPushButton", .parent = ROOT, .text = "Load  ", .min = QSize(100, 42),
         .max = QSize(100, 42), .policy = Pol{F, F}, .icon = ":/rc/img/toolbar/open.png", .icon_size = QSize(22, 22)},
        {.name = "model_loc_horizontal_layout", .cls = "QHBoxLayout", .parent = "model_loc_grid_layout",
         .cell = Cell{"model_loc_grid_layout", 0, 1}, .spacing = 0,
         .items = {"model_location_combo", "spacer 1x20 Expanding/Minimum"}},
        {.name = "model_location_combo", .cls = "QComboBox", .parent = ROOT, .min = QSize(200, 0), .policy = Pol{F, F},
         .more = [](QObject *o) { return static_cast<QComboBox *>(o)->count() ? QStringLiteral("has items") : QString(); }},
        {.name = "model_location_label", .cls = "QLabel", .parent = ROOT, .cell = Cell{"model_loc_grid_layout", 0, 0},
         .text = "Model Location:", .policy = Pol{F, F}},
        // Frame 1: the model's name and description.
        {.name = hf, .cls = "QFrame", .parent = ROOT, .policy = Pol{P, F},
         .more = [](QObject *o) { return frame_is(o, QFrame::NoFrame, QFrame::Raised); }},
        {.name = "model_details_header_frame_vl", .cls = "QVBoxLayout", .parent = hf, .margins = QMargins(-1, -1, -1, 6),
         .items = {"parameters_seperator_line_2", "model_name_label", "model_description_label"}},
        {.name = "parameters_seperator_line_2", .cls = "QFrame", .parent = hf,
         .more = [](QObject *o) { return frame_is(o, QFrame::HLine, QFrame::Sunken); }},
        {.name = "model_name_label", .cls = "QLabel", .parent = hf, .text = "Model Name", .policy = Pol{P, F}, .bold = true,
         .wrap = true},
        {.name = "model_description_label", .cls = "QLabel", .parent = hf, .text = "Model Description", .policy = Pol{M, F},
         .wrap = true},
        // Frame 2: the time-series options.
        {.name = ts, .cls = "QFrame", .parent = ROOT,
         .more = [](QObject *o) { return frame_is(o, QFrame::NoFrame, QFrame::Raised); }},
        {.name = "verticalLayout_4", .cls = "QVBoxLayout", .parent = ts, .margins = QMargins(-1, 0, -1, 24),
         .items = {fh, "visualize_now_check"}},
        {.name = fh, .cls = "QWidget", .parent = ts, .policy = Pol{P, F}},
        {.name = "horizontalLayout_3", .cls = "QHBoxLayout", .parent = fh, .margins = QMargins(0, 0, 0, 0),
         .items = {"forecast_horizon_label", "forecast_horizon_spinbox", "frequency_label", "spacer 40x20 Expanding/Minimum"}},
        {.name = "forecast_horizon_label", .cls = "QLabel", .parent = fh, .align = Qt::AlignLeft, .text = "Forecast Horizon:",
         .policy = Pol{F, P}},
        {.name = "forecast_horizon_spinbox", .cls = "QSpinBox", .parent = fh, .policy = Pol{F, F},
         .more = [](QObject *o) {
             auto *s = static_cast<QSpinBox *>(o);
             // A plain QSpinBox runs from 0 to 99 and starts at 0, so all three numbers have to be
             // set by the form. The lower bound of 1 rules out a horizon of zero periods.
             return s->minimum() == 1 && s->maximum() == 999 && s->value() == 12 ? QString() : QStringLiteral("range or value wrong");
         }},
        {.name = "frequency_label", .cls = "QLabel", .parent = fh, .text = "periods"},
        {.name = "visualize_now_check", .cls = "QCheckBox", .parent = ts, .text = "Visualize after predicting", .checked = true},
        // Frame 3: the predicted column and the feature grid.
        {.name = df, .cls = "QFrame", .parent = ROOT,
         .more = [](QObject *o) { return frame_is(o, QFrame::NoFrame, QFrame::Raised); }},
        {.name = "verticalLayout", .cls = "QVBoxLayout", .parent = df, .margins = QMargins(-1, 0, -1, -1),
         .items = {"predicted_horizontal_layout", "spacer 8x8 Minimum/Fixed", "model_parameters_label", "params_scroll_area"}},
        {.name = "predicted_horizontal_layout", .cls = "QHBoxLayout", .parent = "verticalLayout",
         .items = {"predicted_label_name_label", "predicted_label_name_line_edit"}},
        {.name = "predicted_label_name_label", .cls = "QLabel", .parent = df, .text = "Predicted column (label) name :",
         .policy = Pol{F, F}},
        {.name = "predicted_label_name_line_edit", .cls = "QLineEdit", .parent = df, .align = Qt::AlignLeft, .text = "",
         .min = QSize(200, 0), .max = QSize(300, 16777215), .policy = Pol{P, F}},
        {.name = "model_parameters_label", .cls = "QLabel", .parent = df, .text = "Model input parameters (features) :",
         .policy = Pol{M, F}, .bold = false},
        {.name = "params_scroll_area", .cls = "QScrollArea", .parent = df, .min = QSize(0, 80),
         .max = QSize(16777215, 16777215),
         .more = [](QObject *o) {
             auto *a = static_cast<QScrollArea *>(o);
             // With widgetResizable on, the scroll area itself resizes its content widget to
             // follow the viewport. The four properties share one message, so a failure does not
             // tell which of them differs.
             return a->frameShape() == QFrame::NoFrame && a->sizeAdjustPolicy() == QAbstractScrollArea::AdjustIgnored &&
                         a->widgetResizable() && a->alignment() == TOP_LEFT
                 ? QString()
                 : QStringLiteral("frame, adjust policy, resizing or alignment wrong");
         }},
        // The bottom row.
        {.name = "horizontalLayout", .cls = "QHBoxLayout", .parent = "verticalLayout_3", .items = {"open_model_ws_button", "buttonBox"}},
        {.name = "open_model_ws_button", .cls = "QPushButton", .parent = ROOT, .text = "Open Model Worksheet",
         .tip = "Open the worksheet which is used to build the model. Will have data sources, steps and a small amount of data in it. ",
         .icon = ":/rc/img/velmora.png"},
        {.name = "buttonBox", .cls = "QDialogButtonBox", .parent = ROOT,
         .more = [](QObject *o) {
             auto *b = static_cast<QDialogButtonBox *>(o);
             // Equality on the whole set: an additional button fails just as a missing one does.
             return b->standardButtons() == (QDialogButtonBox::Ok | QDialogButtonBox::Cancel) && b->orientation() == Qt::Horizontal
                 ? QString()
                 : QStringLiteral("buttons or orientation wrong");
         }},
    };
}

// The scroll area's content: the placeholder feature row above a spacer. The checker does not
// walk into a scroll area, so its content is a table of its own.
QList<FormRow> scroll_table()
{
    const QString sc = "param_scroll_widget_contents";
    // The content widget has an empty parent name because it is the root of this table, as the
    // dialog is in the other one. The grid lists its items in the order they were added, not by
    // column: the combo of column 1 first, then the help text of column 2, then the name label of
    // column 0.
    return {
        {.name = sc, .cls = "QWidget", .parent = ""},
        {.name = "verticalLayout_2", .cls = "QVBoxLayout", .parent = sc, .items = {"params_grid_layout", "spacer 1x1 Minimum/Expanding"},
         .more = [](QObject *o) {
             // The size constraint belongs to QLayout, so the base class cast is enough here and
             // works equally for the grid below.
             return static_cast<QLayout *>(o)->sizeConstraint() == QLayout::SetFixedSize ? QString() : QStringLiteral("not fixed size");
         }},
        {.name = "params_grid_layout", .cls = "QGridLayout", .parent = "verticalLayout_2",
         .items = {"temp_param_combo", "temp_field_help", "temp_field_name_label"},
         .more = [](QObject *o) {
             return static_cast<QLayout *>(o)->sizeConstraint() == QLayout::SetFixedSize ? QString() : QStringLiteral("not fixed size");
         }},
        {.name = "temp_param_combo", .cls = "QComboBox", .parent = sc, .cell = Cell{"params_grid_layout", 0, 1},
         .align = Qt::AlignLeft | Qt::AlignTop, .policy = Pol{F, F}},
        {.name = "temp_field_help", .cls = "QLabel", .parent = sc, .cell = Cell{"params_grid_layout", 0, 2}, .text = "Feature help",
         .policy = Pol{E, F}, .wrap = true, .more = [](QObject *o) { return label_aligned(o, TOP_LEFT); }},
        {.name = "temp_field_name_label", .cls = "QLabel", .parent = sc, .cell = Cell{"params_grid_layout", 0, 0},
         .text = "Feature 1 :", .policy = Pol{F, F}, .more = [](QObject *o) { return label_aligned(o, TOP_LEFT); }},
    };
}

// Answers every lookup in the prediction dialog's context with a marked text.
class MarkingTranslator : public QTranslator {
public:
    // A null string means "no answer", and Qt then goes on to the next translator and finally to
    // the source text. Texts from other contexts therefore stay as they are, while one from the
    // dialog's context comes back marked, such as "T:Visualize after predicting".
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        return QByteArray(context) == "PredictDialog" ? QStringLiteral("T:") + QString::fromUtf8(source) : QString();
    }
    // A translator that has loaded no file reports itself as empty, and installTranslator then
    // returns false and sends no language change event. This one answers from code, so it has to
    // say that it has content.
    bool isEmpty() const override { return false; }
};

} // namespace

// The first test compares the whole form with the tables; the others cover what the tables cannot
// express, such as translation, button behaviour, focus order and sizes after a resize. Each
// builds its own dialog.
class TestScoringForm : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the first test, so the images are registered before a form loads its icons.
    // Resources linked in from a static library need this explicit call. The macro cannot be used
    // inside a namespace, which is why it matters that this class is in the global one.
    void initTestCase() { Q_INIT_RESOURCE(glyph_library_images); }

    void table_of_the_form()
    {
        QDialog d;
        Ui_ScoringForm ui;
        ui.setupUi(&d);
        // Returns one line for each deviation, so an empty list means that the form matches its
        // table.
        QStringList diff = check_form(&d, table());
        // The description's font sets italic as well as the weight, which the table's font rule
        // does not express; it is checked on its own below.
        diff.removeIf([](const QString &l) { return l.startsWith(QLatin1String("model_description_label font fields")); });
        // Joining the lines prints all deviations in one failure instead of only the first.
        QVERIFY2(diff.isEmpty(), qPrintable(diff.join(u'\n')));
        const QFont f = ui.model_description_label->font();
        QVERIFY(f.italic());
        QVERIFY(!f.bold());
        // The resolve mask records which font attributes were set explicitly. Weight and style
        // alone are expected, so a family or point size set on this label would add a bit and
        // fail. It also shows that the weight was set on purpose although the text is not bold.
        QCOMPARE(f.resolveMask(), uint(QFont::WeightResolved | QFont::StyleResolved));
        const QStringList inner = check_form(ui.param_scroll_widget_contents, scroll_table());
        QVERIFY2(inner.isEmpty(), qPrintable(inner.join(u'\n')));
        // Ties the two tables together: the widget checked on its own above is the one that the
        // scroll area really shows.
        QCOMPARE(ui.params_scroll_area->widget(), ui.param_scroll_widget_contents);
    }

    // The one translated text goes through the dialog's context; a second call changes only it.
    void retranslate_touches_only_the_check_box()
    {
        QDialog d;
        Ui_ScoringForm ui;
        ui.setupUi(&d);
        // Taken before the translator is installed, so it holds the source texts to compare
        // against.
        const QStringList before = form_snapshot(&d);
        MarkingTranslator tr;
        QCoreApplication::installTranslator(&tr);
        // Called by hand because a plain QDialog does not react to the language change event by
        // calling the form's function.
        ui.retranslateUi(&d);
        // Removing the translator does not undo a text already set, so the mark is still on the
        // check box in the checks that follow.
        QCoreApplication::removeTranslator(&tr);
        QCOMPARE(ui.visualize_now_check->text(), QStringLiteral("T:Visualize after predicting"));
        QStringList after = form_snapshot(&d);
        // The loop below pairs the lines by index, so both snapshots must have the same length
        // first.
        QCOMPARE(after.size(), before.size());
        QStringList changed;
        for (int i = 0; i < after.size(); ++i)
            if (after[i] != before[i])
                changed << after[i];
        // Has to come before first() is used, which needs a non-empty list.
        QCOMPARE(changed.size(), 1);
        QVERIFY(changed.first().contains(QLatin1String("visualize_now_check")));
        // The translator answers for the whole dialog context, so a title that went through
        // translation would now begin with "T:".
        QCOMPARE(d.windowTitle(), QStringLiteral("Predict the unknown using AI/ML models"));
        QCOMPARE(form_connections(&d), QStringList());
    }

    // The form alone: OK and Cancel neither accept nor reject, and Tab passes the address row
    // before it reaches the location combo.
    void buttons_inert_and_focus_order()
    {
        QDialog d;
        Ui_ScoringForm ui;
        ui.setupUi(&d);
        // The spies are attached before the clicks, and the sum of their counts is zero only if
        // neither signal was emitted.
        QSignalSpy acc(&d, &QDialog::accepted), rej(&d, &QDialog::rejected);
        d.show();
        ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        ui.buttonBox->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(acc.count() + rej.count(), 0);
        // Accepting or rejecting would have hidden the dialog, so this confirms the result
        // independently of the signals.
        QVERIFY(d.isVisible());
        const QStringList chain = focus_chain(&d);
        const int edit = chain.indexOf("model_path_line_edit"), tool = chain.indexOf("pick_model_path_tool_button"),
                  load = chain.indexOf("load_model_button"), combo = chain.indexOf("model_location_combo");
        // indexOf gives -1 for a name that is not in the chain. Testing only the first index
        // against 0 is enough, because each later one has to be greater than the one before: a
        // missing tool button at -1 fails edit < tool.
        QVERIFY2(edit >= 0 && edit < tool && tool < load && load < combo, qPrintable(chain.join(' ')));
    }

    // The address field stays between 200 and 300 pixels wide at any dialog width.
    void predicted_name_field_bounds()
    {
        QDialog d;
        Ui_ScoringForm ui;
        ui.setupUi(&d);
        d.show();
        // One width below the dialog's built width of 710, that width itself, and one far above
        // it, so that both the lower and the upper bound come under pressure.
        for (int w : {500, 710, 1600}) {
            d.resize(w, 512);
            QCoreApplication::processEvents();
            // Applies a pending layout pass at once, so the width read next belongs to the new
            // dialog size and not to the previous round.
            d.layout()->activate();
            const int got = ui.predicted_label_name_line_edit->width();
            QVERIFY2(got >= 200 && got <= 300, qPrintable(QString::number(got)));
        }
        // 80 is the minimum height that the table gives for this area; it is read after the last
        // resize.
        QVERIFY(ui.params_scroll_area->height() >= 80);
    }
};

QTEST_MAIN(TestScoringForm)
#include "tst_scoring_form.moc"
