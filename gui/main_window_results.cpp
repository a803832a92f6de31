#include "gui/main_window.h"

#include "gui/engine_texts.h"
#include "gui/main_window_internal.h"
#include "platform/folders.h"

namespace tw {

namespace {

// Where interrupted imports keep their records, for the user to review.
QString import_staging_folder() {
    std::string folder;
    if (user_folder("import-staging", &folder) != 0)
        return QStringLiteral("~/.local/share/Tarnwick/import-staging");
    return qs(folder);
}

} // namespace

// ---- Results ----

void MainWindow::apply_status(const JsonValue *status) {
    json_free(sessions_);
    const JsonValue *sessions = json_get(status, "sessions");
    sessions_ = sessions != nullptr && sessions->kind == JsonKind::Array
                    ? json_clone(sessions)
                    : json_new(JsonKind::Array);
    service_reached_ = true;
    service_update_available_ = json_get_bool(status, kStatusUpdateAvailable, false);
    can_restart_service_ = json_get_bool(status, kStatusCanRestartService, false);
    QStringList warnings;
    for (const JsonValue *w = json_first(json_get(status, "warnings")); w != nullptr;
         w = json_next(w))
        if (const char *text = json_string_bytes(w))
            warnings << qs(text);
    service_warning_ = warnings.join(u'\n');
    // Containers mounted elsewhere (the command line) join the library.
    bool changed = false;
    for (const JsonValue *s = json_first(sessions_); s != nullptr; s = json_next(s)) {
        const char *path = json_get_string(s, "path", "");
        if (library_.read_only || path[0] == '\0' || library_find_path(&library_, path) != nullptr)
            continue;
        JsonValue *entry = nullptr;
        bool added = false;
        if (library_open_path(&library_, path, &entry, &added) == 0) {
            if (const JsonValue *info = json_get(s, "info"))
                json_set(entry, "info", json_clone(info));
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
    JsonValue *e = entry_by_id(a->entry_id);
    const QString name = e != nullptr ? qs(entry_file_name(e)) : file_name_of(a->path);
    const bool ok = r->rc == 0;
    // Shown in the window's language; an entry keeps the sentence as the
    // program gave it and shows it translated.
    const QString message = engine_text(r->out.code, r->out.message);
    const bool cancelled = r->out.code == "cancelled";
    auto fail_entry = [&]() {
        if (e != nullptr && !library_.read_only) {
            json_set_string(e, "lastError", r->out.message.c_str());
            save_library();
        }
    };
    switch (a->kind) {
    case JobKind::Inspect:
    case JobKind::Verify:
    case JobKind::Export:
    case JobKind::Rekey:
    case JobKind::Convert:
    case JobKind::Replace: {
        const bool copies = a->kind == JobKind::Rekey || a->kind == JobKind::Convert;
        if (ok) {
            const bool new_file = copies || a->kind == JobKind::Replace;
            if (e != nullptr && !library_.read_only) {
                if (!new_file) {
                    json_set(e, "info", json_clone(r->out.result));
                    if (json_get_bool(r->out.result, "verified", false))
                        json_set_int(e, "lastChecked", library_now());
                }
                json_remove(e, "lastError");
            }
            QString text;
            if (a->kind == JobKind::Verify)
                text = tr("Credentials and structure checked");
            else if (a->kind == JobKind::Export)
                text = tr("Decrypted image saved");
            else if (copies)
                text = tr("New password copy verified and saved. Original kept.");
            else if (a->kind == JobKind::Replace)
                text = tr("Replacement verified. Original backup kept.");
            if (copies && !library_.read_only) {
                JsonValue *added = nullptr;
                std::string output;
                if (library_final_path(a->output, &output) == 0)
                    library_put_path(&library_, output, json_clone(r->out.result), &added);
            }
            if (a->kind == JobKind::Replace && !library_.read_only) {
                const char *backup = json_get_string(r->out.result, "backupPath", "");
                JsonValue *added = nullptr;
                if (backup[0] != '\0')
                    library_put_path(&library_, backup, nullptr, &added);
                if (added != nullptr)
                    inspect_entry(entry_id(added));
            }
            save_library();
            if (!text.isEmpty())
                record(name, text, true, qs(a->output.empty() ? a->path : a->output));
            break;
        }
        QString text = message;
        if (cancelled)
            text = copies || a->kind == JobKind::Replace
                       ? tr("Operation cancelled. Original kept. If a new file exists, verify it "
                            "before using it.")
                       : tr("Operation cancelled");
        else if (copies)
            text = message + QStringLiteral("\n\n") +
                   tr("Original kept. If a new file exists, verify it before using it. Restart "
                      "from the original after an interruption; do not rename or use a .partial "
                      "file.");
        if (!cancelled)
            fail_entry();
        record(name, text, false, qs(a->path));
        if (!cancelled)
            show_error(tr("Operation Could Not Finish"), text);
        if (a->kind == JobKind::Replace && !cancelled && e != nullptr)
            inspect_entry(a->entry_id);
        break;
    }
    case JobKind::Create:
    case JobKind::Image:
    case JobKind::Import: {
        const bool import = a->kind == JobKind::Import;
        if (ok) {
            JsonValue *added = nullptr;
            std::string output;
            if (library_final_path(a->output, &output) != 0)
                output = a->output;
            if (library_put_path(&library_, output, json_clone(r->out.result), &added) == 0 &&
                added != nullptr) {
                if (json_get_bool(r->out.result, "verified", false))
                    json_set_int(added, "lastChecked", library_now());
                save_library();
                set_filter(LibraryFilter::All);
                select_entry(qs(entry_id(added)));
            }
            record(file_name_of(output),
                   import ? tr("VeraCrypt volume imported and verified. Keep the VeraCrypt file "
                               "until you have checked your files.")
                          : tr("Container created and verified."),
                   true, qs(output));
            if (const char *warning = json_get_string(r->out.result, "metadataError", nullptr))
                show_message(tr("Check the New Container"), qs(warning));
            if (import && json_get_int(r->out.result, "importRecordsKept", 0) > 0)
                show_message(tr("Interrupted Imports Need Attention"),
                             tr("Some records of interrupted imports were kept because the files "
                                "they name failed a safety check. Review %1 before you delete "
                                "anything there.")
                                 .arg(import_staging_folder()));
            break;
        }
        QString text = message;
        if (cancelled)
            text = import ? tr("Import cancelled. The VeraCrypt file was not changed and no "
                               "container was saved.")
                          : tr("Container creation cancelled. No existing file was replaced.");
        record(file_name_of(a->output), text, false, QString());
        if (!cancelled)
            show_error(import ? tr("Import Could Not Finish") : tr("Creation Could Not Finish"),
                       text);
        break;
    }
    case JobKind::ImportRecover:
        if (!ok)
            show_message(tr("Interrupted Imports Need Attention"), message);
        else if (json_get_int(r->out.result, "importRecordsKept", 0) > 0)
            show_message(tr("Interrupted Imports Need Attention"),
                         tr("Some records of interrupted imports were kept because the files "
                            "they name failed a safety check. Review %1 before you delete "
                            "anything there.")
                             .arg(import_staging_folder()));
        break;
    case JobKind::Mount: {
        // A mount may have saved the password, or failed to.
        saved_answers_.erase(a->entry_id);
        if (ok) {
            json_free(sessions_);
            sessions_ = r->out.result != nullptr && r->out.result->kind == JsonKind::Array
                            ? json_clone(r->out.result)
                            : json_new(JsonKind::Array);
            const JsonValue *session = e != nullptr ? session_for_path(entry_path(e)) : nullptr;
            if (e != nullptr && !library_.read_only) {
                if (const JsonValue *info = json_get(session, "info"))
                    json_set(e, "info", json_clone(info));
                json_set_int(e, "lastChecked", library_now());
                json_set_int(e, "lastOpened", library_now());
                json_remove(e, "lastError");
                save_library();
            }
            const bool writable = json_get_bool(session, "writable", false);
            record(name, writable ? tr("Mounted read-write") : tr("Mounted read-only"), true,
                   qs(a->path));
            if (const char *point = json_get_string(session, "mountPoint", nullptr))
                open_sink_(qs(point));
        } else {
            fail_entry();
            record(name, message, false, qs(a->path));
            show_error(tr("Operation Could Not Finish"), message);
        }
        poll_sessions_now();
        break;
    }
    case JobKind::Unmount:
        if (ok) {
            json_free(sessions_);
            sessions_ = r->out.result != nullptr && r->out.result->kind == JsonKind::Array
                            ? json_clone(r->out.result)
                            : json_new(JsonKind::Array);
            record(name, tr("Unmounted"), true, qs(a->path));
        } else {
            record(name, message, false, qs(a->path));
            show_error(tr("Operation Could Not Finish"), message);
        }
        poll_sessions_now();
        break;
    case JobKind::Repair: {
        if (!ok) {
            record(name, message, false, qs(a->path));
            show_error(tr("Check and Repair Could Not Finish"), message);
        } else {
            const JsonValue *report = r->out.result;
            const bool clean = json_get_bool(report, "repairClean", false);
            QString error = qs(json_get_string(report, "markerError", ""));
            if (error.isEmpty())
                error = qs(json_get_string(report, "repairError", ""));
            const QString verdict =
                !clean ? tr("fsck could not fix every problem. Copy your files off with a "
                            "read-only mount, then create a new container.")
                : error.isEmpty()
                    ? tr("fsck found no problems left on this volume. Write access is available "
                         "again.")
                    : tr("fsck found no problems left on this volume.");
            // The last 13 lines of the tool's output are enough to see why.
            QStringList lines = qs(json_get_string(report, "repairOutput", "")).split(u'\n');
            while (!lines.isEmpty() && lines.front().isEmpty())
                lines.removeFirst();
            while (!lines.isEmpty() && lines.back().isEmpty())
                lines.removeLast();
            if (lines.size() > 13)
                lines = lines.mid(lines.size() - 13);
            QString filesystem = qs(json_get_string(report, "filesystem", ""));
            if (filesystem.isEmpty())
                filesystem = QStringLiteral("?");
            const QString text =
                verdict + u'\n' +
                tr("%1, fsck %2").arg(filesystem).arg(json_get_int(report, "repairStatus", -1)) +
                QStringLiteral("\n\n") +
                (error.isEmpty() ? QString() : error + QStringLiteral("\n\n")) + lines.join(u'\n');
            record(name,
                   clean ? tr("Filesystem checked: no problems left")
                         : tr("Filesystem check found problems it could not fix"),
                   clean, qs(a->path));
            show_message(tr("Check and Repair Filesystem"), text.trimmed());
        }
        inspect_entry(a->entry_id);
        poll_sessions_now();
        break;
    }
    case JobKind::Recover:
        if (ok) {
            const char *backup = json_get_string(r->out.result, "backupPath", "");
            if (backup[0] != '\0' && !library_.read_only) {
                JsonValue *added = nullptr;
                if (library_find_path(&library_, backup) == nullptr &&
                    library_put_path(&library_, backup, nullptr, &added) == 0 && added != nullptr)
                    inspect_entry(entry_id(added));
                save_library();
                show_message(tr("Original Backup Kept"), qs(backup));
            }
            record(name, tr("Replacement recovery finished"), true, qs(a->path));
            inspect_entry(a->entry_id);
        } else {
            record(name, message, false, qs(a->path));
            show_error(tr("Recovery Could Not Finish"), message);
        }
        break;
    case JobKind::Preferences:
        if (ok) {
            if (r->status != nullptr && e != nullptr && !library_.read_only) {
                json_set(e, "preferences", json_clone(r->status));
                save_library();
            }
            if (r->out.result != nullptr && r->out.result->kind == JsonKind::Array) {
                json_free(sessions_);
                sessions_ = json_clone(r->out.result);
            }
        } else {
            show_error(tr("Preferences Could Not Be Saved"), message);
        }
        break;
    case JobKind::Forget:
        // Asked again unless the keyring said it removed it.
        if (ok)
            saved_answers_[a->entry_id] = 0;
        else
            saved_answers_.erase(a->entry_id);
        if (!ok)
            show_error(tr("Saved Password Could Not Be Removed"), message);
        break;
    case JobKind::Login:
        if (!ok) {
            show_message(tr("Login Mounts Need Attention"), message);
        } else {
            apply_status(r->out.result);
            if (!service_warning_.isEmpty())
                show_message(tr("Some Containers Need Attention"), service_warning_);
        }
        break;
    case JobKind::Restart:
        restarting_service_ = false;
        {
            std::lock_guard lock(poll_mutex_);
            poll_paused_ = false;
        }
        if (!ok) {
            show_error(a->label == "quit" ? tr("Could Not Prepare for Update")
                                          : tr("Mount Service Could Not Restart"),
                       message);
        } else {
            apply_status(r->out.result);
            if (a->label == "quit")
                quit_when_idle_ = true;
        }
        poll_sessions_now();
        break;
    case JobKind::UnmountAllQuit:
        if (r->status != nullptr)
            apply_status(r->status);
        if (!r->remaining) {
            quit_when_idle_ = true;
            break;
        }
        quitting_ = false;
        show_error(tr("Operation Could Not Finish"), r->lines.isEmpty()
                                                         ? tr("Some containers are still mounted.")
                                                         : r->lines.join(u'\n'));
        break;
    }
}

} // namespace tw
