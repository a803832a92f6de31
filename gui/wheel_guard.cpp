#include "gui/wheel_guard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace tw {

namespace {

bool is_guarded(const QWidget *widget) {
    if (qobject_cast<const QComboBox *>(widget) || qobject_cast<const QAbstractSpinBox *>(widget))
        return true;
    // Scroll bars are sliders too, and they are meant for the wheel.
    return qobject_cast<const QAbstractSlider *>(widget) &&
           !qobject_cast<const QScrollBar *>(widget);
}

// The scrolling form a control sits in, if any.
QAbstractScrollArea *scrolling_ancestor(QWidget *widget) {
    for (QWidget *w = widget->parentWidget(); w != nullptr; w = w->parentWidget()) {
        if (w->isWindow())
            return nullptr;
        if (auto *area = qobject_cast<QAbstractScrollArea *>(w))
            return area;
    }
    return nullptr;
}

class WheelGuard : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        auto *widget = qobject_cast<QWidget *>(watched);
        if (widget == nullptr || !is_guarded(widget))
            return false;
        if (event->type() == QEvent::Polish) {
            // The wheel must not give them the focus either.
            if (widget->focusPolicy() == Qt::WheelFocus)
                widget->setFocusPolicy(Qt::StrongFocus);
            return false;
        }
        if (event->type() != QEvent::Wheel || widget->hasFocus())
            return false;
        QAbstractScrollArea *area = scrolling_ancestor(widget);
        if (area == nullptr)
            return false;
        auto *wheel = static_cast<QWheelEvent *>(event);
        QScrollBar *bar =
            wheel->angleDelta().y() != 0 ? area->verticalScrollBar() : area->horizontalScrollBar();
        QWheelEvent forwarded(bar->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(),
                              wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                              wheel->modifiers(), wheel->phase(), wheel->inverted(),
                              wheel->source());
        QCoreApplication::sendEvent(bar, &forwarded);
        return true; // the control keeps its value
    }
};

} // namespace

void wheel_guard_install() {
    static WheelGuard *guard = nullptr;
    if (guard != nullptr || qApp == nullptr)
        return;
    guard = new WheelGuard(qApp);
    qApp->installEventFilter(guard);
}

} // namespace tw
