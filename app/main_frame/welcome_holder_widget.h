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

    // Lays the five feature columns out to fit a page of `size`: five side by side, narrowed
    // down to MIN_CARD_WIDTH where the page is narrower than the wide box, then in as many
    // columns as the width holds; a short page takes the box's spare height. So the page fits
    // the window without scrolling sideways, and on a small screen without scrolling at all.
    void fit_size(QSize size);
    int feature_columns() const { return m_columns; }
    static constexpr int MIN_CARD_WIDTH = 150;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void scroll_when_small();
    void set_card_width(int width);

    QList<QWidget *> m_features;    // the five columns, in the form's order
    QWidget *m_features_grid = nullptr; // holds them when fewer than five fit side by side
    QSize m_wide_contents_size;     // the centre box with five columns of full cards
    int m_wide_holder_width = 0;    // the row of five full cards
    int m_full_card_width = 0;
    int m_columns = 5;

public:

    static const QString DARK_BACKGROUND_STYLE_SHEET;
    static const QString DARK_BUTTON_STYLE_SHEET;
};

} // namespace velmora
