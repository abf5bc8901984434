#include "app/common_visuals/text_bounds.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionComboBox>
#include <QTextEdit>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <typeinfo>

namespace velmora {

namespace {

QString count_text(qsizetype n)
{
    return QLocale(QLocale::English).toString(qlonglong(n));
}

// The text box a widget is, or whose viewport it is; only one the user can type into.
QWidget *editable_text_box(QObject *o)
{
    QWidget *w = qobject_cast<QWidget *>(o);
    if (!w)
        return nullptr;
    for (QWidget *c : {w, w->parentWidget()}) {
        if (auto *t = qobject_cast<QTextEdit *>(c); t && !t->isReadOnly() && (c == w || t->viewport() == w))
            return t;
        if (auto *p = qobject_cast<QPlainTextEdit *>(c); p && !p->isReadOnly() && (c == w || p->viewport() == w))
            return p;
    }
    return nullptr;
}

void paste_into(QWidget *box)
{
    const QString refusal = TextBounds::paste_refusal(QGuiApplication::clipboard()->text(), box);
    if (!refusal.isEmpty()) {
        TextBounds::tell(box, refusal);
        return;
    }
    if (auto *t = qobject_cast<QTextEdit *>(box))
        t->paste();
    else if (auto *p = qobject_cast<QPlainTextEdit *>(box))
        p->paste();
}

// A paste longer than a line edit keeps goes in as the start it keeps: the field never lays
// out the whole of it first. False when it fits, for the field's own paste.
bool paste_cut_into(QLineEdit *edit)
{
    if (edit->isReadOnly())
        return false;
    const QString clip = QGuiApplication::clipboard()->text();
    const QString text = edit->text();
    const QString replaced = edit->selectedText();
    const qsizetype room = edit->maxLength() - (text.size() - replaced.size());
    const qsizetype colour_room =
        TextBounds::COLOUR_GLYPHS - (TextBounds::colour_glyphs(text) - TextBounds::colour_glyphs(replaced));
    const qsizetype n = TextBounds::fitting(clip, room, colour_room);
    if (n == clip.size())
        return false;
    edit->insert(clip.left(n));
    const bool by_emoji = TextBounds::fitting(clip, room, TextBounds::COLOUR_GLYPHS * 1000) > n;
    TextBounds::tell(edit, by_emoji ? QStringLiteral("This field keeps at most %1 emoji: the rest was left out.")
                                          .arg(count_text(TextBounds::COLOUR_GLYPHS))
                                    : QStringLiteral("This field keeps at most %1 characters: the rest was left out.")
                                          .arg(count_text(edit->maxLength())));
    return true;
}

// The style of a combo box that holds a text longer than a cell shows: its popup is a list
// (the menu-like one measures every item's whole text at each opening) and its label paints a
// bounded start of its text.
class LongComboStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *answer) const override
    {
        if (hint == SH_ComboBox_Popup)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, answer);
    }

    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        if (const auto *combo = qstyleoption_cast<const QStyleOptionComboBox *>(option);
            combo && element == CE_ComboBoxLabel) {
            const int n = TextBounds::chars_for_width(combo->fontMetrics, combo->rect.width());
            if (combo->currentText.size() > n) {
                QStyleOptionComboBox bounded(*combo);
                bounded.currentText = TextBounds::shown(combo->currentText, n);
                QProxyStyle::drawControl(element, &bounded, painter, widget);
                return;
            }
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
};

