#include "gui/main_window.h"

#include "gui/main_window_internal.h"
#include "gui/text_viewer.h"
#include "platform/folders.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>

namespace tw {

// ---- Help, documents and the file manager ----

void MainWindow::show_important_information() {
    const QString text = important_information_text();
    if (text.isEmpty()) {
        show_error(tr("Document Not Found"),
                   tr("The Important Information document is missing from this installation."));
        return;
    }
    text_viewer_show(this, tr("Important Information and Licenses"), text);
}

void MainWindow::show_manual() {
    // The manual page as installed beside the program, else wherever man
    // finds it; rendered as plain text for the viewer.
    QStringList args;
    std::string page;
    if (program_file_path("../../share/man/man1/tarnwick.1.gz", &page) == 0 &&
        QFileInfo::exists(qs(page)))
        args << QStringLiteral("-l") << qs(page);
    else
        args << QStringLiteral("tarnwick");
    auto *man = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    env.insert(QStringLiteral("MANPAGER"), QStringLiteral("cat"));
    env.insert(QStringLiteral("PAGER"), QStringLiteral("cat"));
    env.remove(QStringLiteral("MAN_KEEP_FORMATTING"));
    man->setProcessEnvironment(env);
    connect(man, &QProcess::finished, this, [this, man](int code, QProcess::ExitStatus status) {
        man->deleteLater();
        // Overstrikes for bold and underline (groff's old style) removed.
        QString text = QString::fromLocal8Bit(man->readAllStandardOutput());
        text.remove(QRegularExpression(QStringLiteral(".\\x08")));
        if (status != QProcess::NormalExit || code != 0 || text.trimmed().isEmpty()) {
            show_error(tr("Manual Not Found"),
                       tr("The manual page tarnwick(1) is not installed. The README of the "
                          "source tree describes the same commands."));
            return;
        }
        text_viewer_show(this, tr("Tarnwick Manual"), text);
    });
    connect(man, &QProcess::errorOccurred, this, [this, man](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        man->deleteLater();
        show_error(tr("Manual Not Found"),
                   tr("The manual page tarnwick(1) is not installed. The README of the source "
                      "tree describes the same commands."));
    });
    man->start(QStringLiteral("man"), args);
}

void MainWindow::show_about() {
    QDialog about(this);
    about.setObjectName(QStringLiteral("about"));
    about.setWindowTitle(tr("About Tarnwick"));
    auto *layout = new QVBoxLayout(&about);
    auto *name = new QLabel(QStringLiteral("Tarnwick Pro"), &about);
    QFont big = name->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.4);
    name->setFont(big);
    layout->addWidget(name);
    auto *version = new QLabel(tr("Version %1").arg(QStringLiteral(TW_VERSION_TEXT)), &about);
    version->setObjectName(QStringLiteral("version"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(version);
    auto *build = new QLabel(tr("Built %1 with Qt %2; running on Qt %3.")
                                 .arg(QStringLiteral(__DATE__), QStringLiteral(QT_VERSION_STR),
                                      QString::fromLatin1(qVersion())),
                             &about);
    build->setObjectName(QStringLiteral("build"));
    build->setWordWrap(true);
    build->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(build);
    auto *summary = new QLabel(
        tr("Encrypted containers for whole disk images, mounted as drives on this computer."),
        &about);
    summary->setWordWrap(true);
    layout->addWidget(summary);
    auto *licenses = new QLabel(
        tr("Tarnwick is built on OpenSSL, libsodium, LZ4, libiscsi, FUSE, util-linux, systemd, "
           "libsecret, libseccomp, Qt and zxcvbn, each under its own license. Important "
           "Information and Licenses lists them."),
        &about);
    licenses->setObjectName(QStringLiteral("licenses"));
    licenses->setWordWrap(true);
    layout->addWidget(licenses);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, &about);
    QPushButton *more =
        buttons->addButton(tr("Important Information and Licenses"), QDialogButtonBox::ActionRole);
    connect(more, &QPushButton::clicked, this, &MainWindow::show_important_information);
    connect(buttons, &QDialogButtonBox::rejected, &about, &QDialog::reject);
    layout->addWidget(buttons);
    about.setMinimumWidth(
        std::max(460, about.fontMetrics().horizontalAdvance(about.windowTitle()) + 160));
    if (about_hook_) {
        about.show();
        about_hook_(&about);
        return;
    }
    about.exec();
}

void MainWindow::open_in_file_manager(const QString &path) {
    // The desktop's file manager through its D-Bus interface, then the
    // desktop's handler for folders (xdg-open); when neither opens it the
    // user is told where it is.
    const QString url = QUrl::fromLocalFile(path).toString();
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowFolders"));
    call << QStringList{url} << QString();
    QDBusConnection bus = QDBusConnection::sessionBus();
    auto fallback = [this, path]() {
        auto *opener = new QProcess(this);
        connect(opener, &QProcess::finished, this,
                [this, opener, path](int code, QProcess::ExitStatus status) {
                    opener->deleteLater();
                    if (status != QProcess::NormalExit || code != 0)
                        no_file_manager(path);
                });
        connect(opener, &QProcess::errorOccurred, this,
                [this, opener, path](QProcess::ProcessError error) {
                    if (error != QProcess::FailedToStart)
                        return;
                    opener->deleteLater();
                    no_file_manager(path);
                });
        opener->start(QStringLiteral("xdg-open"), {path});
    };
    if (!bus.isConnected()) {
        fallback();
        return;
    }
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [watcher, fallback](QDBusPendingCallWatcher *) {
                watcher->deleteLater();
                if (watcher->isError())
                    fallback();
            });
}

void MainWindow::no_file_manager(const QString &path) {
    show_error(
        tr("No File Manager"),
        tr("No file manager could open %1. Open it in your file manager or a terminal.").arg(path));
}

} // namespace tw
