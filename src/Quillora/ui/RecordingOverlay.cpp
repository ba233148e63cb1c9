/*
 * Draws the dictation capsule in a frameless, always-on-top window that takes neither focus nor
 * clicks; the window is made on the first show() and kept. RecordingOverlay holds the mode and
 * level, and OverlayPanel reads them through its reference. show() and setLevel() call refresh(),
 * which repaints the panel. A level change glides over 80 ms instead of jumping. In working mode a
 * timer turns the spinner while the window is visible. On X11 a display connection of its own
 * tells whether a compositor runs, which decides whether the window is cut to the capsule's shape.
 */
#include "ui/RecordingOverlay.h"

#include <QCursor>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "text/XDisplay.h"

namespace quillora {

// The window: it paints what the overlay holds.
class OverlayPanel : public QWidget {
public:
    explicit OverlayPanel(const RecordingOverlay& overlay)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                               Qt::X11BypassWindowManagerHint),
          overlay_(overlay) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
        setWindowTitle(QStringLiteral("Quillora Recording"));
        setFixedSize(RecordingOverlay::size);

        levelAnimation_.setDuration(80);
        levelAnimation_.setEasingCurve(QEasingCurve::OutQuad);
        QObject::connect(&levelAnimation_, &QVariantAnimation::valueChanged, this,
                         [this](const QVariant& value) {
                             shownLevel_ = value.toFloat();
                             update();
                         });
        spinner_.setInterval(80);
        QObject::connect(&spinner_, &QTimer::timeout, this, [this] {
            // Twelve steps of 30 degrees make a full turn, about 0.96 s at 80 ms a step.
            spinnerAngle_ = (spinnerAngle_ + 30) % 360;
            update();
        });
    }

    // Cut to the capsule (an X shape), or a rectangle whose transparent corners a compositor
    // shows through.
    void setShaped(bool shaped) {
        if (!shaped) {
            clearMask();
            return;
        }
        QPainterPath capsule;
        const QRectF frame = QRectF(rect());
        capsule.addRoundedRect(frame, frame.height() / 2, frame.height() / 2);
        // The rounded path is flattened to a polygon because the mask is a QRegion of whole
        // pixels.
        setMask(QRegion(capsule.toFillPolygon().toPolygon()));
    }

    // The overlay's state changed: draw it again.
    void refresh(bool resetLevel) {
        // Stopping first lets a new glide start from the level shown now, not from the previous
        // target.
        levelAnimation_.stop();
        if (resetLevel) {
            // A new listening session jumps straight to the level, which show() set to 0, rather
            // than gliding down from the last session's bars.
            shownLevel_ = overlay_.level();
        } else if (overlay_.level() != shownLevel_) {
            levelAnimation_.setStartValue(shownLevel_);
            levelAnimation_.setEndValue(overlay_.level());
            levelAnimation_.start();
        }
        // The spinner runs only while the window is visible, and hideEvent stops it as well.
        if (overlay_.mode() == OverlayMode::working && isVisible()) {
            spinner_.start();
        } else {
            spinner_.stop();
        }
        update();
    }

protected:
    void hideEvent(QHideEvent*) override { spinner_.stop(); }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Source mode first sets every pixel to full transparency, since a translucent window
        // keeps no background of its own; SourceOver then blends the capsule over it.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        const QRectF frame = QRectF(rect());
        painter.setPen(Qt::NoPen);
        // 0.82 × 255 = 209.1, truncated to an alpha of 209.
        painter.setBrush(QColor(0, 0, 0, static_cast<int>(0.82 * 255)));
        painter.drawRoundedRect(frame, frame.height() / 2, frame.height() / 2);

        QFont font = painter.font();
        font.setPixelSize(13);
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        const double middle = frame.height() / 2;
        double x = 16;
        if (overlay_.mode() == OverlayMode::listening) {
            painter.setBrush(QColor(255, 59, 48));
            painter.drawEllipse(QRectF(x, middle - 4, 8, 8));
            // Layout from the left edge: the dot spans 16–24, a 10-pixel gap follows, and the
            // first bar starts at 34.
            x += 8 + 10;
            painter.setBrush(Qt::white);
            const auto heights = RecordingOverlay::barHeights(shownLevel_);
            for (double height : heights) {
                painter.drawRoundedRect(QRectF(x, middle - height / 2, 4, height), 2, 2);
                // Each bar is 4 pixels wide with a 3-pixel gap, so five bars end the run at 34 + 5
                // × 7 = 69.
                x += 4 + 3;
            }
            // The last bar's 3-pixel gap is swapped for a 10-pixel one, so the label starts at 76
            // and is 190 − 76 − 16 = 98 pixels wide.
            x += 10 - 3;
            drawLabel(painter, x, QStringLiteral("Listening"));
        } else {
            QPen pen(Qt::white, 2);
            pen.setCapStyle(Qt::RoundCap);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            // Angles are in sixteenths of a degree. The negated start turns the 270-degree arc
            // clockwise as spinnerAngle_ grows.
            painter.drawArc(QRectF(x + 1, middle - 7, 14, 14), -spinnerAngle_ * 16, 270 * 16);
            painter.setPen(Qt::NoPen);
            x += 16 + 10;
            drawLabel(painter, x, QStringLiteral("Transcribing"));
        }
    }

