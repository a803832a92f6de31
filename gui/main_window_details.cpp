#include "gui/main_window.h"

#include "gui/engine_texts.h"
#include "gui/main_window_internal.h"

#include <QAction>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace tw {

void MainWindow::rebuild_details() {
    const JsonValue *e = selected_entry();
    const Activity *activity = e != nullptr ? activity_for_entry(entry_id(e)) : nullptr;
    const JsonValue *session = e != nullptr ? session_for_path(entry_path(e)) : nullptr;
    const QString signature = details_signature(e, session, activity);
    if (details_progress_ != nullptr && activity != nullptr) {
        details_progress_->setRange(0, activity->fraction < 0 ? 0 : 1000);
        details_progress_->setValue(
            activity->fraction < 0 ? 0 : static_cast<int>(activity->fraction * 1000));
    }
    if (signature == details_signature_)
        return;
    details_signature_ = signature;

    // Rebuilt from scratch: the pane is small and changes rarely.
    auto *scroll = static_cast<QScrollArea *>(details_pane_);
    if (QWidget *old = scroll->takeWidget())
        old->deleteLater(); // its buttons may be running the click that got here
    details_ = new QWidget();
    details_layout_ = new QVBoxLayout(details_);
    details_progress_ = nullptr;
    details_cancel_ = nullptr;
    scroll->setWidget(details_);

    if (e == nullptr) {
        details_heading(tr("Select a Container"), 1.3);
        details_note(tr("Its details and available actions appear here."));
        details_layout_->addStretch(1);
        return;
    }
    details_heading(qs(entry_file_name(e)), 1.3)
        ->setTextInteractionFlags(Qt::TextSelectableByMouse);
    details_note(status_text(e));
    if (activity != nullptr)
        add_details_progress(activity);
    add_details_actions(e, session, activity);
    add_details_notices(e, session);
    add_details_facts(e, session);
    details_heading(tr("Mount Preferences"), 1.0);
    details_layout_->addWidget(dialog_mount_preferences(details_, shell_, e, session));
    add_details_location(e);
    add_details_footer(e, session, activity);
    fit_details_width();
}

QString MainWindow::details_signature(const JsonValue *e, const JsonValue *session,
                                      const Activity *activity) const {
    char *entry_text = e != nullptr ? json_serialize(e) : nullptr;
    char *session_text = session != nullptr ? json_serialize(session) : nullptr;
    auto saved = e != nullptr ? saved_answers_.find(entry_id(e)) : saved_answers_.end();
    const QString signature =
        QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
            .arg(qs(entry_text != nullptr ? entry_text : ""),
                 qs(session_text != nullptr ? session_text : ""),
                 activity != nullptr ? activity->text : QString())
            .arg(activity != nullptr && activity->cancellable ? 1 : 0)
            .arg(activity != nullptr && activity->ctx.cancel_requested.load() ? 1 : 0)
            .arg(library_.read_only ? 1 : 0)
            .arg(saved != saved_answers_.end() ? saved->second : 2);
    json_free_text(entry_text);
    json_free_text(session_text);
    return signature;
}

QLabel *MainWindow::details_heading(const QString &text, double scale) {
    // Sections stand apart from what precedes them.
    if (details_layout_->count() > 0)
        details_layout_->addSpacing(10);
    auto *label = new QLabel(text, details_);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    label->setWordWrap(true);
    details_layout_->addWidget(label);
    return label;
}

QLabel *MainWindow::details_note(const QString &text) {
    auto *label = new QLabel(text, details_);
    label->setWordWrap(true);
    details_layout_->addWidget(label);
    return label;
}

void MainWindow::add_details_progress(const Activity *activity) {
    auto *row = new QHBoxLayout();
    details_progress_ = new QProgressBar(details_);
    details_progress_->setTextVisible(false);
    details_progress_->setRange(0, activity->fraction < 0 ? 0 : 1000);
    details_progress_->setValue(
        activity->fraction < 0 ? 0 : static_cast<int>(activity->fraction * 1000));
    row->addWidget(details_progress_, 1);
    const bool cancelling = activity->ctx.cancel_requested.load();
    details_cancel_ = new QPushButton(cancelling ? tr("Cancelling") : tr("Cancel"), details_);
    details_cancel_->setEnabled(activity->cancellable && !cancelling);
    const int activity_id = activity->id;
    connect(details_cancel_, &QPushButton::clicked, this,
            [this, activity_id]() { cancel_activity(activity_id); });
    row->addWidget(details_cancel_);
    details_layout_->addLayout(row);
}