// One for the application, over its own style.
QStyle *long_combo_style()
{
    static QPointer<QStyle> style;
    if (!style) {
        const QString key = QApplication::style() ? QApplication::style()->name() : QString();
        style = new LongComboStyle(QStyleFactory::create(key.isEmpty() ? QStringLiteral("Fusion") : key));
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

// A combo box sizes itself and its popup from every item's whole text, and paints its current
// one whole: once it holds a text longer than a cell shows, it is sized from a bounded length,
// its popup's cells and its label are bounded. Its items keep their whole texts.
void bound_long_combo(QComboBox *combo)
{
    combo->setProperty("text_bound_long", true);
    // A combo box with a style or a delegate of its own keeps them.
    if (!combo->testAttribute(Qt::WA_SetStyle))
        combo->setStyle(long_combo_style());
    QAbstractItemDelegate *old = combo->itemDelegate();
    if (!old || old->inherits("QComboMenuDelegate") || old->inherits("QComboBoxDelegate"))
        combo->setItemDelegate(new BoundedTextDelegate(combo));
    if (combo->sizeAdjustPolicy() != QComboBox::AdjustToMinimumContentsLengthWithIcon) {
        combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        if (combo->minimumContentsLength() == 0)
            combo->setMinimumContentsLength(TextBounds::LONG_COMBO_CHARS);
    }
}

void check_combo_rows(QComboBox *combo, int first, int last)
{
    if (combo->property("text_bound_long").toBool())
        return;
    for (int i = std::max(0, first); i <= last && i < combo->count(); ++i)
        if (combo->itemText(i).size() > TextBounds::SHOWN_CHARS) {
            bound_long_combo(combo);
            return;
        }
}

// The items it holds now and every one that comes later.
void watch_combo(QComboBox *combo)
{
    if (combo->property("text_bound_watched").toBool())
        return;
    combo->setProperty("text_bound_watched", true);
    check_combo_rows(combo, 0, combo->count() - 1);
    QAbstractItemModel *model = combo->model();
    QObject::connect(model, &QAbstractItemModel::rowsInserted, combo,
                     [combo](const QModelIndex &parent, int first, int last) {
                         if (!parent.isValid())
                             check_combo_rows(combo, first, last);
                     });
    QObject::connect(model, &QAbstractItemModel::dataChanged, combo,
                     [combo](const QModelIndex &top_left, const QModelIndex &bottom_right) {
                         if (!top_left.parent().isValid())
                             check_combo_rows(combo, top_left.row(), bottom_right.row());
                     });
    QObject::connect(model, &QAbstractItemModel::modelReset, combo,
                     [combo] { check_combo_rows(combo, 0, combo->count() - 1); });
}

class TextBoundGuard : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Polish:
            _polish(watched);
            break;
        case QEvent::KeyPress: {
            const auto *key = static_cast<QKeyEvent *>(event);
            if (!key->matches(QKeySequence::Paste))
                break;
            if (QWidget *box = editable_text_box(watched)) {
                paste_into(box);
                return true;
            }
            // An editable combo box hands its keys to its line edit past the filters.
            QLineEdit *edit = qobject_cast<QLineEdit *>(watched);
            if (auto *combo = qobject_cast<QComboBox *>(watched))
                edit = combo->lineEdit();
            if (edit && paste_cut_into(edit))
                return true;
            break;
        }
        case QEvent::Drop: {
            auto *drop = static_cast<QDropEvent *>(event);
            QWidget *box = editable_text_box(watched);
            if (!box || !drop->mimeData())
                break;
            const QString refusal = TextBounds::paste_refusal(drop->mimeData()->text(), box);
            if (refusal.isEmpty())
                break;
            TextBounds::tell(box, refusal);
            drop->ignore();
            return true;
        }
        case QEvent::MouseButtonRelease: {
            // The middle button pastes the selection on X11.
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() != Qt::MiddleButton || !QGuiApplication::clipboard()->supportsSelection())
                break;
            QWidget *box = editable_text_box(watched);
            if (!box)
                break;
            const QString refusal =
                TextBounds::paste_refusal(QGuiApplication::clipboard()->text(QClipboard::Selection), box);
            if (refusal.isEmpty())
                break;
            TextBounds::tell(box, refusal);
            return true;
        }
        case QEvent::ContextMenu:
            return _context_menu(watched, static_cast<QContextMenuEvent *>(event));
        default:
            break;
        }
        return false;
    }

