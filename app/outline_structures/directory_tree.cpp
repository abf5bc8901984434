/*
 * Turns listed files and folders into the rows of a four-column tree: name, modification time,
 * size and row count. An element makes its size and time texts once, in its constructor, and
 * data() hands these out, while the row-count text and the icon are worked out at each call. A
 * later change of size or last_modified therefore does not reach the shown text. An entry's key
 * ties it to its row: data() puts it into the what's-this text and find_by_key() searches for it.
 */
#include "app/outline_structures/directory_tree.h"

#include "app/glyph_library/icon_manager.h"
#include "appdefs/text_util.h"
#include "core/base/core_def.h"

#include <QIcon>
#include <QTimeZone>

namespace velmora {

QString format_tree_time(const QDateTime &time, bool shown_as_local)
{
    QString zone;
    // zone stays empty for a local time and for one shown as local, and an empty zone is what
    // drops the brackets further down.
    if (!shown_as_local) {
        switch (time.timeSpec()) {
        case Qt::LocalTime:
            break;
        case Qt::UTC:
            zone = QStringLiteral("UTC");
            break;
        default:
            zone = time.timeZoneAbbreviation();
            break;
        }
    }
    const QDate d = time.date();
    const QTime t = time.time();
    // put() writes exactly four year digits, so year 12345 would come out as 2345. Such years and
    // invalid times take the slower toString() path.
    if (!d.isValid() || !t.isValid() || d.year() < 1000 || d.year() > 9999)
        return time.toString(QStringLiteral("yyyy-MM-dd  HH:mm:ss")) +
               (zone.isEmpty() ? QString() : QStringLiteral(" (") + zone + QLatin1Char(')'));
    // The same digits as toString("yyyy-MM-dd  HH:mm:ss"), without its format parser: a
    // listing formats one per entry on the UI thread.
    // A time without a zone (local files) carries no brackets.
    QString out(zone.isEmpty() ? 20 : 22 + zone.size() + 1, Qt::Uninitialized);
    // The writes below must fill the uninitialized buffer exactly: 20 characters without a zone,
    // or 20 + 2 + zone + 1 with one, so 26 for "UTC". A change to the layout needs the same change
    // in that length.
    QChar *p = out.data();
    // Fills the digits from right to left, which pads with zeros: put(7, 2) writes 7, then 0
    // before it, giving "07". Then p moves past the field.
    auto put = [&p](int v, int digits) {
        for (int i = digits - 1; i >= 0; --i) {
            p[i] = QChar(u'0' + v % 10);
            v /= 10;
        }
        p += digits;
    };
    auto ch = [&p](char16_t c) { *p++ = QChar(c); };
    put(d.year(), 4);
    ch(u'-');
    put(d.month(), 2);
    ch(u'-');
    put(d.day(), 2);
    ch(u' ');
    ch(u' ');
    put(t.hour(), 2);
    ch(u':');
    put(t.minute(), 2);
    ch(u':');
    put(t.second(), 2);
    if (!zone.isEmpty()) {
        ch(u' ');
        ch(u'(');
        for (const QChar c : zone)
            *p++ = c;
        ch(u')');
    }
    return out;
}

VMRDirectoryTreeElement::VMRDirectoryTreeElement(QString name, QString key, QString prefix,
                                                 std::optional<qint64> size, bool is_folder,
                                                 std::optional<QDateTime> last_modified,
                                                 std::vector<Ptr> sub_elements, bool children_loaded,
                                                 std::optional<qint64> total_rows, bool disabled,
                                                 bool last_modified_local)
    : TreeElement(std::nullopt, disabled), name(std::move(name)), key(std::move(key)),
      prefix(std::move(prefix)), size(size), is_folder(is_folder), last_modified(std::move(last_modified)),
      sub_elements(std::move(sub_elements)), children_loaded(children_loaded), total_rows(total_rows)
{
    // An unknown size, a size of 0 and any folder leave size_text empty, so the cell is blank.
    if (size && *size != 0 && !is_folder)
        size_text = TextUtil::bytes_to_text(*size);
    // Reads the member through this->, because the parameter of the same name has been moved from.
    if (this->last_modified)
        last_modified_text = format_tree_time(*this->last_modified, last_modified_local);
}

VMRDirectoryTreeElement::Ptr VMRDirectoryTreeElement::dummy_element()
{
    // It is disabled and not a folder, so needs_load() is false for the placeholder itself.
    return std::make_shared<VMRDirectoryTreeElement>(QStringLiteral("Loading..."), QString(), QString(),
                                                     std::nullopt, false, std::nullopt, std::vector<Ptr>{},
                                                     false, std::nullopt, true);
}

VMRDirectoryTreeModel::VMRDirectoryTreeModel(QObject *parent, std::vector<VMRDirectoryTreeElement::Ptr> root_elements)
    : FamilyTreeModel(parent, std::move(root_elements))
{
}

int VMRDirectoryTreeModel::columnCount(const QModelIndex &) const
{
    return COLUMN_COUNT;
}

static QIcon icon_for(const VMRDirectoryTreeElement &e)
{
    IconManager &icons = icons_glbl();
    // Tested before the name, so a folder called "x.csv" still gets the folder icon. The suffix
    // tests are case-sensitive: "A.CSV" ends up with the icon for other files.
    if (e.is_folder)
        return icons.folder_mini_icon();
    const QString &n = e.name;
    if (n.endsWith(QLatin1String(".csv")) || n.endsWith(QLatin1String(".parquet")) || n.endsWith(QLatin1String(".part")))
        return icons.table_mini_icon();
    if (n.endsWith(QLatin1String(".xlsx")))
        return icons.xl_mini_icon();
    if (n.endsWith(velmoracore::CoreDef::APP_FILE_TYPE))
        return icons.velmora_mini_icon;
    if (n.endsWith(QLatin1String(".ipynb")))
        return icons.notebook_mini_icon();
    if (n.endsWith(QLatin1String(".sh")))
        return icons.script_mini_icon();
    if (n.endsWith(QLatin1String(".py")))
        return icons.python_mini_icon();
    return icons.other_mini_icon();
}

QVariant VMRDirectoryTreeModel::data(const QModelIndex &index, int role) const
{
    const VMRDirectoryTreeElement *e = element_at(index);
    if (!e)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case COLUMN_INDEX_NAME:
            return e->name;
        case COLUMN_INDEX_LAST_MODIFIED:
            return e->last_modified_text;
        case COLUMN_INDEX_SIZE:
            return e->size_text;
        case COLUMN_INDEX_TOTAL_ROWS:
            // A count of 0 is shown like an unknown one, as an empty cell.
            if (!e->total_rows || *e->total_rows == 0)
                return QString();
            return (e->total_rows_estimated ? QStringLiteral("~") : QString()) + TextUtil::rows_to_text(*e->total_rows);
        default:
            return {};
        }
    case Qt::WhatsThisRole:
        // Answered for every column, so the entry can be identified from whichever cell is asked.
        return e->uuid + QStringLiteral("##") + e->key + QStringLiteral("##");
    case Qt::DecorationRole:
        if (index.column() == COLUMN_INDEX_NAME)
            return icon_for(*e);
        return {};
    default:
        return {};
    }
}

QVariant VMRDirectoryTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    return header_text(section, orientation, role,
                       {HEADER_COLUMN_NAME_TEXT, HEADER_COLUMN_LAST_MODIFIED_TEXT, HEADER_COLUMN_SIZE_TEXT,
                        HEADER_COLUMN_TOTAL_ROWS});
}

QModelIndex VMRDirectoryTreeModel::find_by_key(const QString &key) const
{
    const TreeNode *found = find_first([&](const TreeNode *node) {
        // The cast holds because this model's nodes refer to VMRDirectoryTreeElement objects only.
        return static_cast<const VMRDirectoryTreeElement *>(node->ref.get())->key == key;
    });
    return index_of(found, 0);
}

} // namespace velmora