// Mount or unmount (dismiss, retry), and the mounted files.
void MainWindow::add_details_actions(const JsonValue *e, const JsonValue *session,
                                     const Activity *activity) {
    const std::string id = entry_id(e);
    auto *actions = new QHBoxLayout();
    const QString phase =
        session != nullptr ? qs(json_get_string(session, session_wire::kPhase, "")) : QString();
    if (session == nullptr) {
        auto *mount = new QPushButton(tr("Mount…"), details_);
        mount->setEnabled(entry_allows(e, OperationKind::Mount));
        connect(mount, &QPushButton::clicked, this,
                [this]() { run_operation(OperationKind::Mount); });
        actions->addWidget(mount);
    } else {
        auto *action =
            new QPushButton(phase == session_wire::kPhaseMounted       ? tr("Unmount")
                            : phase == session_wire::kPhaseWriteFailed ? tr("Dismiss Write Error")
                                                                       : tr("Retry Cleanup"),
                            details_);
        action->setEnabled(activity == nullptr && !quitting_);
        connect(action, &QPushButton::clicked, this, [this, id]() {
            if (const JsonValue *entry = entry_by_id(id))
                unmount_entry(entry);
        });
        actions->addWidget(action);
    }
    auto *open = new QPushButton(tr("Open in File Manager"), details_);
    open->setObjectName(QStringLiteral("openMounted"));
    open->setEnabled(phase == session_wire::kPhaseMounted);
    const QString mount_point = session != nullptr
                                    ? qs(json_get_string(session, session_wire::kMountPoint, ""))
                                    : QString();
    connect(open, &QPushButton::clicked, this, [this, mount_point]() { open_sink_(mount_point); });
    actions->addWidget(open);
    actions->addStretch(1);
    details_layout_->addLayout(actions);
}

// The last failure and what an unfinished write or conversion asks for.
void MainWindow::add_details_notices(const JsonValue *e, const JsonValue *session) {
    const QString error =
        session != nullptr && json_has(session, session_wire::kMessage, JsonKind::String)
            ? engine_text(json_get_string(session, session_wire::kMessage, ""))
            : engine_text(json_get_string(e, library_file::kLastError, ""));
    if (!error.isEmpty())
        details_note(error)->setStyleSheet(QStringLiteral("color: #b3261e;"));
    if (session != nullptr && json_has(session, session_wire::kIdleMessage, JsonKind::String))
        details_note(qs(json_get_string(session, session_wire::kIdleMessage, "")));
    if (entry_info_flag(e, engine_wire::kRecoveryRequired)) {
        QString notice;
        if (entry_info_flag(e, engine_wire::kWriteSessionRecovery))
            notice = tr("An unfinished write session was detected. Mount the container read-only "
                        "to copy files, or use Check and Repair before writing to it.");
        else if (entry_info_flag(e, engine_wire::kRecoveryCopyAvailable))
            notice = tr("A recovery checkpoint is damaged. Create a verified encrypted copy "
                        "before mounting. The original stays unchanged.");
        else
            notice = tr("An unfinished conversion was detected. Keep the container and its "
                        "recovery files together. Checking and export are blocked.");
        details_note(notice)->setStyleSheet(QStringLiteral("color: #8a5a00;"));
    }
}

// Container Details: where it is mounted, sizes, compression, cipher,
// filesystem and the last check.
void MainWindow::add_details_facts(const JsonValue *e, const JsonValue *session) {
    const JsonValue *info = entry_info(e);
    const QString phase =
        session != nullptr ? qs(json_get_string(session, session_wire::kPhase, "")) : QString();
    const QString mount_point = session != nullptr
                                    ? qs(json_get_string(session, session_wire::kMountPoint, ""))
                                    : QString();
    details_heading(tr("Container Details"), 1.0);
    auto *form = new QFormLayout();
    form->setLabelAlignment(Qt::AlignLeft);
    if (phase == session_wire::kPhaseMounted && !mount_point.isEmpty()) {
        auto *where = new QLabel(mount_point, details_);
        where->setObjectName(QStringLiteral("mountPoint"));
        where->setWordWrap(true);
        where->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        form->addRow(tr("Mount Point"), where);
    }
    const QString none = QStringLiteral("—");
    const int64_t size = json_get_int(info, engine_wire::kSize, -1);
    const int64_t used = json_get_int(info, engine_wire::kAllocatedSize, -1);
    form->addRow(tr("Size"), new QLabel(size >= 0 ? byte_size_text(size) : none, details_));
    form->addRow(tr("Storage Used"), new QLabel(used >= 0 ? byte_size_text(used) : none, details_));
    const QString compression = qs(json_get_string(info, engine_wire::kCompression, ""));
    form->addRow(
        tr("Compression"),
        new QLabel(compression == engine_wire::kCompressionFast ? tr("Fast (LZ4)") : tr("Off"),
                   details_));
    form->addRow(
        tr("Encryption Algorithm"),
        new QLabel(info != nullptr ? qs(json_get_string(info, engine_wire::kCipher, "")) : none,
                   details_));
    const QString filesystem = filesystem_name(info);
    form->addRow(tr("Filesystem"), new QLabel(filesystem.isEmpty() ? none : filesystem, details_));
    if (!filesystem.isEmpty() &&
        filesystem != qs(json_get_string(info, engine_wire::kFilesystem, ""))) {
        // The probe's own line: what the check found, word for word.
        auto *check = new QLabel(qs(json_get_string(info, engine_wire::kFilesystem, "")), details_);
        check->setObjectName(QStringLiteral("checkLine"));
        check->setWordWrap(true);
        check->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(tr("Check"), check);
    }
    const int64_t checked = json_get_int(e, library_file::kLastChecked, -1);
    form->addRow(tr("Last Checked"),
                 new QLabel(checked >= 0 ? QLocale().toString(QDateTime::fromSecsSinceEpoch(
                                                                  checked + library_file::kEpoch),
                                                              QLocale::ShortFormat)
                                         : none,
                            details_));
    details_layout_->addLayout(form);
}