private:
    static void _polish(QObject *watched)
    {
        if (auto *combo = qobject_cast<QComboBox *>(watched)) {
            watch_combo(combo);
            return;
        }
        if (auto *edit = qobject_cast<QLineEdit *>(watched)) {
            if (edit->property("text_bound_watched").toBool())
                return;
            edit->setProperty("text_bound_watched", true);
            // A field with a bound of its own keeps it: only the default one is lowered.
            if (edit->maxLength() > TextBounds::LINE_EDIT_CHARS)
                edit->setMaxLength(TextBounds::LINE_EDIT_CHARS);
            TextBounds::bound_line_edit(edit);
            // Whatever brought the text (a paste, a drop, a key, the program), it is cut to the
            // bounds before the field next paints.
            QObject::connect(edit, &QLineEdit::textChanged, edit, [edit] { TextBounds::bound_line_edit(edit); });
            return;
        }
        if (auto *view = qobject_cast<QAbstractItemView *>(watched)) {
            QAbstractItemDelegate *old = view->itemDelegate();
            // Only the view's own default delegate: a delegate of its own paints as it chose.
            if (old && typeid(*old) == typeid(QStyledItemDelegate) && old->parent() == view) {
                view->setItemDelegate(new BoundedTextDelegate(view));
                old->deleteLater();
            }
        }
    }

    // The standard menu of a text box, its Paste bounded as the keys are.
    static bool _context_menu(QObject *watched, QContextMenuEvent *event)
    {
        QWidget *box = editable_text_box(watched);
        if (!box || box->contextMenuPolicy() != Qt::DefaultContextMenu)
            return false;
        // Only the plain classes: a subclass may have a menu of its own.
        const char *name = box->metaObject()->className();
        if (qstrcmp(name, "QTextEdit") != 0 && qstrcmp(name, "QPlainTextEdit") != 0 &&
            qstrcmp(name, "velmora::VMRCodeTextEdit") != 0 && qstrcmp(name, "velmora::VMRSQLTextEdit") != 0)
            return false;
        QMenu *menu = nullptr;
        if (auto *t = qobject_cast<QTextEdit *>(box))
            menu = t->createStandardContextMenu(event->pos());
        else if (auto *p = qobject_cast<QPlainTextEdit *>(box))
            menu = p->createStandardContextMenu(event->pos());
        if (!menu)
            return false;
        if (QAction *paste = menu->findChild<QAction *>(QStringLiteral("edit-paste"))) {
            QObject::disconnect(paste, &QAction::triggered, nullptr, nullptr);
            QPointer<QWidget> target(box);
            QObject::connect(paste, &QAction::triggered, box, [target] {
                if (target)
                    paste_into(target);
            });
        }
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(event->globalPos());
        event->accept();
        return true;
    }
};

} // namespace

bool TextBounds::is_colour_glyph(char32_t c)
{
    return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2300 && c <= 0x23FF) ||
           (c >= 0x2B00 && c <= 0x2BFF);
}

qsizetype TextBounds::colour_glyphs(QStringView text)
{
    qsizetype n = 0;
    for (const char32_t c : text.toUcs4())
        n += is_colour_glyph(c);
    return n;
}

qsizetype TextBounds::fitting(QStringView text, qsizetype max_chars, qsizetype max_colour)
{
    qsizetype colour = 0;
    qsizetype i = 0;
    const qsizetype end = std::min(text.size(), std::max<qsizetype>(0, max_chars));
    while (i < end) {
        const bool pair = text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate();
        const qsizetype width = pair ? 2 : 1;
        if (i + width > end)
            break;
        const char32_t c = pair ? QChar::surrogateToUcs4(text[i], text[i + 1]) : text[i].unicode();
        if (is_colour_glyph(c) && ++colour > max_colour)
            break;
        i += width;
    }
    return i;
}

QString TextBounds::shown(const QString &text, int max_chars)
{
    const qsizetype n = fitting(text, std::max(0, max_chars));
    if (n == text.size())
        return text;
    return text.left(n) + QChar(0x2026);
}

