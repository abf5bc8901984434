#pragma once

#include <QString>

class QWidget;

namespace velmora {

// What the box says when the desktop could not open path.
QString could_not_open_text(const QString &path);

// Hands a file to the desktop's default program (a file that would run when opened opens its
// folder instead). When the hand-over is refused at once, or the opener ends later with an
// error (xdg-open with no program for the file's kind), the user is told in one error box over
// parent (parentless when parent has gone meanwhile), with what the opener said in the
// details. True when the file was handed over. UI thread only.
bool open_document_or_tell(QWidget *parent, const QString &path);

} // namespace velmora