// Location: the path, the file manager, and Locate… for a moved container.
void MainWindow::add_details_location(const JsonValue *e) {
    const std::string id = entry_id(e);
    details_heading(tr("Location"), 1.0);
    auto *location = details_note(qs(entry_path(e)));
    location->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *location_row = new QHBoxLayout();
    auto *show = new QPushButton(tr("Show in File Manager"), details_);
    connect(show, &QPushButton::clicked, show_action_, &QAction::trigger);
    location_row->addWidget(show);
    auto *locate = new QPushButton(tr("Locate…"), details_);
    locate->setEnabled(entry_is_free(e));
    connect(locate, &QPushButton::clicked, this, [this, id]() { locate_entry(id); });
    location_row->addWidget(locate);
    location_row->addStretch(1);
    details_layout_->addLayout(location_row);
}

void MainWindow::locate_entry(const std::string &id) {
    JsonValue *entry = entry_by_id(id);
    if (entry == nullptr)
        return;
    const QString chosen = QFileDialog::getOpenFileName(
        this, tr("Locate…"), QFileInfo(qs(entry_path(entry))).absolutePath(),
        tr("ZCX containers (*.zcx);;All files (*)"));
    entry = entry_by_id(id);
    if (chosen.isEmpty() || entry == nullptr)
        return;
    std::string path;
    if (library_final_path(chosen.toStdString(), &path) != 0)
        return;
    if (JsonValue *other = library_find_path(&library_, path); other != nullptr && other != entry) {
        select_entry(qs(entry_id(other)));
        return;
    }
    json_set_string(entry, library_file::kPath, path.c_str());
    json_remove(entry, library_file::kInfo);
    save_library();
    inspect_entry(id);
    refresh();
}

// Favorite, Remove from Library, and the note about mounts.
void MainWindow::add_details_footer(const JsonValue *e, const JsonValue *session,
                                    const Activity *activity) {
    const std::string id = entry_id(e);
    auto *bottom = new QHBoxLayout();
    auto *favorite =
        new QPushButton(json_get_bool(e, library_file::kFavorite, false) ? tr("Remove Favorite")
                                                                         : tr("Add Favorite"),
                        details_);
    favorite->setEnabled(!library_.read_only);
    connect(favorite, &QPushButton::clicked, this, [this, id]() {
        if (const JsonValue *entry = entry_by_id(id))
            toggle_favorite(entry);
    });
    bottom->addWidget(favorite);
    auto *remove = new QPushButton(tr("Remove from Library"), details_);
    remove->setEnabled(!library_.read_only && session == nullptr && activity == nullptr);
    connect(remove, &QPushButton::clicked, this, [this, id]() {
        if (const JsonValue *entry = entry_by_id(id))
            remove_entry(entry);
    });
    bottom->addWidget(remove);
    bottom->addStretch(1);
    details_layout_->addLayout(bottom);
    details_note(tr("Mounts open in the file manager. Closing Tarnwick keeps them mounted; use "
                    "Unmount when finished."))
        ->setStyleSheet(QStringLiteral("color: palette(mid);"));
    details_layout_->addStretch(1);
}

void MainWindow::fit_details_width() {
    // The pane never scrolls sideways: it is at least as wide as its widest
    // row of buttons needs (in every language), and the texts wrap to that.
    // Measured once the new rows are polished and laid out.
    auto *scroll = static_cast<QScrollArea *>(details_pane_);
    QTimer::singleShot(0, this, [this, scroll]() {
        if (details_ == nullptr || scroll->widget() != details_)
            return;
        const int around =
            std::max(scroll->width() - scroll->viewport()->width(),
                     scroll->verticalScrollBar()->sizeHint().width() + 2 * scroll->frameWidth());
        scroll->setMinimumWidth(std::max(300, details_->minimumSizeHint().width() + around));
    });
}

} // namespace tw
