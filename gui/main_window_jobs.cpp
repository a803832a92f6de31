#include "gui/main_window.h"

#include "gui/engine_texts.h"
#include "gui/main_window_internal.h"
#include "platform/clock.h"
#include "runtime/errors.h"
#include "runtime/mount_preferences.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <cerrno>
#include <chrono>

namespace tw {

namespace {

QString activity_base_text(JobKind kind) {
    switch (kind) {
    case JobKind::Inspect:
        return MainWindow::tr("Inspecting");
    case JobKind::Verify:
        return MainWindow::tr("Checking Credentials");
    case JobKind::Rekey:
    case JobKind::Convert:
    case JobKind::Replace:
        return MainWindow::tr("Re-encoding");
    case JobKind::Export:
        return MainWindow::tr("Exporting");
    case JobKind::Create:
    case JobKind::Image:
        return MainWindow::tr("Preparing Filesystem");
    case JobKind::Import:
        return MainWindow::tr("Unlocking VeraCrypt Volume");
    case JobKind::Mount:
        return MainWindow::tr("Mounting");
    case JobKind::Unmount:
    case JobKind::UnmountAllQuit:
        return MainWindow::tr("Unmounting");
    case JobKind::Preferences:
        return MainWindow::tr("Saving Preferences");
    case JobKind::Recover:
        return MainWindow::tr("Recovering Replacement");
    case JobKind::Repair:
        return MainWindow::tr("Checking Filesystem");
    default:
        return QString();
    }
}

// The texts of engine phases, for an existing container and for a new one.
QString phase_text(bool existing_entry, const QString &phase) {
    if (existing_entry) {
        if (phase == engine_wire::kPhaseVerifying)
            return MainWindow::tr("Verifying New Container");
        if (phase == engine_wire::kPhasePublishing)
            return MainWindow::tr("Finishing");
        return MainWindow::tr("Re-encoding");
    }
    if (phase == engine_wire::kPhaseImaging)
        return MainWindow::tr("Reading Device");
    if (phase == engine_wire::kPhaseFormatting)
        return MainWindow::tr("Preparing Filesystem");
    if (phase == engine_wire::kPhaseUnlocking)
        return MainWindow::tr("Trying VeraCrypt Header Keys");
    if (phase == engine_wire::kPhaseImporting)
        return MainWindow::tr("Copying VeraCrypt Volume");
    if (phase == engine_wire::kPhaseChecking)
        return MainWindow::tr("Checking New Container");
    if (phase == engine_wire::kPhaseInitializing)
        return MainWindow::tr("Initializing Encrypted Container");
    if (phase == engine_wire::kPhaseVerifying)
        return MainWindow::tr("Verifying New Container");
    return MainWindow::tr("Finishing");
}

const char *engine_command(OperationKind kind) {
    switch (kind) {
    case OperationKind::CheckCredentials:
        return "verify";
    case OperationKind::Export:
        return "export";
    case OperationKind::ChangePassword:
        return "rekey";
    case OperationKind::Convert:
        return "convert";
    case OperationKind::Replace:
        return "replace";
    default:
        return "";
    }
}

JobKind job_kind_of(OperationKind kind) {
    switch (kind) {
    case OperationKind::Mount:
        return JobKind::Mount;
    case OperationKind::CheckCredentials:
        return JobKind::Verify;
    case OperationKind::Export:
        return JobKind::Export;
    case OperationKind::ChangePassword:
        return JobKind::Rekey;
    case OperationKind::Convert:
        return JobKind::Convert;
    case OperationKind::Replace:
        return JobKind::Replace;
    case OperationKind::CheckAndRepair:
        return JobKind::Repair;
    }
    return JobKind::Inspect;
}

void progress_callback(void *user, const char *phase, double fraction) {
    auto *activity = static_cast<Activity *>(user);
    const int id = activity->id;
    const QString text = phase != nullptr ? qs(phase) : QString();
    MainWindow *window = activity->window;
    QMetaObject::invokeMethod(
        window, [window, id, text, fraction]() { window->on_progress(id, text, fraction); },
        Qt::QueuedConnection);
}

} // namespace

// ---- Jobs ----

void MainWindow::too_many_operations() {
    const int64_t now = static_cast<int64_t>(monotonic_ms());
    if (last_too_many_ms_ >= 0 && now - last_too_many_ms_ < 5000)
        return;
    last_too_many_ms_ = now;
    show_message(tr("Too Many Operations"), tr("Wait for an operation to finish, then try again."));
}

int MainWindow::start_job(JobKind kind, const std::string &entry_id, bool existing_entry,
                          Work work) {
    if (activity_for_entry(entry_id) != nullptr)
        return -EBUSY; // one activity per entry; refused without a word
    if (activities_.size() >= kActivityLimit) {
        too_many_operations();
        return -EAGAIN;
    }
    auto activity = std::make_unique<Activity>();
    Activity *a = activity.get();
    a->id = next_activity_id_++;
    a->entry_id = entry_id;
    a->kind = kind;
    a->existing_entry = existing_entry;
    a->text = activity_base_text(kind);
    a->window = this;
    a->ctx.progress = progress_callback;
    a->ctx.progress_user = a;
    activities_[a->id] = std::move(activity);
    const int id = a->id;
    a->thread = std::thread([this, a, id, work = std::move(work)]() {
        auto result = std::make_shared<JobResult>();
        work(a, result.get());
        QMetaObject::invokeMethod(
            this, [this, id, result]() { on_job_finished(id, result); }, Qt::QueuedConnection);
    });
    request_refresh();
    return id;
}

void MainWindow::on_progress(int id, const QString &phase, double fraction) {
    auto it = activities_.find(id);
    if (it == activities_.end())
        return;
    Activity *a = it->second.get();
    // Formatting reports no fraction of its own (the engine sends 0 until
    // mkfs ends): the bar moves as busy instead of standing empty.
    a->fraction = phase == engine_wire::kPhaseFormatting ? -1 : fraction;
    switch (a->kind) {
    case JobKind::Rekey:
    case JobKind::Convert:
    case JobKind::Replace:
    case JobKind::Create:
    case JobKind::Image:
    case JobKind::Import:
        a->text = phase_text(a->existing_entry, phase);
        break;
    default:
        break;
    }
    // From publishing on, the new file is being put in place: stopping
    // then would only leave a half-done step.
    if (phase == engine_wire::kPhasePublishing)
        a->cancellable = false;
    request_refresh();
}

void MainWindow::cancel_activity(int id) {
    auto it = activities_.find(id);
    if (it == activities_.end() || !it->second->cancellable)
        return;
    engine_cancel(&it->second->ctx);
    request_refresh();
}

void MainWindow::on_job_finished(int id, std::shared_ptr<JobResult> result) {
    auto it = activities_.find(id);
    if (it == activities_.end())
        return;
    std::unique_ptr<Activity> activity = std::move(it->second);
    activities_.erase(it);
    if (activity->thread.joinable())
        activity->thread.join();
    finish_job(activity.get(), result.get());
    if (quit_when_idle_ && activities_.empty()) {
        quit_now();
        return;
    }
    request_refresh();
}

void MainWindow::inspect_entry(const std::string &id) {
    const JsonValue *e = entry_by_id(id);
    if (e == nullptr)
        return;
    const std::string path = entry_path(e);
    start_job(JobKind::Inspect, id, true, [backend = backend_, path](Activity *a, JobResult *r) {
        FileOperation op;
        op.command = "inspect";
        op.input = path;
        r->rc = backend.file_operation(&a->ctx, op, &r->out);
    });
}

void MainWindow::run_operation(OperationKind kind) {
    const JsonValue *e = selected_entry();
    if (e == nullptr || !entry_allows(e, kind))
        return;
    const std::string id = entry_id(e);
    auto input = std::make_shared<OperationInput>();
    if (dialog_run_operation(this, shell_, kind, e, input.get()) != 1)
        return;
    // The entry may have changed while the dialog was open.
    e = entry_by_id(id);
    if (e == nullptr || !entry_allows(e, kind)) {
        show_message(tr("Container Changed"),
                     tr("Select the container again before starting this operation."));
        return;
    }
    start_operation(e, kind, std::move(input));
}

int MainWindow::start_operation(const JsonValue *e, OperationKind kind,
                                std::shared_ptr<OperationInput> input) {
    if (!entry_allows(e, kind))
        return -EBUSY;
    const std::string id = entry_id(e);
    const std::string path = entry_path(e);
    const GuiBackend backend = backend_;
    Work work;
    if (kind == OperationKind::Mount) {
        // The preferences saved for the entry, with this mount's access; a
        // writable mount is never repeated at sign-in.
        JsonOwner prefs(json_clone(json_get(e, library_file::kPreferences)));
        if (prefs == nullptr || prefs->kind != JsonKind::Object)
            prefs.reset(json_new(JsonKind::Object));
        json_set_bool(prefs.get(), session_wire::kReadOnly, input->read_only);
        if (!input->read_only)
            json_set_bool(prefs.get(), session_wire::kMountOnLogin, false);
        // Shared: the job's function is copied.
        std::shared_ptr<JsonValue> preferences(std::move(prefs));
        work = [backend, input, path, id, preferences](Activity *, JobResult *r) {
            MountRequest request;
            request.path = path;
            request.password = input->password.span();
            request.system_key = input->system_key.span();
            request.unlock_cipher = input->unlock_cipher;
            request.partition = input->partition;
            request.preferences = preferences.get();
            request.entry_id = id;
            request.remember = input->remember;
            r->rc = backend.mount(request, &r->out);
        };
    } else if (kind == OperationKind::CheckAndRepair) {
        work = [backend, input, path](Activity *, JobResult *r) {
            r->rc = backend.repair(path, input->password.span(), input->system_key.span(),
                                   input->unlock_cipher, &r->out);
        };
    } else if (kind == OperationKind::CheckCredentials && input->checked_summary != nullptr) {
        // The dialog's check was this operation: its summary is the result.
        work = [input](Activity *, JobResult *r) {
            r->out.result = json_clone(input->checked_summary);
            r->rc = r->out.result != nullptr ? 0 : client_fail(&r->out, "io", error_text(-ENOMEM));
        };
    } else {
        const std::string command = engine_command(kind);
        work = [backend, input, path, command](Activity *a, JobResult *r) {
            FileOperation op;
            op.command = command;
            op.input = path;
            op.output = input->output;
            op.algorithm = input->new_cipher;
            op.compression = input->compression;
            op.password = input->password.span();
            op.system_key = input->system_key.span();
            op.unlock_cipher = input->unlock_cipher;
            op.new_password = input->new_password.span();
            op.confirmation = input->confirmation.span();
            r->rc = backend.file_operation(&a->ctx, op, &r->out);
        };
    }
    const int activity = start_job(job_kind_of(kind), id, true, std::move(work));
    if (activity > 0) {
        Activity *a = activities_[activity].get();
        a->path = path;
        a->output = input->output;
        a->cancellable = kind != OperationKind::Mount && kind != OperationKind::CheckAndRepair;
    }
    return activity;
}

void MainWindow::unmount_entry(const JsonValue *entry) {
    const JsonValue *session = session_for_path(entry_path(entry));
    if (session == nullptr || quitting_)
        return;
    const std::string session_id = json_get_string(session, session_wire::kId, "");
    const int activity = start_job(JobKind::Unmount, entry_id(entry), true,
                                   [backend = backend_, session_id](Activity *, JobResult *r) {
                                       r->rc = backend.unmount(session_id, &r->out);
                                   });
    if (activity > 0) {
        activities_[activity]->cancellable = false;
        activities_[activity]->path = entry_path(entry);
    }
}

void MainWindow::recover_replacement(const JsonValue *entry) {
    if (!entry_is_free(entry))
        return;
    const std::string path = entry_path(entry);
    const int activity = start_job(JobKind::Recover, entry_id(entry), true,
                                   [backend = backend_, path](Activity *a, JobResult *r) {
                                       r->rc = backend.recover(&a->ctx, path, &r->out);
                                   });
    if (activity > 0) {
        activities_[activity]->cancellable = false;
        activities_[activity]->path = path;
    }
}

void MainWindow::toggle_favorite(const JsonValue *entry) {
    JsonValue *e = entry_by_id(entry_id(entry));
    if (e == nullptr || library_.read_only)
        return;
    json_set_bool(e, library_file::kFavorite, !json_get_bool(e, library_file::kFavorite, false));
    save_library();
    refresh();
}

void MainWindow::remove_entry(const JsonValue *entry) {
    if (library_.read_only || session_for_path(entry_path(entry)) != nullptr ||
        activity_for_entry(entry_id(entry)) != nullptr)
        return;
    library_remove(&library_, entry_id(entry));
    save_library();
    refresh();
}

void MainWindow::refresh_now() {
    if (const JsonValue *e = selected_entry(); e != nullptr) {
        saved_answers_.erase(entry_id(e));
        if (entry_is_free(e))
            inspect_entry(entry_id(e));
    }
    poll_sessions_now();
}

void MainWindow::start_sign_in_mounting() {
    start_job(JobKind::Login, kLoginId, false,
              [backend = backend_](Activity *, JobResult *r) { r->rc = backend.login(&r->out); });
}

void MainWindow::request_quit() {
    if (activities_.empty()) {
        quit_now();
        return;
    }
    bool any_cancellable = false;
    for (const auto &[id, a] : activities_)
        any_cancellable = any_cancellable || a->cancellable;
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("Tarnwick Pro"));
    box.setIcon(QMessageBox::Warning);
    box.setText(tr("An Operation Is Still Running"));
    box.setInformativeText(any_cancellable
                               ? tr("Wait for it to finish, or cancel the operation and quit.")
                               : tr("Wait for the completed copy to be saved before quitting."));
    QPushButton *keep = box.addButton(tr("Keep Running"), QMessageBox::RejectRole);
    QPushButton *quit = box.addButton(any_cancellable ? tr("Cancel and Quit") : tr("Wait and Quit"),
                                      QMessageBox::AcceptRole);
    box.setDefaultButton(keep);
    box.exec();
    if (box.clickedButton() != quit)
        return;
    quitting_ = true;
    quit_when_idle_ = true;
    if (any_cancellable)
        for (const auto &[id, a] : activities_)
            if (a->cancellable)
                engine_cancel(&a->ctx);
    if (activities_.empty())
        quit_now();
    request_refresh();
}

