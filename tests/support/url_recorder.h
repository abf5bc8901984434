#pragma once

// Takes the place of the web browser while it lives: every http and https address the
// application asks the desktop to open is recorded instead. List this header among a test's
// sources so that moc sees it.
#include <QDesktopServices>
#include <QObject>
#include <QStringList>
#include <QUrl>

namespace velmora::test {

class UrlRecorder : public QObject {
    Q_OBJECT
public:
    QStringList opened;

    UrlRecorder()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    ~UrlRecorder() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }

public Q_SLOTS:
    void open(const QUrl &url) { opened << url.toString(); }
};

} // namespace velmora::test
