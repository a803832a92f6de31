#include "gui/main_window.h"

#include "gui/main_window_internal.h"
#include "gui/single_instance.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <cerrno>

namespace tw {

// ---- Start ----

void MainWindow::start(const StartOptions &options) {
    started_ = true;
    build_tray();
    if (!options.login)
        show();
    refresh();
    if (options.import_check && !library_.read_only) {
        start_job(JobKind::ImportRecover, kImportRecoverId, false,
                  [backend = backend_](Activity *a, JobResult *r) {
                      const std::string args[] = {"import-recover"};
                      r->rc = backend.run(&a->ctx, std::span<const std::string>(args),
                                          std::span<const uint8_t>(), &r->out);
                  });
    }
    show_library_load_message();
    poll_thread_ = std::thread([this]() { poll_loop(); });
    open_paths(options.paths);
    if (options.login)
        start_sign_in_mounting();
}

void MainWindow::show_library_load_message() {
    if (library_.state == LibraryLoadState::Loaded)
        return;
    const QString reason = library_.state == LibraryLoadState::TooNew
                               ? tr("This library needs a newer Tarnwick version.")
                               : tr("The library file could not be read.");
    show_error(tr("Library Could Not Be Opened"),
               reason + QStringLiteral("\n\n") + tr("Your library file has been left unchanged."));
}

void MainWindow::show_message(const QString &title, const QString &text) {
    message_sink_(title, text);
}

void MainWindow::show_error(const QString &title, const QString &text) {
    message_is_error_ = true;
    message_sink_(title, text);
    message_is_error_ = false;
}

void MainWindow::set_poll_may_start(bool may_start) {
    std::lock_guard lock(poll_mutex_);
    poll_may_start_ = may_start;
}

void MainWindow::open_paths(const std::vector<std::string> &paths) {
    if (paths.empty())
        return;
    if (library_.read_only)
        return;
    QString last;
    bool changed = false;
    for (const std::string &given : paths) {
        JsonValue *entry = nullptr;
        bool added = false;
        const int rc = library_open_path(&library_, given, &entry, &added);
        if (rc == -EISDIR || rc == -EINVAL || rc != 0)
            continue;
        changed = true;
        last = qs(entry_id(entry));
        if (added)
            inspect_entry(entry_id(entry));
    }
    if (!changed)
        return;
    save_library();
    if (!last.isEmpty())
        select_entry(last);
    refresh();
}

void MainWindow::handle_hand_off(uint32_t identifier, const QByteArray &data, bool *accepted) {
    if (identifier == kHandOffSignIn) {
        *accepted = true;
        QTimer::singleShot(0, this, &MainWindow::start_sign_in_mounting);
        return;
    }
    if (identifier != kHandOffPaths)
        return;
    std::vector<std::string> paths;
    if (!hand_off_decode_paths(data, &paths))
        return;
    *accepted = true;
    // Answered first: opening may show messages, and the other start waits.
    QTimer::singleShot(0, this, [this, paths]() {
        open_paths(paths);
        showNormal();
        raise();
        activateWindow();
    });
}

void MainWindow::closeEvent(QCloseEvent *event) {
    if (quitting_ && (activities_.empty() || quit_when_idle_)) {
        event->accept();
        return;
    }
    event->ignore();
    if (tray_ != nullptr && tray_->isVisible()) {
        hide();
        return;
    }
    // Without a notification area the window is the only way back: it
    // quits when nothing is mounted and otherwise only minimises.
    bool mounted = false;
    for (const JsonValue *s = json_first(sessions_); s != nullptr; s = json_next(s))
        mounted = true;
    if (mounted) {
        showMinimized();
    } else if (activities_.empty()) {
        quitting_ = true;
        event->accept();
        QCoreApplication::quit();
    } else {
        // Asks about the running operations once this close is over.
        QTimer::singleShot(0, this, &MainWindow::request_quit);
    }
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event) {
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event) {
    std::vector<std::string> paths;
    for (const QUrl &url : event->mimeData()->urls())
        if (url.isLocalFile() && paths.size() < kHandOffPathLimit)
            paths.push_back(url.toLocalFile().toStdString());
    event->acceptProposedAction();
    open_paths(paths);
}

} // namespace tw
