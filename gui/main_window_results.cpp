#include "gui/main_window.h"

#include "gui/engine_texts.h"
#include "gui/main_window_internal.h"
#include "platform/folders.h"

#include <iterator>

namespace tw {

namespace {

// Where interrupted imports keep their records, for the user to review.
QString import_staging_folder() {
    std::string folder;
    if (user_folder("import-staging", &folder) != 0)
        return QStringLiteral("~/.local/share/Tarnwick/import-staging");
    return qs(folder);
}

QString import_records_kept_text() {
    return MainWindow::tr("Some records of interrupted imports were kept because the files "
                          "they name failed a safety check. Review %1 before you delete "
                          "anything there.")
        .arg(import_staging_folder());
}

// Where the result of a file operation is shown: its new file, else the
// container.
QString result_path(const Activity *a) {
    return qs(a->output.empty() ? a->path : a->output);
}

// The sessions a mount or an unmount answered with (an empty list when the
// answer has none).
JsonValue *session_list(const JsonValue *result) {
    return result != nullptr && result->kind == JsonKind::Array ? json_clone(result)
                                                                : json_new(JsonKind::Array);
}

// What Check and Repair tells: the verdict, the filesystem and fsck's
// status, a failure to record the outcome, and the end of fsck's output.
QString repair_report_text(const JsonValue *report) {
    const bool clean = json_get_bool(report, session_wire::kRepairClean, false);
    QString error = qs(json_get_string(report, session_wire::kMarkerError, ""));
    if (error.isEmpty())
        error = qs(json_get_string(report, session_wire::kRepairError, ""));
    const QString verdict =
        !clean ? MainWindow::tr("fsck could not fix every problem. Copy your files off with a "
                                "read-only mount, then create a new container.")
        : error.isEmpty()
            ? MainWindow::tr("fsck found no problems left on this volume. Write access is "
                             "available again.")
            : MainWindow::tr("fsck found no problems left on this volume.");
    // The last 13 lines of the tool's output are enough to see why.
    QStringList lines = qs(json_get_string(report, session_wire::kRepairOutput, "")).split(u'\n');
    while (!lines.isEmpty() && lines.front().isEmpty())
        lines.removeFirst();
    while (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    if (lines.size() > 13)
        lines = lines.mid(lines.size() - 13);
    QString filesystem = qs(json_get_string(report, session_wire::kFilesystem, ""));
    if (filesystem.isEmpty())
        filesystem = QStringLiteral("?");
    const QString text = verdict + u'\n' +
                         MainWindow::tr("%1, fsck %2")
                             .arg(filesystem)
                             .arg(json_get_int(report, session_wire::kRepairStatus, -1)) +
                         QStringLiteral("\n\n") +
                         (error.isEmpty() ? QString() : error + QStringLiteral("\n\n")) +
                         lines.join(u'\n');
    return text.trimmed();
}

} // namespace

// ---- Results ----

void MainWindow::apply_status(const JsonValue *status) {
    json_free(sessions_);
    const JsonValue *sessions = json_get(status, session_wire::kSessions);
    sessions_ = sessions != nullptr && sessions->kind == JsonKind::Array
                    ? json_clone(sessions)
                    : json_new(JsonKind::Array);
    service_reached_ = true;
    service_update_available_ = json_get_bool(status, kStatusUpdateAvailable, false);
    can_restart_service_ = json_get_bool(status, kStatusCanRestartService, false);
    QStringList warnings;
    for (const JsonValue *w = json_first(json_get(status, session_wire::kWarnings)); w != nullptr;
         w = json_next(w))
        if (const char *text = json_string_bytes(w))
            warnings << qs(text);
    service_warning_ = warnings.join(u'\n');
    // Containers mounted elsewhere (the command line) join the library.
    bool changed = false;
    for (const JsonValue *s = json_first(sessions_); s != nullptr; s = json_next(s)) {
        const char *path = json_get_string(s, session_wire::kPath, "");
        if (library_.read_only || path[0] == '\0' || library_find_path(&library_, path) != nullptr)
            continue;
        JsonValue *entry = nullptr;
        bool added = false;
        if (library_open_path(&library_, path, &entry, &added) == 0) {
            if (const JsonValue *info = json_get(s, session_wire::kInfo))
                json_set(entry, library_file::kInfo, json_clone(info));
            changed = true;
        }
    }
    if (changed)
        save_library();
}

void MainWindow::on_poll(int rc, std::shared_ptr<JobResult> result) {
    if (rc == 0) {
        apply_status(result->out.result);
    } else {
        service_reached_ = true;
        service_warning_ = result->out.message.empty()
                               ? tr("The mount service is unavailable.")
                               : engine_text(result->out.code, result->out.message);
        can_restart_service_ = false;
    }
    request_refresh();
}

void MainWindow::finish_job(Activity *a, JobResult *r) {
    struct Row {
        JobKind kind;
        void (MainWindow::*handler)(const FinishedJob &job);
    };
    static constexpr Row kHandlers[] = {
        {JobKind::Inspect, &MainWindow::finish_check},
        {JobKind::Verify, &MainWindow::finish_check},
        {JobKind::Export, &MainWindow::finish_check},
        {JobKind::Rekey, &MainWindow::finish_copy},
        {JobKind::Convert, &MainWindow::finish_copy},
        {JobKind::Replace, &MainWindow::finish_replace},
        {JobKind::Create, &MainWindow::finish_creation},
        {JobKind::Image, &MainWindow::finish_creation},
        {JobKind::Import, &MainWindow::finish_creation},
        {JobKind::ImportRecover, &MainWindow::finish_import_recover},
        {JobKind::Mount, &MainWindow::finish_mount},
        {JobKind::Unmount, &MainWindow::finish_unmount},
        {JobKind::Preferences, &MainWindow::finish_preferences},
        {JobKind::Recover, &MainWindow::finish_recover},
        {JobKind::Forget, &MainWindow::finish_forget},
        {JobKind::Login, &MainWindow::finish_login},
        {JobKind::Restart, &MainWindow::finish_restart},
        {JobKind::UnmountAllQuit, &MainWindow::finish_unmount_all_quit},
        {JobKind::Repair, &MainWindow::finish_repair},
    };
    // One row per kind, in the kinds' order: a kind is its row's index.
    static_assert([] {
        for (size_t i = 0; i < std::size(kHandlers); i++)
            if (kHandlers[i].kind != static_cast<JobKind>(i))
                return false;
        return std::size(kHandlers) == static_cast<size_t>(JobKind::Repair) + 1;
    }());
    const size_t row = static_cast<size_t>(a->kind);
    if (row >= std::size(kHandlers))
        return;
    JsonValue *e = entry_by_id(a->entry_id);
    // Shown in the window's language; an entry keeps the sentence as the
    // program gave it and shows it translated.
    const FinishedJob job{a,
                          r,
                          e,
                          e != nullptr ? qs(entry_file_name(e)) : file_name_of(a->path),
                          r->rc == 0,
                          engine_text(r->out.code, r->out.message),
                          r->out.code == engine_wire::kCodeCancelled};
    (this->*kHandlers[row].handler)(job);
}

void MainWindow::fail_entry(const FinishedJob &job) {
    if (job.entry != nullptr && !library_.read_only) {
        json_set_string(job.entry, library_file::kLastError, job.result->out.message.c_str());
        save_library();
    }
}

void MainWindow::finish_check(const FinishedJob &job) {
    if (!job.ok) {
        finish_file_failure(job);
        return;
    }
    const JsonValue *result = job.result->out.result;
    if (job.entry != nullptr && !library_.read_only) {
        json_set(job.entry, library_file::kInfo, json_clone(result));
        if (json_get_bool(result, engine_wire::kVerified, false))
            json_set_int(job.entry, library_file::kLastChecked, library_now());
        json_remove(job.entry, library_file::kLastError);
    }
    save_library();
    const JobKind kind = job.activity->kind;
    const QString text = kind == JobKind::Verify   ? tr("Credentials and structure checked")
                         : kind == JobKind::Export ? tr("Decrypted image saved")
                                                   : QString();
    if (!text.isEmpty())
        record(job.name, text, true, result_path(job.activity));
}

void MainWindow::finish_copy(const FinishedJob &job) {
    if (!job.ok) {
        finish_file_failure(job);
        return;
    }
    const Activity *a = job.activity;
    if (job.entry != nullptr && !library_.read_only)
        json_remove(job.entry, library_file::kLastError);
    if (!library_.read_only) {
        JsonValue *added = nullptr;
        std::string output;
        if (library_final_path(a->output, &output) == 0)
            library_put_path(&library_, output, json_clone(job.result->out.result), &added);
    }
    save_library();
    record(job.name, tr("New password copy verified and saved. Original kept."), true,
           result_path(a));
}

void MainWindow::finish_replace(const FinishedJob &job) {
    if (!job.ok) {
        finish_file_failure(job);
        return;
    }
    if (job.entry != nullptr && !library_.read_only)
        json_remove(job.entry, library_file::kLastError);
    if (!library_.read_only) {
        const char *backup = json_get_string(job.result->out.result, engine_wire::kBackupPath, "");
        JsonValue *added = nullptr;
        if (backup[0] != '\0')
            library_put_path(&library_, backup, nullptr, &added);
        if (added != nullptr)
            inspect_entry(entry_id(added));
    }
    save_library();
    record(job.name, tr("Replacement verified. Original backup kept."), true,
           result_path(job.activity));
}

void MainWindow::finish_file_failure(const FinishedJob &job) {
    const JobKind kind = job.activity->kind;
    const bool copies = kind == JobKind::Rekey || kind == JobKind::Convert;
    QString text = job.message;
    if (job.cancelled)
        text = copies || kind == JobKind::Replace
                   ? tr("Operation cancelled. Original kept. If a new file exists, verify it "
                        "before using it.")
                   : tr("Operation cancelled");
    else if (copies)
        text = job.message + QStringLiteral("\n\n") +
               tr("Original kept. If a new file exists, verify it before using it. Restart "
                  "from the original after an interruption; do not rename or use a .partial "
                  "file.");
    if (!job.cancelled)
        fail_entry(job);
    record(job.name, text, false, qs(job.activity->path));
    if (!job.cancelled)
        show_error(tr("Operation Could Not Finish"), text);
    if (kind == JobKind::Replace && !job.cancelled && job.entry != nullptr)
        inspect_entry(job.activity->entry_id);
}

void MainWindow::finish_creation(const FinishedJob &job) {
    const Activity *a = job.activity;
    const JsonValue *result = job.result->out.result;
    const bool import = a->kind == JobKind::Import;
    if (!job.ok) {
        QString text = job.message;
        if (job.cancelled)
            text = import ? tr("Import cancelled. The VeraCrypt file was not changed and no "
                               "container was saved.")
                          : tr("Container creation cancelled. No existing file was replaced.");
        record(file_name_of(a->output), text, false, QString());
        if (!job.cancelled)
            show_error(import ? tr("Import Could Not Finish") : tr("Creation Could Not Finish"),
                       text);
        return;
    }
    JsonValue *added = nullptr;
    std::string output;
    if (library_final_path(a->output, &output) != 0)
        output = a->output;
    if (library_put_path(&library_, output, json_clone(result), &added) == 0 && added != nullptr) {
        if (json_get_bool(result, engine_wire::kVerified, false))
            json_set_int(added, library_file::kLastChecked, library_now());
        save_library();
        set_filter(LibraryFilter::All);
        select_entry(qs(entry_id(added)));
    }
    record(file_name_of(output),
           import ? tr("VeraCrypt volume imported and verified. Keep the VeraCrypt file "
                       "until you have checked your files.")
                  : tr("Container created and verified."),
           true, qs(output));
    if (const char *warning = json_get_string(result, engine_wire::kMetadataError, nullptr))
        show_message(tr("Check the New Container"), qs(warning));
    if (import && json_get_int(result, engine_wire::kImportRecordsKept, 0) > 0)
        show_message(tr("Interrupted Imports Need Attention"), import_records_kept_text());
}

void MainWindow::finish_import_recover(const FinishedJob &job) {
    if (!job.ok)
        show_message(tr("Interrupted Imports Need Attention"), job.message);
    else if (json_get_int(job.result->out.result, engine_wire::kImportRecordsKept, 0) > 0)
        show_message(tr("Interrupted Imports Need Attention"), import_records_kept_text());
}

void MainWindow::finish_mount(const FinishedJob &job) {
    const Activity *a = job.activity;
    JsonValue *e = job.entry;
    // A mount may have saved the password, or failed to.
    saved_answers_.erase(a->entry_id);
    if (job.ok) {
        json_free(sessions_);
        sessions_ = session_list(job.result->out.result);
        const JsonValue *session = e != nullptr ? session_for_path(entry_path(e)) : nullptr;
        if (e != nullptr && !library_.read_only) {
            if (const JsonValue *info = json_get(session, session_wire::kInfo))
                json_set(e, library_file::kInfo, json_clone(info));
            json_set_int(e, library_file::kLastChecked, library_now());
            json_set_int(e, library_file::kLastOpened, library_now());
            json_remove(e, library_file::kLastError);
            save_library();
        }
        const bool writable = json_get_bool(session, session_wire::kWritable, false);
        record(job.name, writable ? tr("Mounted read-write") : tr("Mounted read-only"), true,
               qs(a->path));
        if (const char *point = json_get_string(session, session_wire::kMountPoint, nullptr))
            open_sink_(qs(point));
    } else {
        fail_entry(job);
        record(job.name, job.message, false, qs(a->path));
        show_error(tr("Operation Could Not Finish"), job.message);
    }
    poll_sessions_now();
}

void MainWindow::finish_unmount(const FinishedJob &job) {
    if (job.ok) {
        json_free(sessions_);
        sessions_ = session_list(job.result->out.result);
        record(job.name, tr("Unmounted"), true, qs(job.activity->path));
    } else {
        record(job.name, job.message, false, qs(job.activity->path));
        show_error(tr("Operation Could Not Finish"), job.message);
    }
    poll_sessions_now();
}

void MainWindow::finish_repair(const FinishedJob &job) {
    if (!job.ok) {
        record(job.name, job.message, false, qs(job.activity->path));
        show_error(tr("Check and Repair Could Not Finish"), job.message);
    } else {
        const JsonValue *report = job.result->out.result;
        const bool clean = json_get_bool(report, session_wire::kRepairClean, false);
        record(job.name,
               clean ? tr("Filesystem checked: no problems left")
                     : tr("Filesystem check found problems it could not fix"),
               clean, qs(job.activity->path));
        show_message(tr("Check and Repair Filesystem"), repair_report_text(report));
    }
    inspect_entry(job.activity->entry_id);
    poll_sessions_now();
}

void MainWindow::finish_recover(const FinishedJob &job) {
    const Activity *a = job.activity;
    if (!job.ok) {
        record(job.name, job.message, false, qs(a->path));
        show_error(tr("Recovery Could Not Finish"), job.message);
        return;
    }
    const char *backup = json_get_string(job.result->out.result, engine_wire::kBackupPath, "");
    if (backup[0] != '\0' && !library_.read_only) {
        JsonValue *added = nullptr;
        if (library_find_path(&library_, backup) == nullptr &&
            library_put_path(&library_, backup, nullptr, &added) == 0 && added != nullptr)
            inspect_entry(entry_id(added));
        save_library();
        show_message(tr("Original Backup Kept"), qs(backup));
    }
    record(job.name, tr("Replacement recovery finished"), true, qs(a->path));
    inspect_entry(a->entry_id);
}

void MainWindow::finish_preferences(const FinishedJob &job) {
    const JobResult *r = job.result;
    if (!job.ok) {
        show_error(tr("Preferences Could Not Be Saved"), job.message);
        return;
    }
    if (r->status != nullptr && job.entry != nullptr && !library_.read_only) {
        json_set(job.entry, library_file::kPreferences, json_clone(r->status));
        save_library();
    }
    if (r->out.result != nullptr && r->out.result->kind == JsonKind::Array) {
        json_free(sessions_);
        sessions_ = json_clone(r->out.result);
    }
}

void MainWindow::finish_forget(const FinishedJob &job) {
    // Asked again unless the keyring said it removed it.
    if (job.ok)
        saved_answers_[job.activity->entry_id] = 0;
    else
        saved_answers_.erase(job.activity->entry_id);
    if (!job.ok)
        show_error(tr("Saved Password Could Not Be Removed"), job.message);
}

void MainWindow::finish_login(const FinishedJob &job) {
    if (!job.ok) {
        show_message(tr("Login Mounts Need Attention"), job.message);
        return;
    }
    apply_status(job.result->out.result);
    if (!service_warning_.isEmpty())
        show_message(tr("Some Containers Need Attention"), service_warning_);
}

void MainWindow::finish_restart(const FinishedJob &job) {
    const bool quit = job.activity->label == "quit";
    restarting_service_ = false;
    {
        std::lock_guard lock(poll_mutex_);
        poll_paused_ = false;
    }
    if (!job.ok) {
        show_error(quit ? tr("Could Not Prepare for Update")
                        : tr("Mount Service Could Not Restart"),
                   job.message);
    } else {
        apply_status(job.result->out.result);
        if (quit)
            quit_when_idle_ = true;
    }
    poll_sessions_now();
}

void MainWindow::finish_unmount_all_quit(const FinishedJob &job) {
    const JobResult *r = job.result;
    if (r->status != nullptr)
        apply_status(r->status);
    if (!r->remaining) {
        quit_when_idle_ = true;
        return;
    }
    quitting_ = false;
    show_error(tr("Operation Could Not Finish"), r->lines.isEmpty()
                                                     ? tr("Some containers are still mounted.")
                                                     : r->lines.join(u'\n'));
}

} // namespace tw