void MainWindow::quit_now() {
    quitting_ = true;
    if (tray_ != nullptr)
        tray_->hide();
    close();
    QCoreApplication::quit();
}

void MainWindow::unmount_all_and_quit() {
    if (!activities_.empty() || quitting_)
        return;
    std::vector<std::pair<std::string, std::string>> sessions; // id, file name
    for (const JsonValue *s = json_first(sessions_); s != nullptr; s = json_next(s))
        sessions.emplace_back(
            json_get_string(s, session_wire::kId, ""),
            file_name_of(json_get_string(s, session_wire::kPath, "")).toStdString());
    quitting_ = true;
    start_job(
        JobKind::UnmountAllQuit, kServiceId, false,
        [backend = backend_, sessions](Activity *, JobResult *r) {
            for (const auto &[id, name] : sessions) {
                ClientOutcome out;
                if (backend.unmount(id, &out) != 0)
                    r->lines << QStringLiteral("%1: %2").arg(qs(name),
                                                             engine_text(out.code, out.message));
            }
            ClientOutcome list;
            if (backend.status(false, &list) != 0) {
                r->remaining = true;
                return;
            }
            for (const JsonValue *s = json_first(json_get(list.result, session_wire::kSessions));
                 s != nullptr; s = json_next(s))
                r->remaining = true;
            r->status = json_clone(list.result);
        });
}

