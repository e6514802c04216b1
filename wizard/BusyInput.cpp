/*
 * While a BusyInput lives, an application-wide event filter swallows mouse, key, wheel, touch and
 * context-menu events for one window and the wait cursor shows; its destructor undoes both.
 */
#include "BusyInput.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace wizard {

BusyInput::BusyInput(QWidget* window)
    : m_window(window)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    qApp->installEventFilter(this);
}

BusyInput::~BusyInput()
{
    qApp->removeEventFilter(this);
    QApplication::restoreOverrideCursor();
}

bool BusyInput::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
        const auto* widget = qobject_cast<QWidget*>(watched);
        // Child widgets are matched through their top-level window; other windows keep their
        // input, as do watched objects that are not widgets.
        return widget && widget->window() == m_window;
    }
    default:
        return false;
    }
}

} // namespace wizard
