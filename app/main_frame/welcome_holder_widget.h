#pragma once

#include "forms/greeting_form/greeting_form.h"

#include <QList>
#include <QWidget>

namespace velmora {

// The welcome page: the greeting form on a widget of its own, in the light or the dark look
// chosen at construction. The start button stays hidden until the main window reveals it.
class WelcomeHolderWidget : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeHolderWidget(QWidget *parent, bool is_dark_mode = false);

    // Larger, lighter fonts for the captions (+6), descriptions (+2), the loading line and the
    // start button (+6 each); weight 200 dark, 300 light.
    void adjust_fonts();
    // Makes the descriptions tall enough for their wrapped text in the fonts they have now, all
    // five alike so the columns stay aligned, and the boxes around them taller to match.
    void fit_texts();

    bool is_dark_mode = false;
    Ui_GreetingForm ui;

    // Lays the five feature columns out in as many columns as `width` holds (five on a wide
    // page, down to one), so the page fits the window without scrolling sideways.
    void fit_width(int width);
    int feature_columns() const { return m_columns; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void scroll_when_small();

    QList<QWidget *> m_features;    // the five columns, in the form's order
    QWidget *m_features_grid = nullptr; // holds them when fewer than five fit side by side
    QSize m_wide_contents_size;     // the centre box with five columns
    int m_columns = 5;

public:

    static const QString DARK_BACKGROUND_STYLE_SHEET;
    static const QString DARK_BUTTON_STYLE_SHEET;
};

} // namespace velmora