// ---- Session poll ----

void MainWindow::poll_sessions_now() {
    {
        std::lock_guard lock(poll_mutex_);
        poll_signalled_ = true;
    }
    poll_wake_.notify_all();
}

void MainWindow::poll_loop() {
    std::unique_lock lock(poll_mutex_);
    bool first = true;
    while (!poll_stop_) {
        if (!first)
            poll_wake_.wait_for(lock, std::chrono::seconds(5), [this]() {
                return poll_signalled_ || poll_stop_ || !saved_questions_.empty();
            });
        first = false;
        if (poll_stop_)
            break;
        poll_signalled_ = false;
        if (poll_paused_)
            continue;
        const bool may_start = poll_may_start_;
        std::vector<std::string> questions;
        questions.swap(saved_questions_);
        lock.unlock();
        for (const std::string &id : questions) {
            ClientOutcome out;
            int answer = backend_.saved_password(id, &out);
            if (answer == 0)
                answer = json_get_bool(out.result, session_wire::kSaved, false) ? 1 : 0;
            else
                answer = -EIO;
            QMetaObject::invokeMethod(
                this, [this, id, answer]() { on_saved_answer(id, answer); }, Qt::QueuedConnection);
        }
        auto result = std::make_shared<JobResult>();
        const int rc = backend_.status(may_start, &result->out);
        QMetaObject::invokeMethod(
            this, [this, rc, result]() { on_poll(rc, result); }, Qt::QueuedConnection);
        lock.lock();
    }
}