QString TextBounds::paste_refusal(const QString &text, const QWidget *box)
{
    // A rich text box lays out the whole of what it is given; a plain one what it shows.
    const bool whole = qobject_cast<const QTextEdit *>(box) != nullptr;
    const qsizetype max_chars = whole ? BOX_PASTE_CHARS : PLAIN_PASTE_CHARS;
    if (text.size() > max_chars)
        return QStringLiteral("Nothing was pasted: this box takes up to %1 characters at a time, and the clipboard "
                              "holds %2.")
            .arg(count_text(max_chars), count_text(text.size()));
    if (const qsizetype colour = colour_glyphs(text); colour > COLOUR_GLYPHS)
        return QStringLiteral("Nothing was pasted: this box takes up to %1 emoji at a time, and the clipboard "
                              "holds %2.")
            .arg(count_text(COLOUR_GLYPHS), count_text(colour));
    qsizetype longest = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == QLatin1Char('\n') || text[i] == QLatin1Char('\r') ||
            text[i] == QChar::ParagraphSeparator || text[i] == QChar::LineSeparator) {
            longest = std::max(longest, i - start);
            start = i + 1;
        }
    }
    if (longest > LINE_CHARS)
        return QStringLiteral("Nothing was pasted: this box takes lines of up to %1 characters, and the clipboard "
                              "holds a line of %2.")
            .arg(count_text(LINE_CHARS), count_text(longest));
    return QString();
}

bool TextBounds::bound_line_edit(QLineEdit *edit)
{
    const QString text = edit->text();
    const bool own_bound = edit->maxLength() == LINE_EDIT_CHARS;
    const qsizetype keep = fitting(text, edit->maxLength());
    if (keep == text.size()) {
        // Full to the bound it was given: a paste or a text set from outside was cut to it.
        if (own_bound && text.size() == LINE_EDIT_CHARS)
            tell(edit, QStringLiteral("This field keeps at most %1 characters: the rest was left out.")
                           .arg(count_text(LINE_EDIT_CHARS)));
        return false;
    }
    edit->setText(text.left(keep));
    tell(edit, keep < edit->maxLength() && keep < text.size() && colour_glyphs(text) > COLOUR_GLYPHS
                   ? QStringLiteral("This field keeps at most %1 emoji: the rest was left out.").arg(count_text(COLOUR_GLYPHS))
                   : QStringLiteral("This field keeps at most %1 characters: the rest was left out.")
                         .arg(count_text(edit->maxLength())));
    return true;
}

void TextBounds::tell(QWidget *field, const QString &word)
{
    if (!field)
        return;
    field->setProperty("text_bound_word", word);
    // Once the key or the click that pasted is handled: its release would hide a tip shown now.
    QPointer<QWidget> at(field);
    QTimer::singleShot(0, field, [at, word] {
        if (at && at->isVisible())
            QToolTip::showText(at->mapToGlobal(QPoint(0, at->height())), word, at, QRect(), 8000);
    });
}

void TextBounds::install()
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app || app->property("text_bound_guard").toBool())
        return;
    app->setProperty("text_bound_guard", true);
    app->installEventFilter(new TextBoundGuard(app));
}

// Every process that shows these widgets bounds them from its application's start.
static void install_text_bounds_at_start()
{
    TextBounds::install();
}
Q_COREAPP_STARTUP_FUNCTION(install_text_bounds_at_start)

int TextBounds::chars_for_width(const QFontMetrics &metrics, int width)
{
    if (width <= 0)
        return SHOWN_CHARS;
    // Enough of the narrowest characters to pass the right edge.
    int narrowest = metrics.horizontalAdvance(QLatin1Char('i'));
    for (const QChar c : {u'.', u'l', u'|', u' ', u'\''})
        narrowest = std::min(narrowest, metrics.horizontalAdvance(c));
    return std::min(SHOWN_CHARS, width / std::max(1, narrowest) + 2);
}

int BoundedTextDelegate::shown_chars(const QStyleOptionViewItem &option)
{
    // A cell that wraps its text shows a few lines of it.
    const int lines = option.features.testFlag(QStyleOptionViewItem::WrapText)
                          ? std::max(1, option.rect.height() / std::max(1, option.fontMetrics.lineSpacing()))
                          : 1;
    return std::min(TextBounds::SHOWN_CHARS, TextBounds::chars_for_width(option.fontMetrics, option.rect.width()) * lines);
}

void BoundedTextDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    const int n = shown_chars(*option);
    if (option->text.size() > n)
        option->text = TextBounds::shown(option->text, n);
}

} // namespace velmora
