#pragma once

// A style that records the texts it paints, to see what a widget shows (a header's labels cut
// or whole):
//   auto style = std::make_unique<PaintedTexts>();
//   header->setStyle(style.get()); header->grab(); header->setStyle(nullptr);

#include <QProxyStyle>
#include <QStringList>

namespace velmoratest {

class PaintedTexts : public QProxyStyle {
public:
    mutable QStringList texts;
    void drawItemText(QPainter *painter, const QRect &rect, int flags, const QPalette &pal, bool enabled,
                      const QString &text, QPalette::ColorRole role) const override
    {
        texts << text;
        QProxyStyle::drawItemText(painter, rect, flags, pal, enabled, text, role);
    }
};

} // namespace velmoratest