// ---- What the dialogs start ----

int MainWindow::start_creation(std::unique_ptr<CreationJob> job) {
    if (library_.read_only || quitting_ || restarting_service_)
        return -EROFS;
    const JobKind kind = job->kind == CreationJob::Kind::Import  ? JobKind::Import
                         : job->kind == CreationJob::Kind::Image ? JobKind::Image
                                                                 : JobKind::Create;
    const std::string output = job->output;
    std::shared_ptr<CreationJob> shared(std::move(job));
    const int activity = start_job(kind, kCreationPrefix + output, false,
                                   [backend = backend_, shared](Activity *a, JobResult *r) {
                                       CreationJob &j = *shared;
                                       r->rc = creation_run(j, backend, &a->ctx, &r->out);
                                       // The secrets go as soon as the engine has them.
                                       j.password.wipe();
                                       j.new_password.wipe();
                                       j.confirmation.wipe();
                                       j.system_key.wipe();
                                   });
    if (activity > 0)
        activities_[activity]->output = output;
    return activity;
}

bool MainWindow::activity_state(int activity, ActivityState *out) const {
    auto it = activities_.find(activity);
    if (it == activities_.end())
        return false;
    out->text = it->second->text;
    out->fraction = it->second->fraction;
    out->cancellable = it->second->cancellable;
    out->cancel_requested = it->second->ctx.cancel_requested.load();
    return true;
}

