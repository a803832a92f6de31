#include "gui/text_viewer.h"

#include "platform/folders.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace tw {

void text_viewer_show(QWidget *parent, const QString &title, const QString &text) {
    QWidget *owner = parent != nullptr ? parent->window() : nullptr;
    if (owner != nullptr)
        for (QDialog *open : owner->findChildren<QDialog *>(QStringLiteral("textViewer")))
            if (open->windowTitle() == title) {
                open->show();
                open->raise();
                open->activateWindow();
                return;
            }
    auto *viewer = new QDialog(owner);
    viewer->setObjectName(QStringLiteral("textViewer"));
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->setWindowTitle(title);
    auto *layout = new QVBoxLayout(viewer);
    auto *page = new QPlainTextEdit(viewer);
    page->setObjectName(QStringLiteral("text"));
    page->setReadOnly(true);
    page->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The documents are laid out in columns of a fixed-width font.
    page->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    page->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    page->setPlainText(text);
    layout->addWidget(page, 1);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, viewer);
    QObject::connect(buttons, &QDialogButtonBox::rejected, viewer, &QDialog::close);
    layout->addWidget(buttons);
    // Room for 80 columns, within the screen.
    const int columns = page->fontMetrics().horizontalAdvance(QString(82, u'M'));
    QSize size(columns + 60, 640);
    if (const QScreen *screen = viewer->screen())
        size = size.boundedTo(screen->availableGeometry().size() * 9 / 10);
    viewer->resize(size);
    viewer->show();
}

QString important_information_text() {
    std::string program;
    // The programs live in PREFIX/lib/tarnwick; the documents in
    // PREFIX/share/doc/tarnwick.
    if (program_file_path("../../share/doc/tarnwick/IMPORTANT-INFORMATION.txt", &program) == 0) {
        QFile installed(QString::fromStdString(program));
        if (installed.open(QIODevice::ReadOnly))
            return QString::fromUtf8(installed.readAll());
    }
    QFile built(QStringLiteral(":/doc/IMPORTANT-INFORMATION.txt"));
    if (built.open(QIODevice::ReadOnly))
        return QString::fromUtf8(built.readAll());
    return QString();
}

} // namespace tw