private:
    void drawLabel(QPainter& painter, double x, const QString& text) {
        painter.setPen(Qt::white);
        painter.drawText(QRectF(x, 0, width() - x - 16, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         text);
        painter.setPen(Qt::NoPen);
    }

    const RecordingOverlay& overlay_;
    float shownLevel_ = 0;
    QVariantAnimation levelAnimation_;
    QTimer spinner_;
    int spinnerAngle_ = 0;
};

RecordingOverlay::RecordingOverlay() = default;
RecordingOverlay::~RecordingOverlay() = default;

QWidget* RecordingOverlay::panel() const {
    return panel_.get();
}

std::array<double, 5> RecordingOverlay::barHeights(float level) {
    double loudness = 0;
    // A level of 0 or below skips log10, which has no finite value there, and leaves the bars at
    // rest.
    if (level > 0) {
        const double decibels = 20.0 * std::log10(static_cast<double>(level));
        // Example: a level of 0.01 is −40 dB, so (−40 + 60) / 40 gives 0.5, and the middle bar is
        // 1.0 × 20 × 0.5 + 5 = 15 pixels tall.
        loudness =
            std::clamp((decibels - floorDecibels) / (ceilingDecibels - floorDecibels), 0.0, 1.0);
    }
    std::array<double, 5> heights{};
    for (std::size_t i = 0; i < weights.size(); ++i) {
        heights[i] = weights[i] * 20.0 * loudness + 5.0;
    }
    return heights;
}

QPoint RecordingOverlay::placement(const QRect& availableGeometry) {
    // Example: on a free area of (0, 0, 1920, 1040), x = 960 − 95 = 865 and y = 1040 − 36 − 44 =
    // 960.
    const int x = availableGeometry.x() + availableGeometry.width() / 2 - size.width() / 2;
    const int y = availableGeometry.y() + availableGeometry.height() - 36 - size.height();
    return {x, y};
}

void RecordingOverlay::show(OverlayMode mode) {
    mode_ = mode;
    if (mode == OverlayMode::listening) {
        level_ = 0;
    }
    if (!panel_) {
        panel_ = std::make_unique<OverlayPanel>(*this);
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            // The connection is opened only once, together with the panel. Off xcb, or when
            // openDisplay gives nothing, display_ stays empty and the window is never shaped.
            display_ = detail::openDisplay();
        }
    }
    // Without a compositor the see-through corners would show black: the window is cut to the
    // capsule's shape instead. Asked at each show, as a compositor may come and go.
    panel_->setShaped(display_ && !detail::compositingManagerRunning(display_.get()));
    // The window is moved before it shows, so it appears directly on the screen under the pointer.
    position();
    panel_->show();
    panel_->raise();
    // refresh() runs after show(), because the spinner starts only when the panel is already
    // visible.
    panel_->refresh(mode == OverlayMode::listening);
}

void RecordingOverlay::hide() {
    if (panel_) {
        panel_->hide();
    }
}

void RecordingOverlay::setLevel(float level) {
    level_ = level;
    // While the window is hidden only level_ changes; the next listening show() resets it anyway.
    if (panel_ && panel_->isVisible()) {
        panel_->refresh(false);
    }
}

void RecordingOverlay::position() {
    const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    // With no screen at all the window keeps its last position.
    if (!screen) {
        return;
    }
    panel_->move(placement(screen->availableGeometry()));
}

}  // namespace quillora