int MainWindow::save_preferences(const QString &entry_id_text, JsonValue *preferences) {
    const std::string id = entry_id_text.toStdString();
    const JsonValue *e = entry_by_id(id);
    JsonOwner owned(preferences);
    if (e == nullptr || library_.read_only)
        return -ENOENT;
    std::shared_ptr<JsonValue> prefs(std::move(owned));
    const JsonValue *session = session_for_path(entry_path(e));
    std::string session_id;
    // A mounted container's inactivity time is the service's to change.
    if (session != nullptr &&
        qs(json_get_string(session, session_wire::kPhase, "")) == session_wire::kPhaseMounted &&
        json_get_int(json_get(session, session_wire::kPreferences), session_wire::kIdleSeconds,
                     0) != json_get_int(preferences, session_wire::kIdleSeconds, 0))
        session_id = json_get_string(session, session_wire::kId, "");
    const int activity =
        start_job(JobKind::Preferences, id, true,
                  [backend = backend_, prefs, session_id](Activity *, JobResult *r) {
                      if (!session_id.empty()) {
                          r->rc = backend.preferences(session_id, prefs.get(), &r->out);
                      } else {
                          std::string code, message;
                          r->rc = mount_preferences_check(prefs.get(), &code, &message);
                          if (r->rc != 0)
                              client_fail(&r->out, code, message);
                      }
                      if (r->rc == 0)
                          r->status = json_clone(prefs.get());
                  });
    if (activity > 0)
        activities_[activity]->cancellable = false;
    return activity;
}

int MainWindow::forget_password(const QString &entry_id_text) {
    const std::string id = entry_id_text.toStdString();
    const int activity =
        start_job(JobKind::Forget, id, true, [backend = backend_, id](Activity *, JobResult *r) {
            r->rc = backend.forget(id, &r->out);
        });
    if (activity > 0)
        activities_[activity]->cancellable = false;
    return activity;
}

int MainWindow::saved_password(const QString &entry_id_text) {
    const std::string id = entry_id_text.toStdString();
    auto known = saved_answers_.find(id);
    if (known != saved_answers_.end())
        return known->second;
    saved_answers_[id] = -EAGAIN;
    {
        std::lock_guard lock(poll_mutex_);
        saved_questions_.push_back(id);
    }
    poll_wake_.notify_all();
    return -EAGAIN;
}

void MainWindow::on_saved_answer(const std::string &id, int answer) {
    auto known = saved_answers_.find(id);
    // A question asked again meanwhile (after a mount or a forget) waits for
    // its own answer.
    if (known == saved_answers_.end() || known->second != -EAGAIN)
        return;
    known->second = answer;
    const JsonValue *e = selected_entry();
    if (e != nullptr && id == entry_id(e))
        request_refresh();
}

int MainWindow::restart_service(bool quit_after) {
    if (restarting_service_ || quitting_)
        return -EBUSY;
    restarting_service_ = true;
    {
        std::lock_guard lock(poll_mutex_);
        poll_paused_ = true;
    }
    const int activity = start_job(JobKind::Restart, kServiceId, false,
                                   [backend = backend_, quit_after](Activity *, JobResult *r) {
                                       if (quit_after) {
                                           r->rc = service_stop(&r->out);
                                       } else {
                                           r->rc = backend.restart(&r->out);
                                       }
                                   });
    if (activity <= 0) {
        restarting_service_ = false;
        std::lock_guard lock(poll_mutex_);
        poll_paused_ = false;
        return activity;
    }
    activities_[activity]->cancellable = false;
    activities_[activity]->label = quit_after ? "quit" : "";
    return activity;
}

const JsonValue *MainWindow::creation_options(QString *error) {
    if (creation_options_ != nullptr)
        return creation_options_;
    EngineRunContext ctx;
    ClientOutcome out;
    if (engine_creation_options(&ctx, &out) != 0) {
        if (error != nullptr)
            *error = engine_text(out.code, out.message);
        return nullptr;
    }
    creation_options_ = out.result;
    out.result = nullptr;
    return creation_options_;
}

} // namespace tw
